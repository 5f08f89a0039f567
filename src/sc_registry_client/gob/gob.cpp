/*
 * Encodes flat records as a gob stream and decodes a peer's records, matching remote fields to
 * local ones by name. Every message is a length prefix and a payload. The Encoder sends a type's
 * struct description, under the negated id, once before that type's first record, and tracks this
 * in sent_. Decode keeps each peer description in types_ for the life of the stream. For a record
 * it walks the delta-coded field numbers with the In cursor and Fields, reads the fields it
 * matched and passes the rest to SkipValue; caps on type count, nesting depth and message size
 * bound the work.
 */
#include "sc_registry_client/gob/gob.h"

#include <algorithm>
#include <array>

#include "errors/result.h"

namespace varkoll::sc_registry_client::gob {

const errors::Error ErrCorrupt = errors::New("gob: corrupted data");
const errors::Error ErrTooBig = errors::New("gob: message too big");
const errors::Error ErrTypeMismatch = errors::New("gob: type mismatch");

namespace {

// Ids of the predefined gob types.
constexpr int kBoolId = 1;
constexpr int kIntId = 2;
constexpr int kUintId = 3;
constexpr int kFloatId = 4;
constexpr int kBytesId = 5;
constexpr int kStringId = 6;
constexpr int kComplexId = 7;
constexpr int kInterfaceId = 8;
// Ids below this are the codec's own (its predefined types and reserved room).
constexpr int kFirstPeerId = 24;

// Field numbers of the gob type description records.
enum WireTypeField { kArrayT, kSliceT, kStructT, kMapT, kGobEncoderT, kBinaryMarshalerT, kTextMarshalerT };

// Limits on what one peer may make us hold or walk.
constexpr size_t kMaxTypes = 64;
// The deepest nesting that SkipValue follows; Decode starts record fields at depth 1.
constexpr int kMaxDepth = 32;

// The predefined gob id that each local Kind is sent as, and that a remote field must carry to
// match it; 0 only for a value outside the enum.
int KindId(Kind k) {
  switch (k) {
    case Kind::kBool:
      return kBoolId;
    case Kind::kBytes:
      return kBytesId;
    case Kind::kString:
      return kStringId;
  }
  return 0;
}

// --- writing ---

void PutUint(bytes::Bytes& out, uint64_t x) {
  // Values below 128 take one byte; larger ones take the byte count negated, then big-endian bytes
  // with leading zeros dropped. Example: 300 is 0x012C, so n is 2 and the output is 0xFE 0x01
  // 0x2C.
  if (x < 0x80) {
    out.push_back(uint8_t(x));
    return;
  }
  std::array<uint8_t, 8> be{};
  int n = 0;
  for (uint64_t v = x; v != 0; v >>= 8) be[7 - n++] = uint8_t(v);
  out.push_back(uint8_t(-n));
  out.insert(out.end(), be.end() - n, be.end());
}

void PutInt(bytes::Bytes& out, int64_t i) {
  // Folds the sign into the low bit: 3 becomes 6, and -3 becomes (~(-3) << 1) | 1 = (2 << 1) | 1 =
  // 5.
  uint64_t u = i < 0 ? (~uint64_t(i) << 1) | 1 : uint64_t(i) << 1;
  PutUint(out, u);
}

// A length prefix, then the raw bytes.
void PutText(bytes::Bytes& out, bytes::View s) {
  PutUint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
void PutText(bytes::Bytes& out, std::string_view s) {
  PutText(out, bytes::View(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The wireType of a flat struct: {StructT: {CommonType: {Name, Id}, Field: [{Name, Id}...]}}.
bytes::Bytes Description(const Type& t) {
  bytes::Bytes out;
  // The negative id marks this message as a type definition, which Decode handles in its id < 0
  // branch.
  PutInt(out, -t.id);
  // Field numbers are sent as deltas from -1, so kStructT + 1 lands on field number kStructT.
  PutUint(out, kStructT + 1);  // wireType.StructT
  PutUint(out, 1);             // structType.CommonType
  PutUint(out, 1);             // CommonType.Name
  PutText(out, t.name);
  PutUint(out, 1);  // CommonType.Id
  PutInt(out, t.id);
  // Ends CommonType; the next delta of 1 moves from structType field 0 to field 1.
  PutUint(out, 0);
  PutUint(out, 1);  // structType.Field
  PutUint(out, t.fields.size());
  // Each element is a fieldType struct: Name at field 0, the predefined id of the kind at field 1,
  // then 0 to close it.
  for (const auto& f : t.fields) {
    PutUint(out, 1);
    PutText(out, f.name);
    PutUint(out, 1);
    PutInt(out, KindId(f.kind));
    PutUint(out, 0);
  }
  // Closes the structType, then the wireType.
  PutUint(out, 0);
  PutUint(out, 0);
  return out;
}

// A zero value (false, empty bytes, empty text) is left out of the record; the decoder then keeps
// its preset zero.
bool IsZero(const Value& v) {
  return std::visit(
      [](const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, bool>) {
          return !x;
        } else {
          return x.empty();
        }
      },
      v);
}

bool HasKind(const Value& v, Kind k) {
  switch (k) {
    case Kind::kBool:
      return std::holds_alternative<bool>(v);
    case Kind::kBytes:
      return std::holds_alternative<bytes::Bytes>(v);
    case Kind::kString:
      return std::holds_alternative<std::string>(v);
  }
  return false;
}

// A bool goes out as the unsigned number 1 or 0; bytes and text go out length-prefixed.
void PutValue(bytes::Bytes& out, const Value& v) {
  if (auto* b = std::get_if<bool>(&v)) {
    PutUint(out, *b ? 1 : 0);
  } else if (auto* bs = std::get_if<bytes::Bytes>(&v)) {
    PutText(out, *bs);
  } else {
    PutText(out, std::get<std::string>(v));
  }
}

// The byte count in front lets ReadMessage take exactly one message; the prefix and the payload go
// out in a single Write.
errors::Error WriteMessage(Writer& w, const bytes::Bytes& payload) {
  bytes::Bytes msg;
  PutUint(msg, payload.size());
  msg.insert(msg.end(), payload.begin(), payload.end());
  return w.Write(msg);
}

// --- reading ---

// A cursor over one message. The first failure sticks: later reads give zeros, so a caller
// checks Failed() where it matters (loops, the end).
class In {
 public:
  explicit In(bytes::View data) : data_(data) {}

  bool Failed() const { return bool(err_); }
  const errors::Error& Err() const { return err_; }
  size_t Left() const { return data_.size() - pos_; }
  void Fail(std::string_view what) {
    if (!err_) err_ = errors::Wrapf(ErrCorrupt, "%s", what);
  }

  // Mirrors PutUint: a first byte at or above 0x80 is the negated count of the big-endian bytes
  // that follow. A first byte of 0xF7 would mean 9 bytes and fails.
  uint64_t Uint() {
    if (!Need(1)) return 0;
    uint8_t b = data_[pos_++];
    if (b < 0x80) return b;
    size_t n = uint8_t(-b);
    if (n > 8) {
      Fail("unsigned integer out of range");
      return 0;
    }
    if (!Need(n)) return 0;
    uint64_t x = 0;
    for (size_t i = 0; i < n; i++) x = x << 8 | data_[pos_++];
    return x;
  }

  // Undoes PutInt: an odd value is negative, so 5 gives ~2 = -3.
  int64_t Int() {
    uint64_t u = Uint();
    return (u & 1) ? int64_t(~(u >> 1)) : int64_t(u >> 1);
  }

  // A type id: an int that fits the codec's 32 bits, negated too (a negative id defines the
  // type of the positive one).
  int TypeId() {
    int64_t i = Int();
    // INT32_MIN is excluded so that Decode can negate a definition id without overflowing int.
    if (i <= INT32_MIN || i > INT32_MAX) {
      Fail("type id out of range");
      return 0;
    }
    return int(i);
  }

  // The view points into the message buffer and is valid only while that buffer lives.
  bytes::View Text() {
    uint64_t n = Uint();
    if (!Need(n)) return {};
    bytes::View v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  void Skip(uint64_t n) {
    if (Need(n)) pos_ += n;
  }

  // A count of items that each take at least one byte.
  uint64_t Count() {
    // Each item takes at least one byte, so a count above the bytes left cannot be met; failing
    // here keeps a peer from driving a long loop.
    uint64_t n = Uint();
    if (n > Left()) Fail("count larger than message");
    return Failed() ? 0 : n;
  }

 private:
  // Every read goes through here, so after a failure pos_ no longer moves and reads give zeros or
  // empty views.
  bool Need(uint64_t n) {
    if (Failed()) return false;
    if (n > Left()) {
      Fail("data runs past the end of the message");
      return false;
    }
    return true;
  }

  bytes::View data_;
  size_t pos_ = 0;
  errors::Error err_;
};

// Walks the fields of a struct value: on(field number) reads each field and returns
// false for a number it does not know.
template <class F>
void Fields(In& in, F on) {
  // Field numbers arrive as positive deltas from -1 and end at a delta of 0: the deltas 1, 2, 0
  // visit fields 0 and 2. The range check keeps the running number inside int before on is called.
  int64_t field = -1;
  while (!in.Failed()) {
    uint64_t delta = in.Uint();
    if (delta == 0) return;
    if (delta > uint64_t(INT32_MAX) || field + int64_t(delta) > INT32_MAX) {
      in.Fail("field number out of range");
      return;
    }
    field += int64_t(delta);
    if (!on(int(field))) {
      in.Fail("field number out of range");
      return;
    }
  }
}

// CommonType{Name, Id}, embedded as field 0 of every type description.
void ReadCommon(In& in, WireType& t) {
  // The Id (field 1) is read only to consume it; Decode files the type under the id from the
  // message head.
  Fields(in, [&](int f) {
    if (f == 0) {
      t.name = std::string(bytes::AsString(in.Text()));
    } else if (f == 1) {
      in.TypeId();
    } else {
      return false;
    }
    return true;
  });
}

void ReadStructFields(In& in, WireType& t) {
  // Each element is a fieldType struct, Name at field 0 and type id at field 1; a part the peer
  // leaves out stays "" or 0.
  uint64_t n = in.Count();
  for (uint64_t i = 0; i < n && !in.Failed(); i++) {
    WireType::Field field{"", 0};
    Fields(in, [&](int f) {
      if (f == 0) {
        field.name = std::string(bytes::AsString(in.Text()));
      } else if (f == 1) {
        field.id = in.TypeId();
      } else {
        return false;
      }
      return true;
    });
    t.fields.push_back(std::move(field));
  }
}

WireType ReadWireType(In& in) {
  WireType t;
  // A wireType sets exactly one of its fields; shapes counts them, so a description with none or
  // with several fails.
  int shapes = 0;
  Fields(in, [&](int which) {
    shapes++;
    // Fields of each description record after the embedded CommonType (field 0).
    auto body = [&](auto more) {
      Fields(in, [&](int f) {
        // Field 0 of every description record is the embedded CommonType; more handles the
        // record's own fields.
        if (f != 0) return more(f);
        ReadCommon(in, t);
        return true;
      });
    };
    switch (which) {
      case kArrayT:
        t.shape = WireType::Shape::kArray;
        body([&](int f) {
          if (f == 1) {
            t.elem = in.TypeId();
          } else if (f == 2) {
            t.len = in.Int();
          } else {
            return false;
          }
          return true;
        });
        return true;
      case kSliceT:
        t.shape = WireType::Shape::kSlice;
        body([&](int f) {
          if (f != 1) return false;
          t.elem = in.TypeId();
          return true;
        });
        return true;
      case kStructT:
        t.shape = WireType::Shape::kStruct;
        body([&](int f) {
          if (f != 1) return false;
          ReadStructFields(in, t);
          return true;
        });
        return true;
      case kMapT:
        t.shape = WireType::Shape::kMap;
        body([&](int f) {
          if (f == 1) {
            t.key = in.TypeId();
          } else if (f == 2) {
            t.elem = in.TypeId();
          } else {
            return false;
          }
          return true;
        });
        return true;
      case kGobEncoderT:
      case kBinaryMarshalerT:
      case kTextMarshalerT:
        t.shape = WireType::Shape::kEncoded;
        // Encoded types carry only their CommonType, and SkipValue passes over their values as one
        // text.
        body([](int) { return false; });
        return true;
      default:
        // An unknown wireType field number makes Fields fail the message.
        return false;
    }
  });
  if (shapes != 1) in.Fail("type description must have exactly one shape");
  return t;
}

// Skips one value of the given type.
void SkipValue(In& in, const std::map<int, WireType>& types, int id, int depth) {
  if (in.Failed()) return;
  // A type may name itself or other defined types as its elements, so recursion is bounded by
  // depth and not by the type table.
  if (depth > kMaxDepth) return in.Fail("values nested too deep");
  switch (id) {
    // Booleans, ints, uints and floats are each one unsigned-encoded number on the wire.
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      in.Uint();
      return;
    // A complex value is two numbers.
    case kComplexId:
      in.Uint();
      in.Uint();
      return;
    case kBytesId:
    case kStringId:
      in.Text();
      return;
    // An interface value is the concrete type's name (empty for nil), its type id, then a
    // length-counted value that is skipped as a whole.
    case kInterfaceId: {
      if (in.Text().empty()) return;  // nil interface
      if (in.TypeId() < 0) return in.Fail("type description inside an interface value");
      in.Skip(in.Uint());
      return;
    }
  }
  // Any other id must have been defined by the peer earlier on this stream.
  auto it = types.find(id);
  if (it == types.end()) return in.Fail("value of an undefined type");
  const WireType& t = it->second;
  switch (t.shape) {
    case WireType::Shape::kEncoded:
      in.Text();
      return;
    case WireType::Shape::kArray:
    case WireType::Shape::kSlice: {
      uint64_t n = in.Count();
      // An array must arrive with exactly its declared length.
      if (t.shape == WireType::Shape::kArray && int64_t(n) != t.len) return in.Fail("array length mismatch");
      for (uint64_t i = 0; i < n && !in.Failed(); i++) SkipValue(in, types, t.elem, depth + 1);
      return;
    }
    case WireType::Shape::kMap: {
      uint64_t n = in.Count();
      for (uint64_t i = 0; i < n && !in.Failed(); i++) {
        SkipValue(in, types, t.key, depth + 1);
        SkipValue(in, types, t.elem, depth + 1);
      }
      return;
    }
    case WireType::Shape::kStruct:
      // Struct fields are skipped by their number; a number beyond the described fields fails.
      Fields(in, [&](int f) {
        if (size_t(f) >= t.fields.size()) return false;
        SkipValue(in, types, t.fields[f].id, depth + 1);
        return true;
      });
      return;
  }
}

// Reads only the three local kinds; Decode has already checked that the remote field's id matches
// the kind.
void ReadValue(In& in, Kind kind, Value& out) {
  switch (kind) {
    case Kind::kBool:
      out = in.Uint() != 0;
      return;
    case Kind::kBytes: {
      bytes::View v = in.Text();
      out = bytes::Bytes(v.begin(), v.end());
      return;
    }
    case Kind::kString:
      out = std::string(bytes::AsString(in.Text()));
      return;
  }
}

// The preset for each local field that the peer leaves out as zero or lacks.
Value ZeroValue(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return false;
    case Kind::kBytes:
      return bytes::Bytes{};
    case Kind::kString:
      return std::string{};
  }
  return false;
}

// Loops because Read may return fewer bytes than asked. An end of stream after part of the span
// becomes ErrUnexpectedEOF; at the very start it stays ErrEOF.
errors::Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && errors::Is(n.error(), errors::ErrEOF)) return errors::ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return nullptr;
}

}  // namespace

errors::Error Encoder::Encode(const Type& type, const Record& record) {
  // Shape and kinds are checked before anything is written, so a mismatched record leaves the
  // stream untouched.
  if (record.size() != type.fields.size()) {
    return errors::Wrapf(ErrTypeMismatch, "record of %v fields for type %v of %v", record.size(), type.name,
                         type.fields.size());
  }
  for (size_t i = 0; i < record.size(); i++) {
    if (!HasKind(record[i], type.fields[i].kind)) {
      return errors::Wrapf(ErrTypeMismatch, "field %v of type %v", type.fields[i].name, type.name);
    }
  }
  // The description goes out once per type id per Encoder; sent_ records the id only after a
  // successful write, so a failed write sends the description again next time.
  if (std::find(sent_.begin(), sent_.end(), type.id) == sent_.end()) {
    if (auto err = WriteMessage(w_, Description(type))) return err;
    sent_.push_back(type.id);
  }
  bytes::Bytes payload;
  PutInt(payload, type.id);
  uint64_t last = 0;
  for (size_t i = 0; i < record.size(); i++) {
    if (IsZero(record[i])) continue;
    // Numbers are deltas from the last field written, and zero values are skipped: a record with
    // only fields 0 and 2 set writes deltas 1 and 2.
    PutUint(payload, i + 1 - last);
    last = i + 1;
    PutValue(payload, record[i]);
  }
  // A delta of 0 ends the record.
  PutUint(payload, 0);
  return WriteMessage(w_, payload);
}

tl::expected<bytes::Bytes, errors::Error> Decoder::ReadMessage(bool first) {
  // head holds the first byte plus up to 8 count bytes. first keeps a clean end here as ErrEOF;
  // once Decode has taken a type description it passes false, so an end before the record is
  // ErrUnexpectedEOF.
  std::array<uint8_t, 9> head{};
  if (auto err = ReadFull(r_, std::span(head).first(1))) {
    if (!first && errors::Is(err, errors::ErrEOF)) err = errors::ErrUnexpectedEOF;
    return tl::unexpected(err);
  }
  uint64_t size = head[0];
  if (head[0] >= 0x80) {
    size_t n = uint8_t(-head[0]);
    if (n > 8) return tl::unexpected(errors::Wrapf(ErrCorrupt, "message length out of range"));
    if (auto err = ReadFull(r_, std::span(head).subspan(1, n))) {
      if (errors::Is(err, errors::ErrEOF)) err = errors::ErrUnexpectedEOF;
      return tl::unexpected(err);
    }
    size = 0;
    for (size_t i = 1; i <= n; i++) size = size << 8 | head[i];
  }
  // Checked before the buffer is allocated, so a peer's length prefix cannot make us hold more
  // than kMaxMessage.
  if (size > kMaxMessage) return tl::unexpected(errors::Wrapf(ErrTooBig, "message of %v bytes", size));
  bytes::Bytes msg(size);
  if (auto err = ReadFull(r_, msg)) {
    if (errors::Is(err, errors::ErrEOF)) err = errors::ErrUnexpectedEOF;
    return tl::unexpected(err);
  }
  return msg;
}

tl::expected<Record, errors::Error> Decoder::Decode(const Type& local) {
  bool first = true;
  for (;;) {
    VK_TRY_ASSIGN(auto msg, ReadMessage(first));
    // An empty message has no type id and is passed over.
    if (msg.empty()) continue;
    In in(msg);
    int id = in.TypeId();
    if (in.Failed()) return tl::unexpected(in.Err());
    if (id < 0) {
      // A negative id opens the description of type -id.
      int defined = -id;
      WireType t = ReadWireType(in);
      if (!in.Failed() && in.Left() != 0) in.Fail("extra data after a type description");
      if (in.Failed()) return tl::unexpected(errors::Wrapf(in.Err(), "type description %v", defined));
      // Ids below kFirstPeerId belong to the predefined types, and an id may be defined only once;
      // kMaxTypes caps types_ for the stream.
      if (defined < kFirstPeerId || types_.count(defined)) {
        return tl::unexpected(errors::Wrapf(ErrCorrupt, "type id %v defined again", defined));
      }
      if (types_.size() >= kMaxTypes) return tl::unexpected(errors::Wrapf(ErrTooBig, "too many types"));
      types_.emplace(defined, std::move(t));
      first = false;
      continue;
    }
    auto it = types_.find(id);
    // A record must use a struct type that the peer has already described.
    if (it == types_.end() || it->second.shape != WireType::Shape::kStruct) {
      return tl::unexpected(
          errors::Wrapf(ErrTypeMismatch, "type id %v is no record type for %v", id, local.name));
    }
    const WireType& remote = it->second;
    // Local field index of each remote field, or -1 to skip it.
    std::vector<int> local_of(remote.fields.size(), -1);
    bool matched = false;
    // Fields are matched by name. A name match with a different type id fails the record; a remote
    // field with no local name is skipped.
    for (size_t i = 0; i < remote.fields.size(); i++) {
      for (size_t j = 0; j < local.fields.size(); j++) {
        if (remote.fields[i].name != local.fields[j].name) continue;
        if (remote.fields[i].id != KindId(local.fields[j].kind)) {
          return tl::unexpected(errors::Wrapf(ErrTypeMismatch, "field %v of %v has remote type id %v",
                                              local.fields[j].name, local.name, remote.fields[i].id));
        }
        local_of[i] = int(j);
        matched = true;
      }
    }
    // At least one field must match; otherwise the record is a type mismatch rather than an
    // all-zero record.
    if (!matched) {
      return tl::unexpected(
          errors::Wrapf(ErrTypeMismatch, "no fields of %v matched in %v", local.name, remote.name));
    }
    Record rec;
    for (const auto& f : local.fields) rec.push_back(ZeroValue(f.kind));
    Fields(in, [&](int f) {
      // Remote field numbers index the remote description; local_of sends each one to its local
      // slot or to SkipValue.
      if (size_t(f) >= remote.fields.size()) return false;
      if (local_of[f] >= 0) {
        ReadValue(in, local.fields[local_of[f]].kind, rec[local_of[f]]);
      } else {
        SkipValue(in, types_, remote.fields[f].id, 1);
      }
      return true;
    });
    // Bytes left after the closing delta fail the record.
    if (!in.Failed() && in.Left() != 0) in.Fail("extra data after a record");
    if (in.Failed()) return tl::unexpected(errors::Wrapf(in.Err(), "record %v", local.name));
    return rec;
  }
}

}  // namespace varkoll::sc_registry_client::gob
