// The real store behind a switch: while it is on, NewFile fails ("disk full") and stores
// nothing, for every file type or only for those in refuseTypes; everything else goes through.
// For the failures a real store file cannot be made to show on cue.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "storage/storage.h"

namespace varkoll::apitest {

class RefusingDB : public storage::DB {
 public:
  explicit RefusingDB(std::shared_ptr<storage::DB> db) : db_(std::move(db)) {}
  std::atomic<bool> refuse{true};
  std::vector<storage::FileType> refuseTypes;  // empty: every type

  void ArchiveFile(std::string_view n, bytes::View h, bytes::View b) override { db_->ArchiveFile(n, h, b); }
  errors::Error Clean() override { return db_->Clean(); }
  tl::expected<std::vector<storage::File>, errors::Error> FetchFiles(storage::FileType t, uint32_t l) override {
    return db_->FetchFiles(t, l);
  }
  storage::ArchivedCount GetArchivedFilesCount() override { return db_->GetArchivedFilesCount(); }
  storage::FilesCount GetFilesCountOfState(const storage::StateTest& s,
                                           const std::vector<storage::FileType>& t) override {
    return db_->GetFilesCountOfState(s, t);
  }
  tl::expected<std::vector<storage::File>, errors::Error> ListFiles(
      const std::vector<storage::FileType>& t) override {
    return db_->ListFiles(t);
  }
  errors::Error NewFile(storage::File& f) override {
    if (refuse && (refuseTypes.empty() ||
                   std::find(refuseTypes.begin(), refuseTypes.end(), f.Type) != refuseTypes.end()))
      return errors::New("disk full");
    return db_->NewFile(f);
  }
  errors::Error PostponeFile(storage::FileType t, std::string_view id, std::string_view n) override {
    return db_->PostponeFile(t, id, n);
  }
  errors::Error SaveAckFileSentRecFile(storage::File& f) override { return db_->SaveAckFileSentRecFile(f); }
  errors::Error SetFileState(storage::FileType t, std::string_view id, const storage::FileState& s,
                             std::string_view n) override {
    return db_->SetFileState(t, id, s, n);
  }
  errors::Error SetRecAckFileStates(storage::FileType t, std::string_view id, const storage::FileState& s,
                                    std::string_view n) override {
    return db_->SetRecAckFileStates(t, id, s, n);
  }

 private:
  std::shared_ptr<storage::DB> db_;
};

}  // namespace varkoll::apitest
