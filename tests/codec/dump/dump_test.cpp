/*
 * Tests the text table Description builds over bytes: a heading with name, hex and size, then one
 * row per added block with hex offset and size, the covered bytes with the rest as dots, and the
 * block's name and text. DescriptionBytesReader reads the buffer in order and adds a block for
 * each successful read.
 */
#include "codec/dump/dump.h"

#include <gtest/gtest.h>

#include "hex/hex.h"

namespace varkoll::codec::dump {
namespace {

// value() throws on bad hex.
bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }
const std::string k23(23, ' ');

// The name is right-aligned so its colon sits at column 32, and the offs.size heading lines up
// under it; row 0001.0001 is offset 1, size 1, showing only byte 1.
TEST(Description, GoldenExample) {
  auto d = NewDescription("DEMO", H("010203"));
  d.Add(1, 2, "Mid", "x");
  EXPECT_EQ(d.Dump(""), std::string(28, ' ') + "DEMO: 010203 - size 3\n" + k23 +
                            "offs.size: dump   - description\n" + k23 + "0001.0001: ..02.. - Mid: x\n");
  EXPECT_EQ(d.DumpHeader(">"), ">" + std::string(28, ' ') + "DEMO: 010203 - size 3\n>" + k23 +
                                   "offs.size: dump   - description\n");
  EXPECT_EQ(d.Dump(""), d.Dump("")) << "dumping changes nothing";
}

// The padding after the word dump depends on the data length, as the table shows.
TEST(Description, HeadingForShortData) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "dump     - description"},         {"aa", "dump   - description"},
      {"aabb", "dump  - description"},        {"aabbcc", "dump   - description"},
      {"aabbccdd", "dump     - description"},
  };
  for (const auto& [data, line2] : cases) {
    auto d = NewDescription("N", H(data));
    auto text = d.DumpHeader("");
    EXPECT_EQ(text.substr(text.find('\n') + 1), k23 + "offs.size: " + line2 + "\n") << data;
  }
  auto empty = NewDescription("N", {}).DumpHeader("");
  EXPECT_EQ(empty.substr(0, empty.find('\n')), std::string(31, ' ') + "N:  - size 0");
}

// A name longer than 32 moves the colon and every row's pad with it. Rows keep insertion order,
// size is to minus from even when negative, and only bytes inside both block and data are shown:
// 3..9 shows byte 3, -2..1 shows byte 0, and empty or reversed blocks show none.
TEST(Description, LongNamesAndBlockShapes) {
  const std::string name(40, 'n');
  auto d = NewDescription(name, H("00112233"));
  d.Add(0, 4, "All", "");
  d.Add(2, 2, "Empty", "e");
  d.Add(1, 3, "Overlap", "o");
  d.Add(3, 9, "PastEnd", "p");
  d.Add(-2, 1, "BeforeStart", "b");
  d.Add(7, 5, "Reversed", "r");
  const std::string pad(31, ' ');
  EXPECT_EQ(d.Dump("#"),
            "#" + name + ": 00112233 - size 4\n#" + pad + "offs.size: dump     - description\n#" + pad +
                "0000.0004: 00112233 - All: \n#" + pad + "0002.0000: ........ - Empty: e\n#" + pad +
                "0001.0002: ..1122.. - Overlap: o\n#" + pad + "0003.0006: ......33 - PastEnd: p\n#" + pad +
                "-002.0003: 00...... - BeforeStart: b\n#" + pad + "0007.-002: ........ - Reversed: r\n");
}

// Offsets above 0xFFFF widen to five digits; Block::String shows start and end, not size.
TEST(Description, WideOffsets) {
  bytes::Bytes big(65540, 0);
  auto d = NewDescription("BIG", big);
  d.Add(65536, 65537, "K", "v");
  auto text = d.Dump("");
  auto last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_EQ(last.substr(23, 12), "10000.0001: ");
  EXPECT_EQ(Block({65536, 65537, "K", "v"}).String(), "10000.10001 - K: v");
}

TEST(Description, KeepsItsOwnCopy) {
  bytes::Bytes data = H("abcd");
  auto d = NewDescription("C", data);
  data[0] = 0;
  EXPECT_NE(d.Dump("").find("abcd - size 2"), std::string::npos);
}

// A failed read, whether the formatter refuses or too few bytes remain, adds no block and does not
// advance, so C still starts at 8; ErrUnexpectedEOF means some bytes remain, ErrEOF none.
TEST(DescriptionBytesReader, ReadsFieldsInOrder) {
  auto r = NewDescriptionBytesReader("R", H("00010203040506070809"));
  auto asHex = [](bytes::View v) { return tl::expected<std::string, errors::Error>(hex::Encode(v)); };
  EXPECT_FALSE(r.ReadBlock(4, "A", asHex));
  EXPECT_FALSE(r.ReadBlock(4, "B", asHex));
  const errors::Error refused = errors::New("refused");
  EXPECT_EQ(r.ReadBlock(2, "X",
                        [&](bytes::View) {
                          return tl::expected<std::string, errors::Error>(tl::unexpected(refused));
                        }),
            refused);
  EXPECT_EQ(r.ReadBlock(3, "Long", asHex), errors::ErrUnexpectedEOF);
  EXPECT_FALSE(r.ReadBlock2(2, "C", "fixed"));
  EXPECT_EQ(r.ReadBlock(1, "D", asHex), errors::ErrEOF);
  EXPECT_FALSE(r.ReadBlock(0, "Z", asHex)) << "an empty field at the end";
  std::vector<std::string> blocks;
  for (const auto& b : r.GetDescription()->Blocks()) blocks.push_back(b->String());
  EXPECT_EQ(blocks, (std::vector<std::string>{"0000.0004 - A: 00010203", "0004.0008 - B: 04050607",
                                              "0008.000a - C: fixed", "000a.000a - Z: "}));
  auto text = r.GetDescription()->Dump("");
  EXPECT_NE(text.find("0000.0004: 00010203............ - A: 00010203\n"), std::string::npos);
  EXPECT_NE(text.find("0008.0002: ................0809 - C: fixed\n"), std::string::npos);
}

// Bytes passing through Read and Write are appended to Data after the initial 01.
TEST(Description, PassThroughStreams) {
  auto d = NewDescription("S", H("01"));
  bytes::Bytes src = H("0203");
  BytesReader in(src);
  BufferWriter out;
  d.SetReader(&in);
  d.SetWriter(&out);
  uint8_t buf[2];
  EXPECT_EQ(d.Read(buf).n, 2u);
  EXPECT_EQ(d.Write(H("04")).n, 1u);
  EXPECT_EQ(hex::Encode(d.Data()), "01020304");
  EXPECT_EQ(hex::Encode(out.Bytes()), "04");
}

}  // namespace
}  // namespace varkoll::codec::dump
