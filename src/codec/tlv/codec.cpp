#include "codec/tlv/tlv.h"

#include "errors/result.h"

namespace varkoll::codec::tlv {

namespace {

constexpr int kMaxLengthBytes = 3;
constexpr uint8_t kMore = 0x80;
constexpr uint8_t kEnd = 0x00;

// Decodes one level of a buffer. Offsets in errors count from the start of this level's
// buffer, as the level number says which buffer that is.
class LevelDecoder {
 public:
  LevelDecoder(const std::shared_ptr<const bytes::Bytes>& owner, bytes::View buf, int level)
      : owner_(owner), buf_(buf), level_(level) {}

  // Appends the elements of this level to out until the end of the level or an error.
  errors::Error DecodeAll(TVS& out) {
    for (;;) {
      TVPtr tv;
      if (auto err = Next(tv)) return err;
      if (!tv) return nullptr;
      out.push_back(std::move(tv));
    }
  }

 private:
  // Sets tv to the next element, or leaves it empty at the end of the level.
  errors::Error Next(TVPtr& tv) {
    const size_t L = buf_.size();
    if (pos_ + 1 > L) return nullptr;
    const uint8_t tag = buf_[pos_];
    if (tag == kEnd) {
      ++pos_;
      return nullptr;
    }
    if (level_ >= kMaxLevels) {
      return errors::Errorf("tlv nesting level %v exceeds %v at offset %v", level_, kMaxLevels, pos_);
    }
    int64_t length = 0;
    size_t q = pos_;
    for (int k = 0; k < kMaxLengthBytes; ++k) {
      q = pos_ + 1 + static_cast<size_t>(k);
      if (q >= L) return errors::Errorf("buf offset %v is out of buf length %v on level %v", q, L, level_);
      const uint8_t b = buf_[q];
      length |= int64_t(b & 0x7F) << (7 * k);
      if ((b & kMore) == 0) break;
      if (k == kMaxLengthBytes - 1) {
        return errors::Errorf("illegal size value length %v at offset %v on level %v", kMaxLengthBytes + 1,
                              pos_ + 1, level_);
      }
    }
    const uint64_t last = q + static_cast<uint64_t>(length);
    if (last >= L)
      return errors::Errorf("buf offset %v is out of buf length %v on level %v", last, L, level_);
    auto el = std::make_shared<TV>();
    el->Tag = tag;
    el->Value = buf_.subspan(q + 1, static_cast<size_t>(length));
    el->Owner = owner_;
    pos_ = q + 1 + static_cast<size_t>(length);
    if (el->Constructed()) {
      // A child's error is passed on as it is: its level and offset locate it.
      if (auto err = LevelDecoder(owner_, el->Value, level_ + 1).DecodeAll(el->TVs)) return err;
    }
    tv = std::move(el);
    return nullptr;
  }

  const std::shared_ptr<const bytes::Bytes>& owner_;
  bytes::View buf_;
  int level_;
  size_t pos_ = 0;
};

}  // namespace

tl::expected<bytes::Bytes, errors::Error> SizeBytes(int64_t n) {
  if (n < 0 || n > kMaxSize) return tl::unexpected(errors::Errorf("illegal size value %v", n));
  bytes::Bytes out;
  do {
    uint8_t b = n & 0x7F;
    n >>= 7;
    if (n > 0) b |= kMore;
    out.push_back(b);
  } while (n > 0);
  return out;
}

tl::expected<bytes::Bytes, errors::Error> Encode(uint8_t tag, bytes::View value) {
  VK_TRY_ASSIGN(auto size, SizeBytes(static_cast<int64_t>(value.size())));
  bytes::Bytes out;
  out.reserve(1 + size.size() + value.size());
  out.push_back(tag);
  out.insert(out.end(), size.begin(), size.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Builder& Builder::Add(uint8_t tag, bytes::View value) {
  if (err_) return *this;
  auto el = Encode(tag, value);
  if (!el) {
    err_ = el.error();
    return *this;
  }
  out_.insert(out_.end(), el->begin(), el->end());
  return *this;
}

Builder& Builder::AddNested(uint8_t tag, const tl::expected<bytes::Bytes, errors::Error>& value) {
  if (err_) return *this;
  if (!value) {
    err_ = value.error();
    return *this;
  }
  return Add(tag, *value);
}

tl::expected<bytes::Bytes, errors::Error> Builder::Take() {
  if (err_) return tl::unexpected(err_);
  return std::move(out_);
}

Decoded Decode(bytes::View data) {
  return Decode(std::make_shared<const bytes::Bytes>(data.begin(), data.end()));
}

Decoded Decode(std::shared_ptr<const bytes::Bytes> data) {
  Decoded d;
  if (!data) return d;
  d.err = LevelDecoder(data, *data, 0).DecodeAll(d.tvs);
  return d;
}

Header ReadHeader(Reader& r, Writer& copy) {
  Header h;
  uint8_t b = 0;
  auto readByte = [&](bool first) {
    IOResult res = ReadFull(r, std::span<uint8_t>(&b, 1));
    if (res.err) {
      // Past the tag the header is incomplete, however the stream put it.
      return !first && errors::Is(res.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : res.err;
    }
    copy.Write(bytes::View(&b, 1));
    return errors::Error();
  };
  if ((h.err = readByte(true))) return h;
  h.tag = b;
  for (int k = 0; k < kMaxLengthBytes; ++k) {
    if ((h.err = readByte(false))) return h;
    h.length |= int64_t(b & 0x7F) << (7 * k);
    if ((b & kMore) == 0) return h;
  }
  h.err = errors::Errorf("illegal size value length %v at offset %v", kMaxLengthBytes + 1, 0);
  return h;
}

}  // namespace varkoll::codec::tlv
