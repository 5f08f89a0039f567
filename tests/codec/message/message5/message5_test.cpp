/*
 * Tests the version 5 request and response records. Request holds a terminal id, local time,
 * sender info and files; Response holds status info and acknowledged files. Records encode to a
 * TLV body and decode from an already split TLV list, while Validate separately lists missing
 * required fields. Golden hex fixes the tags, which fields are written when empty, the size limits
 * and the error texts, and the last test carries a request through a message frame.
 */
#include "codec/message/message5/message5.h"

#include <gtest/gtest.h>
#include "support/local_time.h"

#include <cstdlib>

#include "codec/message/message.h"
#include "hex/hex.h"

namespace varkoll::codec::message::message5 {
namespace {

bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }
// %+v prints each wrapped cause on its own line, two spaces deeper.
std::string Full(const errors::Error& e) { return fmt::Sprintf("%+v", e); }

// A decode error fails the test but still returns what was parsed.
tlv::TVS Children(std::string_view body) {
  auto d = tlv::Decode(H(body));
  EXPECT_FALSE(d.err);
  return d.tvs;
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // UZT-5 is a POSIX zone five hours ahead of UTC, fixed so At and the text forms give the same
    // local time on any host.
    setenv("TZ", "UZT-5", 1);
    tzset();
  }
  static bcd::Time At(int h, int mi, int s) { return testsupport::LocalTime(2023, 7, 5, h, mi, s); }
  // All fields are set, plus a second file left at defaults to show what is written when zero or
  // empty.
  static Request Full4() {
    Request r;
    r.TerminalID = NewTerminalID(H("4142012345678901")).value();
    r.LocalTime = At(9, 8, 7);
    r.SenderInfo = SenderInfo{{}, "kassa", "42", "1.0"};
    File a;
    a.Type = 1;
    a.Version = 10;
    a.Header = H("aa");
    a.Body = H("bbcc");
    a.CryptoParamSet = 2;
    a.Tag = H("0001");
    File b;
    b.Type = 3;
    r.Files = {a, b};
    return r;
  }
};

TEST_F(Records, RequestGoldenAndRoundTrip) {
  Request r = Full4();
  // Tags: 01 terminal id, 02 local time, 81 sender info with 01 name, 02 sn, 03 version, and one
  // 8f per file with 01 type, 02 version, 03 header, 04 body, 0e crypto param set, 0f tag. The
  // second file keeps type and version but drops empty bytes and the zero crypto set.
  const std::string want =
      "01084142012345678901"
      "02082023070554090807"
      "8110"
      "01056b61737361"
      "02023432"
      "0303312e30"
      "8f14"
      "010101"
      "02010a"
      "0301aa"
      "0402bbcc"
      "0e0102"
      "0f020001"
      "8f06"
      "010103"
      "020100";
  EXPECT_EQ(hex::Encode(r.Encode().value()), want);
  BufferWriter out;
  IOResult res = r.Write(out);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, want.size() / 2);
  EXPECT_EQ(hex::Encode(out.Bytes()), want);

  Request back;
  // Decoding and re-encoding must reproduce the golden bytes, local time included.
  ASSERT_FALSE(back.Decode(Children(want)));
  EXPECT_TRUE(back.Validate().empty());
  EXPECT_EQ(back.Encode().value(), r.Encode().value());
  EXPECT_EQ(back.LocalTime, r.LocalTime);
  EXPECT_EQ(back.Files.at(0).Tag, H("0001"));
}

TEST_F(Records, SparseRecords) {
  Request r;
  r.SenderInfo = SenderInfo{};
  File f;
  f.Type = 1;
  f.Version = 10;
  r.Files = {f};
  // An empty sender info still writes the empty element 8100; the missing terminal id and local
  // time are just left out, and only Validate reports them, in field order.
  EXPECT_EQ(hex::Encode(r.Encode().value()),
            "8100"
            "8f06"
            "010101"
            "02010a");
  auto problems = r.Validate();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(Full(problems[0]), "field terminal id is not found\n  bad message tlv syntax\n");
  EXPECT_EQ(Full(problems[1]), "field local time is not found\n  bad message tlv syntax\n");

  Request back;
  // Unknown tag 05 is skipped, and a file without 0e gets crypto set 0.
  ASSERT_FALSE(
      back.Decode(Children("8100"
                           "8f06010101"
                           "02010a"
                           "050141")));
  ASSERT_TRUE(back.SenderInfo);
  EXPECT_TRUE(back.SenderInfo->Name.empty());
  EXPECT_EQ(back.Files.at(0).CryptoParamSet, 0);

  // Status and reason codes are written even at zero; an empty notice and an absent status info
  // are not, so an empty Response encodes to nothing and a decoded one lacking status info fails
  // only Validate.
  StatusInfo zero;
  EXPECT_EQ(hex::Encode(zero.Encode().value()), "010100020100") << "codes always written";
  Response reply;
  EXPECT_TRUE(reply.Encode().value().empty());
  ASSERT_FALSE(reply.Decode(Children("8e03010107")));
  ASSERT_EQ(reply.Validate().size(), 1u);
  EXPECT_EQ(Full(reply.Validate()[0]), "field status info is not found\n  bad message tlv syntax\n");
}

TEST_F(Records, ResponseRoundTrip) {
  Response r;
  r.StatusInfo = StatusInfo{{}, 0, 7, "ok"};
  AckFile a;
  a.Status = 1;
  a.Header = H("01");
  a.Body = H("0203");
  a.Tag = H("ff");
  r.AckFiles = {a, AckFile{}};
  // 81 is status info here, with 01 status, 02 reason, 03 notice; each 8e ack holds 01 status, 02
  // header, 03 body, 0f tag, and status is written even for the empty second ack.
  const std::string want =
      "810a"
      "010100"
      "020107"
      "03026f6b"
      "8e0d"
      "010101"
      "020101"
      "03020203"
      "0f01ff"
      "8e03010100";
  EXPECT_EQ(hex::Encode(r.Encode().value()), want);
  Response back;
  ASSERT_FALSE(back.Decode(Children(want)));
  EXPECT_EQ(back.Encode().value(), H(want));
  EXPECT_TRUE(back.Validate().empty());
}

TEST_F(Records, DecodeRules) {
  // Each case decodes a crafted list into one record; an empty expected text means success. File
  // version and ack status take the last copy, while a second file type, ack tag or request-level
  // sender info is refused. One-byte fields reject other sizes, and tag, name, sn, version and
  // notice are capped at 32, 32, 64, 32 and 1024 bytes.
  struct Case {
    std::string name;
    std::function<errors::Error()> decode;
    std::string full;  // empty: decodes
  };
  File file;
  AckFile ack;
  // Lengths above 127 use seven-bit groups, low group first with the top bit marking more: 80 08
  // is 0 + 8×128 = 1024, and 81 08 is 1025.
  const std::string notice1024 =
      "03"
      "8008" +
      std::string(2048, '4');
  const std::string notice1025 =
      "03"
      "8108" +
      std::string(2050, '4');
  const Case cases[] = {
      {"file version last wins",
       [&] {
         return file.Decode(
             Children("010101"
                      "020101"
                      "020102"));
       },
       ""},
      {"file type twice",
       [] {
         File f;
         return f.Decode(
             Children("010101"
                      "010102"));
       },
       "tag 01 found more than 1 time\n  bad message tlv syntax\n"},
      {"file type size",
       [] {
         File f;
         return f.Decode(Children("01020101"));
       },
       "type size 2 byte, expeted 1 byte\n  bad message tlv syntax\n"},
      {"file version size",
       [] {
         File f;
         return f.Decode(Children("0200"));
       },
       "version size 0 byte, expeted 1 byte\n  bad message tlv syntax\n"},
      {"crypto size",
       [] {
         File f;
         return f.Decode(Children("0e020101"));
       },
       "crypto param set size 2 byte, expeted 1 byte\n  bad message tlv syntax\n"},
      {"file tag 33",
       [] {
         File f;
         return f.Decode(Children("0f21" + std::string(66, '0')));
       },
       "tag value size 33 byte, expeted 32 byte or less\n  bad message tlv syntax\n"},
      {"ack status last wins",
       [&] {
         return ack.Decode(
             Children("010101"
                      "010105"));
       },
       ""},
      {"ack tag twice",
       [] {
         AckFile a;
         return a.Decode(
             Children("0f0101"
                      "0f0102"));
       },
       "tag 0f found more than 1 time\n  bad message tlv syntax\n"},
      {"ack status size",
       [] {
         AckFile a;
         return a.Decode(Children("0100"));
       },
       "status size 0 byte, expeted 1 byte\n  bad message tlv syntax\n"},
      {"status reason size",
       [] {
         StatusInfo s;
         return s.Decode(Children("02020000"));
       },
       "type size 2 byte, expeted 1 byte\n  bad message tlv syntax\n"},
      {"notice 1024",
       [&] {
         StatusInfo s;
         return s.Decode(Children(notice1024));
       },
       ""},
      {"notice 1025",
       [&] {
         StatusInfo s;
         return s.Decode(Children(notice1025));
       },
       "status info notice value size 1025 byte, expeted 1024 byte or less\n  bad message tlv syntax\n"},
      {"name 32",
       [] {
         SenderInfo s;
         return s.Decode(Children("0120" + std::string(64, '6')));
       },
       ""},
      {"name 33",
       [] {
         SenderInfo s;
         return s.Decode(Children("0121" + std::string(66, '6')));
       },
       "sender name value size 33 byte, expeted 32 byte or less\n  bad message tlv syntax\n"},
      {"sn 64",
       [] {
         SenderInfo s;
         return s.Decode(Children("0240" + std::string(128, '6')));
       },
       ""},
      {"sn 65",
       [] {
         SenderInfo s;
         return s.Decode(Children("0241" + std::string(130, '6')));
       },
       "sender sn value size 65 byte, expeted 64 byte or less\n  bad message tlv syntax\n"},
      {"version 33",
       [] {
         SenderInfo s;
         return s.Decode(Children("0321" + std::string(66, '6')));
       },
       "sender version value size 33 byte, expeted 32 byte or less\n  bad message tlv syntax\n"},
      {"terminal id of 7",
       [] {
         Request r;
         // Terminal ids must be exactly 8 bytes.
         return r.Decode(Children("010741420123456789"));
       },
       "bad terminal id value 41420123456789\n  bad terminal id value size 7, it should be 8\n    bad "
       "terminal id\n"},
      {"terminal id of 12",
       [] {
         Request r;
         return r.Decode(Children("010c414201234567890100000000"));
       },
       "bad terminal id value 4142012345678901\n  bad terminal id value size 12, it should be 8\n    bad "
       "terminal id\n"},
      {"local time",
       [] {
         Request r;
         return r.Decode(Children("02082023070555090807"));
       },
       "bad local time value 2023070555090807\n  not a bcd time 2023070555090807\n    bad bcd time\n"},
      {"file nested",
       [] {
         // A nested record's failure is wrapped with that record's name, one level up.
         Request r;
         return r.Decode(
             Children("8f0401020000"
                      "8f00"));
       },
       "bad file value\n  type size 2 byte, expeted 1 byte\n    bad message tlv syntax\n"},
      {"sender info twice",
       [] {
         Request r;
         return r.Decode(
             Children("8100"
                      "8100"));
       },
       "tag 81 found more than 1 time\n  bad message tlv syntax\n"},
      {"status info nested",
       [] {
         Response r;
         return r.Decode(Children("8106010100010101"));
       },
       "bad status info value\n  tag 01 found more than 1 time\n    bad message tlv syntax\n"},
      {"ack nested",
       [] {
         Response r;
         return r.Decode(Children("8e020100"));
       },
       "bad ack file value\n  status size 0 byte, expeted 1 byte\n    bad message tlv syntax\n"},
  };
  for (const auto& c : cases) {
    errors::Error err = c.decode();
    if (c.full.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << Full(err);
    } else {
      EXPECT_EQ(Full(err), c.full) << c.name;
      // Terminal id and local time failures carry their own kinds, so only the rest are checked
      // for ErrBadMessageTlvSyntax.
      if (c.name.rfind("terminal", 0) != 0 && c.name != "local time") {
        EXPECT_TRUE(errors::Is(err, ErrBadMessageTlvSyntax)) << c.name;
      }
    }
  }
  // The last-wins cases decoded into shared records, so the kept values can be checked here.
  EXPECT_EQ(file.Version, 2);
  EXPECT_EQ(ack.Status, 5);
  Request r;
  EXPECT_EQ(Full(r.Decode(Children("8106"
                                   "010161"
                                   "010162"))),
            "bad sender info value\n  tag 01 found more than 1 time\n    bad message tlv syntax\n");
}

// Lengths stop at 2097151, three seven-bit groups. A 2097152-byte body fails before any byte is
// written; 2097145 fits its own element, but the file around it needs 4 bytes of tag and length
// plus 6 for the always-written type and version, 2097155.
TEST_F(Records, OversizedValueFailsWrite) {
  File f;
  f.Body = bytes::Bytes(2097152);
  Request r;
  r.Files = {f};
  BufferWriter out;
  IOResult res = r.Write(out);
  EXPECT_EQ(res.err.Text(), "illegal size value 2097152");
  EXPECT_TRUE(out.Bytes().empty());
  File fits;
  fits.Body = bytes::Bytes(2097145);
  r.Files = {fits};
  auto nested = r.Encode();
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Text(), "illegal size value 2097155") << "the nested record must fit too";
}

TEST_F(Records, BodyOverTheFrameLimitFailsWriteAndEncode) {
  // Each file fits an element of its own, but together they exceed what one frame carries.
  File f;
  f.Type = 1;
  f.Body = bytes::Bytes(1 << 20);
  Request r;
  r.TerminalID = NewTerminalID(H("4142012345678901")).value();
  r.Files = {f, f};
  BufferWriter out;
  // Each file is 1048576 body + 4 + 6 + 4 for its own element = 1048590; two of them and the
  // 10-byte terminal id give 2097190, so Write fails with nothing written.
  IOResult res = r.Write(out);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Text(), "illegal size value 2097190");
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(out.Bytes().empty());
  auto enc = r.Encode();
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Text(), "illegal size value 2097190");

  // A body of exactly the limit is written whole and fits a frame.
  r.Files[1].Body.resize(r.Files[1].Body.size() - (2097190 - 2097151));
  // Cutting 39 bytes leaves exactly 2097151, the largest length, which a frame also accepts.
  auto fits = r.Encode();
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->size(), 2097151u);
  message::Message m{5, kRequestTag, static_cast<int32_t>(fits->size()), *fits, {}};
  BufferWriter frame;
  EXPECT_FALSE(m.Write(frame).err);
}

TEST_F(Records, TextForms) {
  Request r = Full4();
  const std::string file0 =
      "  File.Type: 1\n  File.Version: 10\n  File.Header: aa\n  File.Body: bbcc\n  File.CryptoParamSet: 2\n"
      "  File.Tag: 0001\n";
  const std::string file1 =
      "  File.Type: 3\n  File.Version: 0\n  File.Header: \n  File.Body: \n  File.CryptoParamSet: 0\n  "
      "File.Tag: \n";
  // One Record.Field line per field; files follow under File[i]: with a fixed two-space indent,
  // and verbs other than v, s and q print nothing.
  const std::string text =
      "Request.TerminalID: AB012345678901\nRequest.LocalTime: 2023-07-05 09:08:07\n"
      "SenderInfo.Name: kassa\nSenderInfo.SN: 42\nSenderInfo.Version: 1.0\n"
      "File[0]:\n" +
      file0 + "File[1]:\n" + file1;
  EXPECT_EQ(fmt::Sprintf("%v", r), text);
  EXPECT_EQ(fmt::Sprintf("%s", r), text);
  EXPECT_EQ(fmt::Sprintf("%q", r), fmt::Quote(text));
  EXPECT_EQ(fmt::Sprintf("%x%d", r, r), "");
  // A width indents the request's lines, but sender info gets it only on its first line and file
  // lines keep two spaces.
  const std::string indented = fmt::Sprintf("%3v", r);
  EXPECT_EQ(indented.rfind("   Request.TerminalID: AB012345678901\n   Request.LocalTime: 2023", 0), 0u);
  EXPECT_NE(indented.find("\n   SenderInfo.Name: kassa\nSenderInfo.SN: 42\n"), std::string::npos)
      << "only the sender info's first line carries the request's indent";
  EXPECT_NE(indented.find("   File[1]:\n  File.Type: 3\n"), std::string::npos);

  Request empty;
  // An absent terminal id prints <nil>, an unset local time prints nothing, and an absent sender
  // info prints <nil> with no newline.
  EXPECT_EQ(fmt::Sprintf("%1v", empty), " Request.TerminalID: <nil>\n Request.LocalTime: \n <nil>");

  Response reply;
  reply.AckFiles = {AckFile{}};
  // Without status info the text starts with <nil>, straight into the ack lines.
  EXPECT_EQ(fmt::Sprintf("%v", reply),
            "<nil>AckFile[0]:\n  AckFile.Status: 0\n  AckFile.Header: \n  AckFile.Body: \n  AckFile.Tag: \n");
  reply.StatusInfo = StatusInfo{{}, 1, 2, "n"};
  EXPECT_EQ(
      fmt::Sprintf("%v", reply)
          .rfind("StatusInfo.StatusCode: 1\nStatusInfo.ReasonCode: 2\nStatusInfo.Notice: n\nAckFile[0]:", 0),
      0u);
}

TEST(RequestTagNames, KnownLeaves) {
  const auto& names = RequestTagNames();
  // The 11 leaves are terminal id, local time, three sender info fields and six file fields, keyed
  // by dotted hex tag paths; tag 05 has no name.
  EXPECT_EQ(names.size(), 11u);
  EXPECT_EQ(names.at("8a.8f.0e"), "Request.File.CryptoParamSet");
  EXPECT_EQ(names.count("8a.05"), 0u);
}

// The request is written as a version 5 frame and read back from the same bytes, so the terminal
// id built from its string form must survive both framing and TLV decoding.
TEST(Exchange, RequestInsideAFrame) {
  Request r;
  r.TerminalID = NewTerminalIDFromString("AB012345678901").value();
  message::Message m;
  m.Version = 5;
  m.TlvTag = kRequestTag;
  m.TlvBody = r.Encode().value();
  BufferWriter out;
  ASSERT_FALSE(m.Write(out).err);
  BytesReader in(out.Bytes());
  message::Message got;
  got.Version = 5;
  ASSERT_FALSE(got.Read(in, 0, false).err);
  Request back;
  ASSERT_FALSE(back.Decode(tlv::Decode(got.TlvBody).tvs));
  EXPECT_TRUE(back.TerminalID->Equals(r.TerminalID));
}

}  // namespace
}  // namespace varkoll::codec::message::message5
