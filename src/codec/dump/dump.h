// Package dump: a named byte string printed as one line of hexadecimal, then one line per
// labelled field with the field's bytes in the columns where they stand in the whole. The
// diagnostic view of drive records and answers at the dump log level.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "codec/stream.h"
#include "errors/errors.h"

namespace varkoll::codec::dump {

// One labelled field: bytes Begin up to End of the described bytes.
struct Block {
  int32_t Begin = 0;
  int32_t End = 0;
  std::string Key;
  std::string Value;

  // "%04x.%04x - %v: %v" of Begin, End, Key, Value.
  std::string String() const;
};

Block NewBlock(int32_t begin, int32_t end, std::string key, std::string value);

class Description {
 public:
  // The name is left-padded to 32 characters. The bytes are copied, so a description kept
  // with a record never points into a buffer that has gone.
  Description(std::string name, bytes::View data);

  void Add(int32_t begin, int32_t end, std::string key, std::string value);
  void AddBlock(Block block);
  // The two heading lines, then one line per block in the order added. Blocks that reach
  // outside the described bytes are shown clamped to them.
  std::string Dump(const std::string& prefix) const;
  std::string DumpHeader(const std::string& prefix) const;

  // Passing bytes through: Read fills p from the attached source and appends p to the
  // described bytes; Write appends p and passes it to the attached sink.
  IOResult Read(std::span<uint8_t> p);
  IOResult Write(bytes::View p);
  void SetReader(Reader* r) { reader_ = r; }
  void SetWriter(Writer* w) { writer_ = w; }

  const std::string& Name() const { return name_; }
  const bytes::Bytes& Data() const { return dump_; }
  const std::vector<std::shared_ptr<Block>>& Blocks() const { return blocks_; }

 private:
  std::string printNameDump(const std::string& prefix) const;
  std::string printDesc(const std::string& prefix, int32_t begin, int32_t end, const std::string& key,
                        const std::string& value) const;
  std::string printBlockDesc(const std::string& prefix, const Block& b) const;

  std::string name_;
  bytes::Bytes dump_;
  Reader* reader_ = nullptr;
  Writer* writer_ = nullptr;
  std::string offssize_;
  int32_t offssizepad_ = 0;
  std::vector<std::shared_ptr<Block>> blocks_;
};

Description NewDescription(std::string name, bytes::View data);

// Fills a description by reading its bytes front to back, one field per ReadBlock.
class DescriptionBytesReader {
 public:
  using FormatFunc = std::function<tl::expected<std::string, errors::Error>(bytes::View)>;

  DescriptionBytesReader(std::string name, bytes::View data);

  // Takes the next n bytes and adds them as a block with the value format gives. Fails with
  // errors::ErrEOF when nothing is left, errors::ErrUnexpectedEOF when fewer than n bytes
  // are, or with the format's error; a failed call adds no block and consumes nothing.
  errors::Error ReadBlock(size_t n, std::string key, const FormatFunc& format);
  errors::Error ReadBlock2(size_t n, std::string key, std::string value);

  const std::shared_ptr<Description>& GetDescription() const { return description_; }
  int32_t Offset() const { return ofs_; }

 private:
  std::shared_ptr<Description> description_;
  size_t pos_ = 0;
  int32_t ofs_ = 0;
};

DescriptionBytesReader NewDescriptionBytesReader(std::string name, bytes::View data);

}  // namespace varkoll::codec::dump
