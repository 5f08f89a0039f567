// Byte streams for the codecs that read from or write to a connection: a reader and a
// writer with Go-like results (a count and an error), and the helpers that tell the end of
// a stream before any byte (errors::ErrEOF) from an end inside a record
// (errors::ErrUnexpectedEOF). The socket streams are netio's SocketReader and SocketWriter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::codec {

// The outcome of one transfer: the bytes moved and, when fewer than asked, why.
struct IOResult {
  size_t n = 0;
  errors::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to p.size() bytes; at the end of the stream {0, errors::ErrEOF}.
  virtual IOResult Read(std::span<uint8_t> p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p, or reports how much was written and why not more.
  virtual IOResult Write(bytes::View p) = 0;
};

// Fills p completely: errors::ErrEOF when the stream ends before the first byte,
// errors::ErrUnexpectedEOF when it ends after some; other errors as the stream gives them.
IOResult ReadFull(Reader& r, std::span<uint8_t> p);

// Reads from a byte string (not copied; it must outlive the reader).
class BytesReader final : public Reader {
 public:
  explicit BytesReader(bytes::View data) : data_(data) {}
  IOResult Read(std::span<uint8_t> p) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  bytes::View data_;
  size_t pos_ = 0;
};

// Appends everything written to a byte string of its own.
class BufferWriter final : public Writer {
 public:
  IOResult Write(bytes::View p) override;
  const bytes::Bytes& Bytes() const { return buf_; }
  bytes::Bytes Take() { return std::move(buf_); }

 private:
  bytes::Bytes buf_;
};

}  // namespace varkoll::codec
