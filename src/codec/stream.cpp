/*
 * ReadFull calls a Reader until the span is full, turning an end of stream into ErrEOF before any
 * byte and into ErrUnexpectedEOF after some. BytesReader serves a borrowed byte view from a moving
 * position, and BufferWriter appends every write to its own buffer.
 */
#include "codec/stream.h"

#include <algorithm>

namespace varkoll::codec {

IOResult ReadFull(Reader& r, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    IOResult res = r.Read(p.subspan(got));
    got += res.n;
    if (res.err) {
      if (got >= p.size()) break;  // the last chunk came with the error: the buffer is full
      if (errors::Is(res.err, errors::ErrEOF)) {
        return {got, got == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF};
      }
      return {got, res.err};
    }
    // A read of zero bytes with no error counts as the end of the stream, so the loop cannot spin
    // forever.
    if (res.n == 0) return {got, got == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF};
  }
  return {got, nullptr};
}

IOResult BytesReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, nullptr};
  if (pos_ >= data_.size()) return {0, errors::ErrEOF};
  size_t n = std::min(p.size(), data_.size() - pos_);
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, p.begin());
  pos_ += n;
  return {n, nullptr};
}

IOResult BufferWriter::Write(bytes::View p) {
  buf_.insert(buf_.end(), p.begin(), p.end());
  return {p.size(), nullptr};
}

}  // namespace varkoll::codec
