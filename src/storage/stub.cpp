/*
 * Opening a key-value store always fails: the one-argument form passes default Options, and the
 * other ignores them and returns an error naming the path.
 */
#include "storage/storage.h"

namespace varkoll::storage {

tl::expected<std::shared_ptr<DB>, errors::Error> NewKeyValueStorage(const std::string& path) {
  return NewKeyValueStorage(path, Options{});
}

tl::expected<std::shared_ptr<DB>, errors::Error> NewKeyValueStorage(const std::string& path,
                                                                    const Options&) {
  return tl::unexpected(errors::Wrapf(errors::New("store not available yet"), "failed to open store file %v", path));
}

}  // namespace varkoll::storage
