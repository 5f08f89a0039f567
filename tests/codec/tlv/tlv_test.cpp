/*
 * Checks the TLV codec. Encode, SizeBytes and Builder write a tag, a variable-length size and a
 * value. Decode parses a buffer into a tree of TV elements whose children come from parsing a
 * parent's value, with a nesting cap and error texts that name offset and level. ReadHeader reads
 * one header from a stream, and SingleTagReader refuses repeated tags. TVS answers path queries
 * (Find, FindByOID, TagList, Values) and renders text forms.
 */
#include "codec/tlv/tlv.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hex/hex.h"

namespace varkoll::codec::tlv {
namespace {

bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }
std::string X(bytes::View v) { return hex::Encode(v); }

TEST(Encode, LengthFieldGolden) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "00"},     {5, "05"},       {127, "7f"},       {128, "8001"},     {200, "c801"},
      {300, "ac02"}, {16383, "ff7f"}, {16384, "808001"}, {20000, "a09c01"}, {2097151, "ffff7f"},
  };
  // Lengths are written in base-128 groups, low group first, and 0x80 marks that another byte
  // follows. For 300 = 0x12c, the low seven bits 0x2c plus the flag give ac, and 300 >> 7 = 2
  // gives 02. Three bytes cap the value at 2097151.
  for (const auto& [n, want] : cases) EXPECT_EQ(X(SizeBytes(n).value()), want) << n;
  // 2097152 would need a fourth byte and a negative size has no encoding, so both fail with the
  // value in the text.
  for (int64_t bad : {int64_t{2097152}, int64_t{-1}}) {
    auto r = SizeBytes(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "illegal size value " + std::to_string(bad));
  }
  // An empty value still writes its zero length byte after the tag.
  EXPECT_EQ(X(Encode(0x01, {}).value()), "0100");
  EXPECT_EQ(Encode(0x04, bytes::Bytes(2097152)).error().Text(), "illegal size value 2097152");

  // Builder keeps the first error: the Add after the oversized value does not replace it, and Take
  // reports it instead of bytes.
  Builder b;
  b.Add(0x01, H("41")).Add(0x02, bytes::Bytes(2097152)).Add(0x03, H("42"));
  EXPECT_EQ(b.Take().error().Text(), "illegal size value 2097152") << "the first failure sticks";
}

TEST(Decode, GoldenTrees) {
  // In these tests tags 8d, 8a, 8f, 8c and 81 carry child elements, while 01 and 02 stay leaves. A
  // parent keeps its raw value bytes as well as its parsed children.
  auto d = Decode(H("8d050101410200"));
  ASSERT_FALSE(d.err);
  ASSERT_EQ(d.tvs.size(), 1u);
  EXPECT_EQ(d.tvs[0]->Tag, 0x8d);
  EXPECT_EQ(X(d.tvs[0]->Value), "0101410200");
  ASSERT_EQ(d.tvs[0]->TVs.size(), 2u);
  EXPECT_EQ(X(d.tvs[0]->TVs[0]->Value), "41");
  EXPECT_EQ(d.tvs[0]->TVs[1]->Tag, 0x02);
  EXPECT_TRUE(d.tvs[0]->TVs[1]->Value.empty());

  // Inside the 8d value, the 00 after 01 01 41 stops child parsing, so 07 is never read as a tag.
  // The top level then resumes after the 8d value and finds 01 01 42.
  auto end = Decode(H("8d050101410007010142"));
  ASSERT_FALSE(end.err);
  ASSERT_EQ(end.tvs.size(), 2u) << "00 ends only the child level";
  EXPECT_EQ(end.tvs[0]->TVs.size(), 1u);
  EXPECT_EQ(X(end.tvs[0]->Value), "0101410007") << "bytes after 00 stay in the value";

  // A 00 tag at the top level likewise ends parsing, so the trailing zero bytes act as padding.
  auto padded = Decode(H("010141000000"));
  ASSERT_FALSE(padded.err);
  EXPECT_EQ(padded.tvs.size(), 1u);

  auto empty = Decode(bytes::Bytes{});
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.tvs.empty());

  // Length bytes 80 00 decode to zero despite the needless continuation byte, and the 01 01 ff
  // after them forms a second element.
  auto long_form = Decode(H("0180000101ff"));
  ASSERT_FALSE(long_form.err) << "a non-minimal length decodes";
  EXPECT_TRUE(long_form.tvs[0]->Value.empty());
  EXPECT_EQ(long_form.tvs.size(), 2u);
}

TEST(Decode, MalformedInput) {
  struct Case {
    std::string input, error;
    size_t kept;
  };
  // Offsets in error texts are relative to the buffer of the level being parsed, which is a
  // parent's value for any level above 0. kept counts the earlier whole siblings that survive the
  // error; an element whose child fails is dropped along with it.
  const Case cases[] = {
      {"010241", "buf offset 3 is out of buf length 3 on level 0", 0},
      {"01", "buf offset 1 is out of buf length 1 on level 0", 0},
      {"0101410280", "buf offset 5 is out of buf length 5 on level 0", 1},
      {"0180808000", "illegal size value length 4 at offset 1 on level 0", 0},
      // The child would take the first byte of its parent's sibling.
      {"8d0301024101014200", "buf offset 3 is out of buf length 3 on level 1", 0},
      {"8a048f020180", "buf offset 2 is out of buf length 2 on level 2", 0},
      {"01014181018f", "buf offset 1 is out of buf length 1 on level 1", 1},
  };
  for (const auto& c : cases) {
    auto d = Decode(H(c.input));
    ASSERT_TRUE(d.err) << c.input;
    EXPECT_EQ(d.err.Text(), c.error) << c.input;
    // Decode errors carry only their own text, with nothing wrapped beneath them.
    EXPECT_EQ(d.err.AsChain(), nullptr) << "plain error, no base";
    EXPECT_EQ(d.tvs.size(), c.kept) << c.input;
  }
}

// Nested constructed elements: 81 n (81 n (... 01 00)).
bytes::Bytes Nested(int depth) {
  // Each pass wraps the whole previous encoding as the value of a new 81 element. Depth d
  // therefore yields d constructed levels around one leaf, d + 1 levels in all.
  bytes::Bytes inner = H("0100");
  for (int i = 0; i < depth; ++i) inner = Encode(0x81, inner).value();
  return inner;
}

TEST(Decode, NestingCap) {
  auto ok = Decode(Nested(kMaxLevels - 1));
  EXPECT_FALSE(ok.err) << "32 levels: 31 constructed elements and the leaf";
  // One more wrapper gives 33 levels and is refused.
  auto deep = Decode(Nested(kMaxLevels));
  ASSERT_TRUE(deep.err);
  EXPECT_EQ(deep.err.Text(), "tlv nesting level 32 exceeds 32 at offset 0");
  // Depth 2000 gives the same text as depth 32, so decoding stops at the cap instead of descending
  // through every level.
  auto very_deep = Decode(Nested(2000));
  ASSERT_TRUE(very_deep.err);
  EXPECT_EQ(very_deep.err.Text(), "tlv nesting level 32 exceeds 32 at offset 0");
}

TEST(Decode, TreeOwnsItsBytes) {
  TVS tvs;
  {
    // The values stay intact after the source is overwritten, so decoding a plain buffer gives the
    // tree its own storage.
    bytes::Bytes buf = H("8a0401024142");
    tvs = Decode(buf).tvs;
    std::fill(buf.begin(), buf.end(), 0xEE);
  }
  EXPECT_EQ(X(tvs.Find(0x8a, {0x01})->Value), "4142");
  TVPtr leaf = tvs.Find(0x8a, {0x01});
  tvs.clear();
  EXPECT_EQ(X(leaf->Value), "4142") << "an element kept alone keeps the bytes alive";

  auto shared = std::make_shared<const bytes::Bytes>(H("0101ff"));
  // Here the tree points into the shared buffer: the 01 value starts two bytes in, just after its
  // tag and length byte.
  auto d = Decode(shared);
  EXPECT_EQ(d.tvs[0]->Value.data(), shared->data() + 2) << "decoding a shared buffer copies nothing";
}

TEST(TV, DeepHandBuiltTreeIsDestroyedAndWalkedSafely) {
  // Built by hand, this tree bypasses Decode's nesting cap and reaches 200001 levels. TagList,
  // Values and String must still finish on it.
  auto root = std::make_shared<TV>(0x81, bytes::View{});
  TV* cur = root.get();
  for (int i = 0; i < 200000; ++i) {
    cur->TVs.push_back(std::make_shared<TV>(0x81, bytes::View{}));
    cur = cur->TVs.back().get();
  }
  TVS list{root};
  std::map<std::string, int> counters;
  // The chain has a single leaf, so there is one tag path and one value.
  EXPECT_EQ(list.TagList().size(), 1u);
  EXPECT_EQ(list.Values(counters).size(), 1u);
  EXPECT_FALSE(list.String().empty());
  root.reset();
  list.clear();  // would overflow the stack if destruction recursed
}

TEST(ReadHeader, FromStream) {
  struct Case {
    std::string input;
    int tag;
    int64_t length;
    std::string error, copied;
  };
  // An empty stream gives EOF, while a stream cut inside a header gives unexpected EOF. The tag is
  // reported even when the length fails, and with four length bytes the copy stops after the
  // third.
  const Case cases[] = {
      {"8a8001ff", 0x8a, 128, "", "8a8001"},
      {"8a00", 0x8a, 0, "", "8a00"},
      {"00ffff7f", 0x00, 2097151, "", "00ffff7f"},
      {"", 0, 0, "EOF", ""},
      {"8a", 0x8a, 0, "unexpected EOF", "8a"},
      {"8a80", 0x8a, 0, "unexpected EOF", "8a80"},
      {"8a80808001", 0x8a, 0, "illegal size value length 4 at offset 0", "8a808080"},
  };
  for (const auto& c : cases) {
    auto in = H(c.input);
    // copy receives exactly the header bytes ReadHeader consumed; the value byte ff of the first
    // case is not copied.
    BytesReader r(in);
    BufferWriter copy;
    Header h = ReadHeader(r, copy);
    EXPECT_EQ(h.tag, c.tag) << c.input;
    EXPECT_EQ(X(copy.Bytes()), c.copied) << c.input;
    if (c.error.empty()) {
      EXPECT_FALSE(h.err) << c.input;
      EXPECT_EQ(h.length, c.length) << c.input;
    } else {
      ASSERT_TRUE(h.err) << c.input;
      EXPECT_EQ(h.err.Text(), c.error) << c.input;
    }
  }
}

TEST(SingleTagReader, RefusesRepeatsOfReadTags) {
  // The action runs only the first time a tag reaches Read. A repeat skips the action and returns
  // an error that names the tag in hex and wraps dup, so runs stays at 1.
  const errors::Error dup = errors::New("bad message tlv syntax");
  auto d = Decode(H("010141010142020100020100"));
  SingleTagReader reader(dup);
  int runs = 0;
  auto count = [&](const TV&) {
    ++runs;
    return errors::Error();
  };
  EXPECT_FALSE(reader.Read(*d.tvs[0], count));
  auto err = reader.Read(*d.tvs[1], count);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(fmt::Sprintf("%+v", err), "tag 01 found more than 1 time\n  bad message tlv syntax\n");
  EXPECT_TRUE(errors::Is(err, dup));

  // An action's own error comes back unchanged and its tag is not recorded, so the next 02 still
  // runs.
  const errors::Error failed = errors::New("value refused");
  EXPECT_EQ(reader.Read(*d.tvs[2], [&](const TV&) { return failed; }), failed);
  EXPECT_FALSE(reader.Read(*d.tvs[3], count)) << "a failed action does not count as read";
}

TEST(SingleTagReader, EachRefusalOfAChainIsAnErrorOfItsOwn) {
  // Each refusal is a new error built over dup. Two refusals print the same chain, and dup itself
  // gains no extra layer; errors::Is reaches base through both wrappers.
  const errors::Error base = errors::New("bad data");
  const errors::Error dup = errors::Wrapf(base, "receipt item");
  auto d = Decode(H("010141010142010143"));
  SingleTagReader reader(dup);
  auto none = [](const TV&) { return errors::Error(); };
  EXPECT_FALSE(reader.Read(*d.tvs[0], none));
  auto first = reader.Read(*d.tvs[1], none);
  auto second = reader.Read(*d.tvs[2], none);
  EXPECT_EQ(fmt::Sprintf("%+v", first), "tag 01 found more than 1 time\n  receipt item\n    bad data\n");
  EXPECT_EQ(fmt::Sprintf("%+v", second), "tag 01 found more than 1 time\n  receipt item\n    bad data\n");
  EXPECT_EQ(fmt::Sprintf("%+v", dup), "receipt item\n  bad data\n") << "the reader's error stays as given";
  EXPECT_TRUE(errors::Is(first, base));
}

TEST(Tree, QueriesAndTextForms) {
  // 8A { 01 41, 8F { 01 09 }, 8F { 01 0a } }
  auto d =
      Decode(H("8a0d"
               "010141"
               "8f03010109"
               "8f0301010a"));
  ASSERT_FALSE(d.err);
  // Each level indents two more spaces and prints its tag, length and whole value in hex. A
  // parent's line therefore repeats its children's bytes.
  EXPECT_EQ(d.tvs.String(),
            "Tag: 8a, Len:      13, Value: 0101418f030101098f0301010a\n"
            "  Tag: 01, Len:       1, Value: 41\n"
            "  Tag: 8f, Len:       3, Value: 010109\n"
            "    Tag: 01, Len:       1, Value: 09\n"
            "  Tag: 8f, Len:       3, Value: 01010a\n"
            "    Tag: 01, Len:       1, Value: 0a\n");
  EXPECT_EQ(fmt::Sprintf("%v", d.tvs), d.tvs.String());

  // Find follows the path by taking the first element with the matching tag at each level.
  EXPECT_EQ(X(d.tvs.Find(0x8a, {0x8f, 0x01})->Value), "09") << "the first 8F, no backtracking";
  EXPECT_EQ(d.tvs.Find(0x8a, {0x8f, 0x02}), nullptr);
  EXPECT_EQ(d.tvs.Find(0x8b), nullptr);
  // FindByOID takes the first OID entry as the top-level tag and the rest as the path below it; an
  // empty OID finds nothing.
  EXPECT_EQ(X(d.tvs.FindByOID(OID{0x8a, 0x01})->Value), "41");
  EXPECT_EQ(d.tvs.FindByOID(OID{}), nullptr);

  // TagList yields each leaf path once, however many elements share it, so both 8F children give a
  // single 8a.8f.01. The texts are sorted so the check does not depend on list order.
  auto tags = d.tvs.TagList();
  std::vector<std::string> texts;
  for (const auto& t : tags) texts.push_back(t.String());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"8a.01", "8a.8f.01"}));

  // Only paths named in counters get a per-occurrence index. Values sets each counter back to 0
  // before returning, so the same map can be reused.
  std::map<std::string, int> counters{{"8a.8f", 0}};
  auto values = d.tvs.Values(counters);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(counters["8a.8f"], 0) << "reset after the list";
  // %+v prints the indexed path and value, %-v only the indexed path, and %v and %s the plain path
  // and value. This leaf has no counted parent, so there is no index to show.
  EXPECT_EQ(fmt::Sprintf("%+v|%-v|%v|%s", values[0], values[0], values[0], values[0]),
            "8a.01 = 41|8a.01|8a.01 = 41|8a.01 = 41");
  // The second 8F is occurrence 1 of the counted path 8a.8f, so its leaf records that parent with
  // Index 1.
  ASSERT_EQ(values[2].Parents.size(), 1u);
  EXPECT_EQ(values[2].Parents[0].Index, 1);
  EXPECT_EQ(
      fmt::Sprintf("%+v|%-v|%v|%s|%q|%x", values[2], values[2], values[2], values[2], values[2], values[2]),
      "8a.8f[1].01 = 0a|8a.8f[1].01 ||8a.8f.01 = 0a|\"8a.8f.01 = 0a\"|");
  EXPECT_EQ(fmt::Sprintf("%+v", values[1]), "8a.8f[0].01 = 09");
}

TEST(Tree, ValuesNumberNestedListsAndEmptyInput) {
  // 8D { 8C { 01 }, 8C { 81 { 01 }, 81 { 01 } } } with both 8d.8c and 8d.8c.81 counted.
  auto d =
      Decode(H("8d11"
               "8c03010161"
               "8c0a"
               "8103010162"
               "8103010163"));
  ASSERT_FALSE(d.err);
  // Both levels are counted, so leaves under a repeated 81 carry an index at both the 8c and the
  // 81 level.
  std::map<std::string, int> counters{{"8d.8c", 0}, {"8d.8c.81", 0}};
  std::vector<std::string> got;
  for (const auto& v : d.tvs.Values(counters)) got.push_back(fmt::Sprintf("%+v", v));
  EXPECT_EQ(got, (std::vector<std::string>{"8d.8c[0].01 = 61", "8d.8c[1].81[0].01 = 62",
                                           "8d.8c[1].81[1].01 = 63"}));

  std::map<std::string, int> none;
  // An empty list still yields one entry, with an empty OID and an empty value.
  auto empty = TVS().Values(none);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].OID.empty());
  EXPECT_TRUE(empty[0].Value.empty());

  // The 00 at the start of the 8f value ends child parsing at once. 8f thus has no children and is
  // listed as a leaf with its raw value 0007.
  auto hollow = Decode(H("8f020007"));
  auto leaf = hollow.tvs.Values(none);
  ASSERT_EQ(leaf.size(), 1u);
  EXPECT_EQ(fmt::Sprintf("%s", leaf[0]), "8f = 0007") << "an empty constructed element is a leaf";
  EXPECT_EQ(hollow.tvs.TagList().at(0).String(), "8f");
}

TEST(OID, TextForms) {
  // %x hex-encodes the characters of the dotted text form, and %q quotes that form. An empty OID
  // prints as empty text.
  OID oid{0x8a, 0x8f, 0x0e};
  EXPECT_EQ(fmt::Sprintf("%v|%s|%q|%x", oid, oid, oid, oid),
            "8a.8f.0e|8a.8f.0e|\"8a.8f.0e\"|38612e38662e3065");
  EXPECT_EQ(OID{}.String(), "");
}

}  // namespace
}  // namespace varkoll::codec::tlv
