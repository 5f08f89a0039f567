// What the drive's fixed-size records share: one reader over bytes whose size was checked
// once, the texts of their times, and the way they print themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "codec/dump/dump.h"
#include "codec/terminal_id.h"
#include "errors/errors.h"
#include "fmt/fmt.h"

namespace varkoll::applet::applet0300 {

using Time = codec::bcd::Time;
using OptionalTime = std::optional<Time>;

// Reads fields of a record at fixed offsets. The caller has checked the record's size, so
// every field lies inside; a field that would not is read as empty, never past the end.
class RecordReader {
 public:
  explicit RecordReader(bytes::View data) : data_(data) {}

  bytes::View Bytes(size_t offset, size_t length) const;
  uint8_t Byte(size_t offset) const;
  uint16_t BigEndian16(size_t offset) const;
  tl::expected<codec::bcd::BCD8, errors::Error> BCD8(size_t offset, size_t length) const;
  tl::expected<codec::TerminalID, errors::Error> TerminalID(size_t offset) const;
  // A time that must be present.
  tl::expected<Time, errors::Error> RequiredTime(size_t offset) const;
  // Absent when the bytes are no packed date-time.
  OptionalTime TimeOrAbsent(size_t offset) const;

 private:
  bytes::View data_;
};

// The applet protocol versions of this command set: 0x0300 to 0x03FF.
constexpr bool IsSupportedVersion(uint16_t version) { return (version & 0xFF00) == 0x0300; }

// "bad <what> size N, it should be M" on ErrBadAppletData unless data has size bytes.
errors::Error CheckRecordSize(bytes::View data, size_t size, std::string_view what);

// Parses data into a record the caller has made: the record, or its first failure.
template <class R, class T>
tl::expected<std::shared_ptr<const R>, errors::Error> Parsed(std::shared_ptr<T> record, bytes::View data) {
  if (auto err = record->Parse(RecordReader(data))) return tl::unexpected(err);
  return std::shared_ptr<const R>(std::move(record));
}

// Reads a number of length bytes into dst and adds its block (decimal text) to the dump.
errors::Error ReadNumberBlock(const RecordReader& r, codec::dump::Description& dump, size_t offset,
                              size_t length, const std::string& key, codec::bcd::BCD8& dst);

// "2006-01-02 15:04:05" in the local zone.
std::string ShortTime(Time t);
// "2006-01-02 15:04:05 +0000 UTC" in the local zone.
std::string LongTime(Time t);
// The short text, "nil" when absent (text forms).
std::string ShortTimeOrNil(const OptionalTime& t);
// The long text, "<nil>" when absent (dump values).
std::string LongTimeOrNil(const OptionalTime& t);

// How a record prints its text form: %v and %s the text, each line after as many blanks as
// the width says; %q the text quoted; nothing for other verbs.
void FormatRecordText(fmt::State& st, char verb, std::string_view text);

}  // namespace varkoll::applet::applet0300
