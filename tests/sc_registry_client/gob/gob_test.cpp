/*
 * Tests a gob codec against byte streams of Go's encoding/gob format: golden streams written by
 * Go, and streams built by hand from helpers that write gob's integers, strings, messages and type
 * descriptions. MemStream is the only Reader and Writer; it limits each read to a chunk, so a
 * decoder must piece messages together across reads. The tests check that encoding matches Go byte
 * for byte, and that decoding matches fields by name, skips unknown fields of every shape and
 * ignores the peer's type ids. They also check that truncated input gives ErrEOF or
 * ErrUnexpectedEOF, that malformed input gives ErrCorrupt, ErrTooBig or ErrTypeMismatch, and that
 * random damage never crashes the decoder.
 */
#include "sc_registry_client/gob/gob.h"

#include <gtest/gtest.h>

#include <random>

#include "hex/hex.h"

namespace varkoll::sc_registry_client::gob {
namespace {

// The two records of the registry exchange, under the ids a Go registry gives them.
const Type kRequest{"CardRequest", 65, {{"ATR", Kind::kBool}, {"Command", Kind::kBytes}}};
// Ids 65 and 66 are both above 64, so neither collides with the lower ids that the "codec type
// redefined" case shows to be reserved.
const Type kResponse{"CardResponse", 66, {{"Response", Kind::kBytes}, {"ErrorMessage", Kind::kString}}};

// Golden streams written by Go's own encoder, a fresh encoder for each type.
constexpr std::string_view kRequestDesc =
    "2dff810301010b436172645265717565737401ff8200010201034154520102000107436f6d6d616e64010a000000";
constexpr std::string_view kRequestATR = "05ff82010100";
constexpr std::string_view kRequestCommand = "09ff82020400a4040000";
constexpr std::string_view kResponseDesc =
    "38ff830301010c43617264526573706f6e736501ff840001020108526573706f6e7365010a00010c4572726f724d657373616765"
    "010c000000";
constexpr std::string_view kResponse9000 = "07ff840102900000";
constexpr std::string_view kResponseError = "06ff8402017800";

// Only for the constant strings of these tests; bad hex throws through value().
bytes::Bytes Hex(std::string_view s) { return hex::Decode(s).value(); }

// A byte stream over fixed input that hands out at most `chunk` bytes per read, and that
// collects what is written.
class MemStream : public Reader, public Writer {
 public:
  // A chunk of 1 splits every length, type id and field across reads; the default of 4096 delivers
  // most streams in one read.
  explicit MemStream(bytes::Bytes in = {}, size_t chunk = 4096) : in_(std::move(in)), chunk_(chunk) {}
  tl::expected<size_t, errors::Error> Read(std::span<uint8_t> buf) override {
    // Reading past the end reports ErrEOF every time, never a short read of zero.
    if (pos_ == in_.size()) return tl::unexpected(errors::ErrEOF);
    size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  errors::Error Write(bytes::View data) override {
    out.insert(out.end(), data.begin(), data.end());
    return nullptr;
  }
  bytes::Bytes out;

 private:
  bytes::Bytes in_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Hand-written gob pieces for streams that our encoder cannot make.
std::string U(uint64_t x) {
  bytes::Bytes b;
  if (x < 0x80) return hex::Encode(bytes::Bytes{uint8_t(x)});
  for (; x; x >>= 8) b.insert(b.begin(), uint8_t(x));
  b.insert(b.begin(), uint8_t(-int(b.size())));
  return hex::Encode(b);
}
std::string I(int64_t i) { return U(i < 0 ? (~uint64_t(i) << 1) | 1 : uint64_t(i) << 1); }
std::string S(std::string_view s) { return U(s.size()) + hex::Encode(bytes::FromString(s)); }
// body is hex, so half its length is the message's byte count.
std::string Msg(const std::string& body) { return U(body.size() / 2) + body; }
// Each pair of a field delta "01" and a value fills the next field, and "00" ends the struct.
std::string Common(std::string_view name, int id) { return "01" + S(name) + "01" + I(id) + "00"; }
std::string StructDesc(std::string_view name, int id, std::vector<std::pair<std::string, int>> fields) {
  std::string f;
  for (auto& [n, t] : fields) f += "01" + S(n) + "01" + I(t) + "00";
  // A negative id marks a type definition. The delta that follows selects the description's shape:
  // "03" is a struct here, as "01", "02" and "04" are an array, a slice and a map in the streams
  // below.
  return Msg(I(-id) + "03" + "01" + Common(name, id) + "01" + U(fields.size()) + f + "0000");
}

// A Go registry whose CardRequest has grown fields we do not know, of every shape:
//   struct { Seq int; ATR bool; Tags []string; Extra map[string]int; In Inner; Command []byte;
//            Note string; Weight float64; Fixed [2]uint8; Any interface{} }, Inner struct { N int }.
std::string RichStream(bool withValue = true) {
  std::string s = StructDesc("CardRequest", 65,
                             {{"Seq", 2},
                              {"ATR", 1},
                              {"Tags", 66},
                              {"Extra", 67},
                              {"In", 68},
                              {"Command", 5},
                              {"Note", 6},
                              {"Weight", 4},
                              {"Fixed", 69},
                              {"Any", 8}});
  s += Msg(I(-66) + "02" + "01" + Common("[]string", 66) + "01" + I(6) + "0000");
  s += Msg(I(-67) + "04" + "01" + Common("map[string]int", 67) + "01" + I(6) + "01" + I(2) + "0000");
  s += StructDesc("Inner", 68, {{"N", 2}});
  s += Msg(I(-69) + "01" + "01" + Common("[2]uint8", 69) + "01" + I(3) + "01" + I(2) + "0000");
  if (!withValue) return s;
  // The record goes under the positive id 65 of the type defined above, and each "01" below moves
  // on to the next field of that type.
  std::string v = I(65);
  v += "01" + I(-7);                                      // Seq
  v += "01" + U(1);                                       // ATR
  v += "01" + U(2) + S("a") + S("bc");                    // Tags
  v += "01" + U(1) + S("k") + I(300);                     // Extra
  v += "01" + ("01" + I(5) + "00");                       // In
  v += "01" + S("\x01\x02");                              // Command
  v += "01" + S("hello");                                 // Note
  v += "01" + U(0x4000000000000000);                      // Weight
  v += "01" + U(2) + U(7) + U(200);                       // Fixed
  // The interface value is a name, then the concrete type id 2, then the byte count of what
  // follows, then a zero byte and the int.
  v += "01" + S("main.T") + I(2) + U(2) + ("00" + I(9));  // Any: an int behind an interface
  v += "00";
  return s + Msg(v);
}

TEST(Gob, EncodesLikeGo) {
  MemStream req;
  Encoder enc(req);
  // Encode returns an empty error on success, so ASSERT_FALSE checks that it succeeded.
  ASSERT_FALSE(enc.Encode(kRequest, {true, bytes::Bytes{}}));
  ASSERT_FALSE(enc.Encode(kRequest, {false, Hex("00a40400")}));
  // Each encoder writes its type's description before the first record and only then, so two
  // records give one description and two values.
  EXPECT_EQ(hex::Encode(req.out),
            std::string(kRequestDesc) + std::string(kRequestATR) + std::string(kRequestCommand));

  MemStream resp;
  Encoder enc2(resp);
  ASSERT_FALSE(enc2.Encode(kResponse, {Hex("9000"), std::string()}));
  ASSERT_FALSE(enc2.Encode(kResponse, {bytes::Bytes{}, std::string("x")}));
  EXPECT_EQ(hex::Encode(resp.out),
            std::string(kResponseDesc) + std::string(kResponse9000) + std::string(kResponseError));
}

TEST(Gob, EncoderRefusesRecordsThatDoNotFitTheType) {
  MemStream s;
  Encoder enc(s);
  // A record with too few values, or with a value of the wrong kind, is refused before any byte is
  // written.
  EXPECT_TRUE(errors::Is(enc.Encode(kRequest, {true}), ErrTypeMismatch));
  EXPECT_TRUE(errors::Is(enc.Encode(kRequest, {std::string("x"), bytes::Bytes{}}), ErrTypeMismatch));
  EXPECT_TRUE(s.out.empty());
}

TEST(Gob, DecodesGoStreamsInAnyReadSizes) {
  // Chunk sizes of 1, 3 and 4096 cover splits inside every message, splits at odd places and a
  // single read of the whole stream.
  for (size_t chunk : {1, 3, 4096}) {
    MemStream s(Hex(std::string(kRequestDesc) + std::string(kRequestATR) + std::string(kRequestCommand)),
                chunk);
    Decoder dec(s);
    auto a = dec.Decode(kRequest);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(*a, (Record{true, bytes::Bytes{}}));
    auto b = dec.Decode(kRequest);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(*b, (Record{false, Hex("00a40400")}));
    // After the last whole record, a clean end of stream is plain ErrEOF.
    auto end = dec.Decode(kRequest);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), errors::ErrEOF);
  }
  MemStream s(Hex(std::string(kResponseDesc) + std::string(kResponseError)));
  auto r = Decoder(s).Decode(kResponse);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Record{bytes::Bytes{}, std::string("x")}));
}

TEST(Gob, MatchesFieldsByNameAndSkipsUnknownOnes) {
  // Reads of 5 bytes cut the descriptions and values at many places while fields of every shape
  // are skipped.
  MemStream s(Hex(RichStream()), 5);
  Decoder dec(s);
  auto r = dec.Decode(kRequest);
  ASSERT_TRUE(r) << fmt::Sprintf("%+v", r.error());
  EXPECT_EQ(*r, (Record{true, Hex("0102")}));

  // The peer's type ids are its own: a record type sent under id 90 with its fields in
  // another order and one field missing.
  MemStream t(
      Hex(StructDesc("Req", 90, {{"Command", 5}, {"Other", 6}}) + Msg(I(90) + "01" + S("\xff") + "00")));
  auto q = Decoder(t).Decode(kRequest);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(*q, (Record{false, Hex("ff")}));
}

// Only an end that falls between messages is ErrEOF; an end inside a length, inside a message or
// after a lone description is ErrUnexpectedEOF. "fe01" announces a two-byte length but holds one
// byte.
TEST(Gob, EndOfStream) {
  struct Case {
    const char* name;
    std::string stream;
    errors::Error want;
  } cases[] = {
      {"empty stream", "", errors::ErrEOF},
      {"inside the length", "fe01", errors::ErrUnexpectedEOF},
      {"inside a message", std::string(kRequestDesc).substr(0, 20), errors::ErrUnexpectedEOF},
      {"description without record", std::string(kRequestDesc), errors::ErrUnexpectedEOF},
  };
  for (auto& c : cases) {
    MemStream s(Hex(c.stream));
    auto r = Decoder(s).Decode(kRequest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().Text();
  }
}

// "fd010001" announces a three-byte length of 0x010001, that is 65537 bytes, just past 64 KiB. The
// "f7" prefix announces nine bytes, more than a 64-bit value holds.
TEST(Gob, RefusesBadStreams) {
  const std::string desc(kRequestDesc);
  struct Case {
    const char* name;
    std::string stream;
    errors::Error want;
  } cases[] = {
      {"message over 64 KiB", "fd010001", ErrTooBig},
      {"length of nine bytes", "f7" + std::string(18, '0'), ErrCorrupt},
      {"record of an undefined type", "05ff82010100", ErrTypeMismatch},
      {"type id -2^31, whose definition has no 32-bit id", "05fcffffffff", ErrCorrupt},
      {"type id 2^31", "06fb0100000000", ErrCorrupt},
      {"type id 2^31-1 never defined", "05fcfffffffe", ErrTypeMismatch},
      {"record of a slice type",
       Msg(I(-66) + "02" + "01" + Common("[]string", 66) + "01" + I(6) + "0000") + Msg(I(66) + "00" + "00"),
       ErrTypeMismatch},
      {"known field of another type",
       StructDesc("CardRequest", 65, {{"ATR", 6}}) + Msg(I(65) + "01" + S("x") + "00"), ErrTypeMismatch},
      {"no field matches", StructDesc("Other", 65, {{"X", 2}}) + Msg(I(65) + "01" + I(1) + "00"),
       ErrTypeMismatch},
      {"field number past the type", desc + Msg(I(65) + "05" + "01" + "00"), ErrCorrupt},
      {"bytes past the message", desc + Msg(I(65) + "02" + "09" + "00a4"), ErrCorrupt},
      {"record without its end", desc + Msg(I(65) + "0101"), ErrCorrupt},
      {"extra data after the record", desc + Msg(I(65) + "010100" + "00"), ErrCorrupt},
      {"type defined twice", desc + desc + std::string(kRequestATR), ErrCorrupt},
      {"codec type redefined", StructDesc("X", 16, {{"ATR", 1}}) + Msg(I(16) + "00"), ErrCorrupt},
      {"description with two shapes",
       Msg(I(-65) + "03" + "01" + Common("X", 65) + "00" + "01" + "01" + Common("Y", 65) + "01" + I(1) +
           "00" + "00"),
       ErrCorrupt},
      {"unknown description field", Msg(I(-65) + "08" + "00" + "00"), ErrCorrupt},
      {"skipped field of an undefined type",
       StructDesc("CardRequest", 65, {{"ATR", 1}, {"X", 77}}) + Msg(I(65) + "02" + "00" + "00"), ErrCorrupt},
      {"count larger than the message", RichStream(false) + Msg(I(65) + "03" + U(1000) + "00"), ErrCorrupt},
      {"array of the wrong length", RichStream(false) + Msg(I(65) + "09" + U(3) + "010203" + "00"),
       ErrCorrupt},
  };
  for (auto& c : cases) {
    MemStream s(Hex(c.stream));
    auto r = Decoder(s).Decode(kRequest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), c.want)) << c.name << ": " << fmt::Sprintf("%+v", r.error());
  }
}

// Forty levels must be refused as corrupt, so the decoder caps nesting below that depth.
TEST(Gob, CapsNesting) {
  // type T struct { Next []T; ATR bool }: a value nested 40 deep.
  std::string s = StructDesc("CardRequest", 65, {{"Next", 66}, {"ATR", 1}}) +
                  Msg(I(-66) + "02" + "01" + Common("[]T", 66) + "01" + I(65) + "0000");
  std::string v;
  // Each level opens Next and gives a slice of one element, which is itself a T.
  for (int i = 0; i < 40; i++) v += "01" + U(1);
  v += "00";
  for (int i = 0; i < 40; i++) v += "00";
  MemStream m(Hex(s + Msg(I(65) + v)));
  auto r = Decoder(m).Decode(kRequest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCorrupt)) << r.error().Text();
}

TEST(Gob, DamagedStreamsNeverCrash) {
  const bytes::Bytes good = Hex(RichStream());
  // Every strict prefix of a valid stream must fail; none may decode or hang.
  for (size_t n = 0; n < good.size(); n++) {
    MemStream s(bytes::Bytes(good.begin(), good.begin() + n));
    EXPECT_FALSE(Decoder(s).Decode(kRequest)) << n;
  }
  // A fixed seed makes each run damage the same bytes, so a crash can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    bytes::Bytes bad = good;
    // Three random bytes are overwritten per try; the result of decoding is not checked, only that
    // it returns without crashing.
    for (int k = 0; k < 3; k++) bad[rng() % bad.size()] = uint8_t(rng());
    MemStream s(bad);
    Decoder dec(s);
    for (int k = 0; k < 3 && dec.Decode(kRequest); k++) {
    }
  }
}

}  // namespace
}  // namespace varkoll::sc_registry_client::gob
