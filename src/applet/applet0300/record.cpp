/*
 * Provides bounds-checked field reads over a record's bytes and the helpers the record parsers
 * share. These cover the exact-size check, a BCD block reader that also fills a dump, time text,
 * and the fmt hook that indents or quotes a record's String.
 */
#include "applet/applet0300/record.h"

#include "applet/applet.h"
#include "errors/result.h"
#include "timetext/timetext.h"

namespace varkoll::applet::applet0300 {

bytes::View RecordReader::Bytes(size_t offset, size_t length) const {
  // Written as length > size − offset so offset + length cannot overflow; offset 50 and length 8
  // on 52 bytes give 8 > 2 and an empty view.
  if (offset > data_.size() || length > data_.size() - offset) return {};
  return data_.subspan(offset, length);
}

uint8_t RecordReader::Byte(size_t offset) const {
  auto b = Bytes(offset, 1);
  // An empty view yields 0 rather than an error.
  return b.empty() ? 0 : b[0];
}

uint16_t RecordReader::BigEndian16(size_t offset) const {
  auto b = Bytes(offset, 2);
  return b.empty() ? 0 : bytes::BigEndian16(b);
}

tl::expected<codec::bcd::BCD8, errors::Error> RecordReader::BCD8(size_t offset, size_t length) const {
  // An out-of-range block reaches the BCD codec as an empty view, and the codec's result decides
  // the outcome.
  return codec::bcd::NewBCD8(Bytes(offset, length));
}

tl::expected<codec::TerminalID, errors::Error> RecordReader::TerminalID(size_t offset) const {
  return codec::NewTerminalID(Bytes(offset, codec::TerminalID::kSize));
}

tl::expected<Time, errors::Error> RecordReader::RequiredTime(size_t offset) const {
  return codec::bcd::UnpackTime(Bytes(offset, 8));
}

// Every decode error, an out-of-range offset included, becomes absent, and the error itself is
// dropped.
OptionalTime RecordReader::TimeOrAbsent(size_t offset) const {
  auto t = codec::bcd::UnpackTime(Bytes(offset, 8));
  if (!t) return std::nullopt;
  return *t;
}

errors::Error CheckRecordSize(bytes::View data, size_t size, std::string_view what) {
  // Only an exact match passes; a longer buffer fails just as a shorter one does.
  if (data.size() == size) return nullptr;
  return errors::Wrapf(ErrBadAppletData, "bad %s size %v, it should be %v", what, data.size(), size);
}

errors::Error ReadNumberBlock(const RecordReader& r, codec::dump::Description& dump, size_t offset,
                              size_t length, const std::string& key, codec::bcd::BCD8& dst) {
  // On a codec error, dst and the dump are left untouched.
  VK_TRY_ASSIGN(auto v, r.BCD8(offset, length));
  dst = v;
  dump.Add(static_cast<int32_t>(offset), static_cast<int32_t>(offset + length), key, dst.String());
  return nullptr;
}

std::string ShortTime(Time t) { return timetext::Short(t); }
std::string LongTime(Time t) { return timetext::Long(t); }
std::string ShortTimeOrNil(const OptionalTime& t) { return t ? ShortTime(*t) : "nil"; }
std::string LongTimeOrNil(const OptionalTime& t) { return t ? LongTime(*t) : "<nil>"; }

void FormatRecordText(fmt::State& st, char verb, std::string_view text) {
  switch (verb) {
    case 'v':
    case 's': {
      // A missing or negative width gives no indent.
      const std::string indent(static_cast<size_t>(std::max(0, st.Width().value_or(0))), ' ');
      size_t pos = 0;
      while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // Each slice keeps its newline, and a last line without one is still written: width 2 on
        // "a\nb" writes "  a\n  b".
        end = end == std::string_view::npos ? text.size() : end + 1;
        st.Write(indent);
        st.Write(text.substr(pos, end - pos));
        pos = end;
      }
      return;
    }
    // The whole text is quoted once, with no indent.
    case 'q':
      st.Write(fmt::Quote(text));
      return;
    // Any other verb writes nothing.
    default:
      return;
  }
}

}  // namespace varkoll::applet::applet0300
