/*
 * Renders byte strings as text dumps. A Description copies the bytes and keeps labelled blocks in
 * the order they were added; Dump prints two heading lines, then one line per block. Each block
 * line repeats the hex, with the bytes outside the block shown as dots, so every field stands in
 * its own columns. A Description can also record bytes passing through Read and Write.
 * DescriptionBytesReader walks its bytes front to back, adding one block per field it takes.
 */
#include "codec/dump/dump.h"

#include <algorithm>

#include "errors/result.h"
#include "fmt/fmt.h"
#include "hex/hex.h"

namespace varkoll::codec::dump {

namespace {

constexpr size_t kNameWidth = 32;
const std::string kOffsSize = "offs.size";

// A zero or negative count gives an empty string.
std::string Repeat(std::string_view s, int64_t times) {
  std::string out;
  for (int64_t i = 0; i < times; ++i) out += s;
  return out;
}

}  // namespace

std::string Block::String() const { return fmt::Sprintf("%04x.%04x - %v: %v", Begin, End, Key, Value); }

Block NewBlock(int32_t begin, int32_t end, std::string key, std::string value) {
  return Block{begin, end, std::move(key), std::move(value)};
}

Description::Description(std::string name, bytes::View data) : dump_(data.begin(), data.end()) {
  // Pads on the left: a 22-character name, for example, gets 10 spaces, and longer names stay as
  // they are.
  if (name.size() < kNameWidth) name.insert(0, kNameWidth - name.size(), ' ');
  name_ = std::move(name);
  // Right-aligns "offs.size" under the name so both colons line up: a padded name gives 32 - 9 =
  // 23 spaces.
  offssizepad_ = static_cast<int32_t>(name_.size() - kOffsSize.size());
  offssize_ = std::string(static_cast<size_t>(offssizepad_), ' ') + kOffsSize;
}

Description NewDescription(std::string name, bytes::View data) { return Description(std::move(name), data); }

void Description::Add(int32_t begin, int32_t end, std::string key, std::string value) {
  AddBlock(NewBlock(begin, end, std::move(key), std::move(value)));
}

void Description::AddBlock(Block block) { blocks_.push_back(std::make_shared<Block>(std::move(block))); }

std::string Description::printNameDump(const std::string& prefix) const {
  const int64_t n = static_cast<int64_t>(dump_.size());
  // The blanks put the " - " of both heading lines in one column where the hex allows it.
  const int64_t blanks = n >= 3 ? 2 * n - 4 : (n == 2 ? 1 : n == 1 ? 2 : 4);
  // For example, 3 bytes give 6 hex digits, and "dump" plus 2 blanks is also 6 wide.
  return prefix + name_ + ": " + hex::Encode(dump_) + " - size " + std::to_string(n) + "\n" + prefix +
         offssize_ + ": dump" + std::string(static_cast<size_t>(blanks), ' ') + " - description\n";
}

std::string Description::printDesc(const std::string& prefix, int32_t begin, int32_t end,
                                   const std::string& key, const std::string& value) const {
  const int64_t n = static_cast<int64_t>(dump_.size());
  // Never show bytes outside the described ones, whatever a caller put in the block.
  const int64_t b = std::clamp<int64_t>(begin, 0, n);
  const int64_t e = std::clamp<int64_t>(end, b, n);
  const bytes::View field = bytes::View(dump_).subspan(static_cast<size_t>(b), static_cast<size_t>(e - b));
  // The label shows begin and length, not end, so a block 45..95 prints 002d.0032. Each byte
  // outside the block prints as two dots: 4 bytes with a block 1..3 give ..aabb.. for example.
  return prefix + std::string(static_cast<size_t>(offssizepad_), ' ') +
         fmt::Sprintf("%04x.%04x: ", begin, int64_t(end) - begin) + Repeat("..", b) + hex::Encode(field) +
         Repeat("..", n - e) + " - " + key + ": " + value + "\n";
}

std::string Description::printBlockDesc(const std::string& prefix, const Block& b) const {
  return printDesc(prefix, b.Begin, b.End, b.Key, b.Value);
}

std::string Description::DumpHeader(const std::string& prefix) const { return printNameDump(prefix); }

std::string Description::Dump(const std::string& prefix) const {
  std::string out = printNameDump(prefix);
  for (const auto& b : blocks_) out += printBlockDesc(prefix, *b);
  return out;
}

IOResult Description::Read(std::span<uint8_t> p) {
  if (!reader_) return {0, errors::ErrEOF};
  IOResult res = reader_->Read(p);
  dump_.insert(dump_.end(), p.begin(), p.end());
  return res;
}

IOResult Description::Write(bytes::View p) {
  dump_.insert(dump_.end(), p.begin(), p.end());
  // Without a sink the bytes are still recorded and are reported as fully written.
  if (!writer_) return {p.size(), nullptr};
  return writer_->Write(p);
}

DescriptionBytesReader::DescriptionBytesReader(std::string name, bytes::View data)
    : description_(std::make_shared<Description>(std::move(name), data)) {}

DescriptionBytesReader NewDescriptionBytesReader(std::string name, bytes::View data) {
  return DescriptionBytesReader(std::move(name), data);
}

errors::Error DescriptionBytesReader::ReadBlock(size_t n, std::string key, const FormatFunc& format) {
  const bytes::Bytes& data = description_->Data();
  const size_t left = data.size() - pos_;
  // Asking for zero bytes at the end is allowed and adds an empty block; with 5 bytes left, n = 8
  // gives ErrUnexpectedEOF.
  if (n > 0 && left == 0) return errors::ErrEOF;
  if (n > left) return errors::ErrUnexpectedEOF;
  // The format runs before the block is added or the position moves, so a format failure leaves
  // the reader unchanged.
  VK_TRY_ASSIGN(auto value, format(bytes::View(data).subspan(pos_, n)));
  description_->Add(ofs_, ofs_ + static_cast<int32_t>(n), std::move(key), std::move(value));
  pos_ += n;
  ofs_ += static_cast<int32_t>(n);
  return nullptr;
}

errors::Error DescriptionBytesReader::ReadBlock2(size_t n, std::string key, std::string value) {
  // The lambda holds value by reference, which stays alive because ReadBlock calls the lambda
  // before it returns.
  return ReadBlock(n, std::move(key),
                   [&](bytes::View) { return tl::expected<std::string, errors::Error>(value); });
}

}  // namespace varkoll::codec::dump
