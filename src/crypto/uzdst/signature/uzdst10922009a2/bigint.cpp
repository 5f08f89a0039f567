/*
 * Converts between byte strings and the GMP-backed Int, in either byte order, with optional left
 * padding, and to decimal text.
 */
#include "crypto/uzdst/signature/uzdst10922009a2/bigint.h"

#include <algorithm>
#include <memory>

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2 {

Int Int::FromBigEndian(bytes::View b) {
  Int r;
  // Empty input leaves r at zero; the order argument 1 reads the most significant byte first.
  if (!b.empty()) mpz_import(r.v_, b.size(), 1, 1, 0, 0, b.data());
  return r;
}

Int Int::FromLittleEndian(bytes::View b) {
  Int r;
  if (!b.empty()) mpz_import(r.v_, b.size(), -1, 1, 0, 0, b.data());
  return r;
}

bytes::Bytes Int::BigEndian(size_t size) const {
  size_t n = (BitLen() + 7) / 8;
  // The result is padded up to size but never cut: the value 0x0102 with size 4 gives 00 00 01 02,
  // and with size 1 it gives 01 02.
  bytes::Bytes out(std::max(n, size), 0);
  // mpz_export writes nothing for zero, hence the explicit left padding.
  if (n > 0) mpz_export(out.data() + (out.size() - n), nullptr, 1, 1, 0, 0, v_);
  return out;
}

bytes::Bytes Int::LittleEndian(size_t size) const {
  bytes::Bytes out = BigEndian(size);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string Int::String() const {
  // The extra two bytes leave room for a minus sign and the terminating NUL.
  std::unique_ptr<char[]> buf(new char[mpz_sizeinbase(v_, 10) + 2]);
  mpz_get_str(buf.get(), 10, v_);
  return buf.get();
}

}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2
