// The reading and checking of one request over real TCP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "codec/tlv/tlv.h"
#include "test_receipt_server/server_fixture.h"

namespace varkoll::test_receipt_server::testing {
namespace {

using ::testing::HasSubstr;
constexpr const char* kTID = "UZ000000001234";

bytes::Bytes Element(uint8_t tag, bytes::View value) { return codec::tlv::Encode(tag, value).value(); }

// 8A's value: terminal id and local time, then extra elements.
bytes::Bytes Minimal(bytes::View extra = {}) {
  return bytes::Concat(RequestBody(NewRequest(kTID)), extra);
}

bytes::Bytes BadCrc() {
  bytes::Bytes f = Frame(0x8A, Minimal());
  f.back() ^= 0x01;
  return f;
}

// The header of a request frame announcing n body bytes.
bytes::Bytes Announce(int64_t n) {
  bytes::Bytes head = codec::tlv::SizeBytes(n).value();
  head.insert(head.begin(), {0x05, 0x8A});
  return head;
}

struct FrameCase {
  std::string name;
  bytes::Bytes data;
  bool closeSend;
  std::optional<uint8_t> status;  // none: no reply
  std::optional<uint8_t> withErrorSwitch;
};

std::vector<FrameCase> FrameCases() {
  return {
      {"version byte alone", {0x05}, true, 101, 101},
      {"first byte 06", Frame(0x8A, Minimal(), 6), false, 101, 101},
      {"wrong crc", BadCrc(), false, 103, 103},
      {"body announced one byte too long", Announce(131073), false, 102, 102},
      {"reply tag", Frame(0x8B, Minimal()), false, 100, 101},
      {"empty request element", Frame(0x8A, {}), false, 100, 101},
      {"empty sender info", Frame(0x8A, Minimal(Element(0x81, {}))), false, 100, 101},
      {"empty file", Frame(0x8A, Minimal(Element(0x8F, {}))), false, 100, 101},
      {"unknown element 8a.03", Frame(0x8A, Minimal(Element(0x03, bytes::Bytes{1}))), false, 100, 101},
      {"no terminal id and no local time", Frame(0x8A, Element(0x81, Element(0x01, bytes::FromString("n")))), false,
       101, 101},
      {"bad tlv inside", Frame(0x8A, bytes::Bytes{0x01, 0x05, 0x00}), false, 101, 101},
      {"good request", Frame(0x8A, Minimal()), false, 0, 101},
  };
}

TEST_F(ServerTest, FramesGetTheirStatusCodes) {
  Start();
  for (const auto& c : FrameCases()) {
    Reply r = Exchange(port_, c.data, c.closeSend);
    ASSERT_TRUE(r.replied) << c.name;
    EXPECT_EQ(r.Status(), *c.status) << c.name;
    EXPECT_TRUE(r.response.AckFiles.empty()) << c.name;
  }
}

TEST_F(ServerTest, ErrorSwitchOverridesEveryGoodRead) {
  Options o;
  o.replyError = true;
  Start(o);
  for (const auto& c : FrameCases()) {
    Reply r = Exchange(port_, c.data, c.closeSend);
    ASSERT_TRUE(r.replied) << c.name;
    EXPECT_EQ(r.Status(), *c.withErrorSwitch) << c.name;
  }
}

TEST_F(ServerTest, ClosedWithoutAByteGetsNoReply) {
  Start();
  Reply r = Exchange(port_, {}, true);
  EXPECT_FALSE(r.replied);
  EXPECT_TRUE(WaitLog("state read error time"));
  EXPECT_THAT(log_.Messages("error"), ::testing::Contains(HasSubstr("read zero bytes EOF from socket 127.0.0.1:")));
  EXPECT_TRUE(log_.Messages("warning").empty());
}

TEST_F(ServerTest, MissingFieldsAreLoggedOneByOne) {
  Start();
  Reply r = Exchange(port_, Frame(0x8A, Element(0x81, Element(0x01, bytes::FromString("n")))));
  EXPECT_EQ(r.Status(), 101);
  std::vector<std::string> lines;
  for (const auto& m : log_.Messages("error")) {
    if (m.find("failed to validate request from socket") != std::string::npos) lines.push_back(m);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("field terminal id is not found"));
  EXPECT_THAT(lines[1], HasSubstr("field local time is not found"));
}

TEST_F(ServerTest, UnknownPathIsNamed) {
  Start();
  Exchange(port_, Frame(0x8A, Minimal(Element(0x03, bytes::Bytes{1}))));
  EXPECT_THAT(log_.Messages("error"),
              ::testing::Contains(HasSubstr("found unrecognized tlv tag oid 8a.03 in the request from socket")));
}

TEST_F(ServerTest, LargestBodyIsRead) {
  Start();
  // One unknown-type file whose body brings the request to exactly the limit.
  m5::File f;
  f.Type = 7;
  m5::Request r = NewRequest(kTID, {f});
  size_t size = RequestBody(r).size();
  for (int i = 0; i < 4 && size != size_t(kMaxRequestBody); ++i) {
    r.Files[0].Body.resize(r.Files[0].Body.size() + (size_t(kMaxRequestBody) - size));
    size = RequestBody(r).size();
  }
  ASSERT_EQ(size, size_t(kMaxRequestBody));
  Reply reply = Send(r);
  ASSERT_TRUE(reply.replied);
  EXPECT_EQ(reply.Status(), 0);
  ASSERT_EQ(reply.response.AckFiles.size(), 1u);
  EXPECT_EQ(reply.response.AckFiles[0].Status, m5::kAckUnknownType);
}

TEST_F(ServerTest, SilenceEndsAtTheWindowWithoutReply) {
  Options o;
  o.idle = std::chrono::seconds(1);
  Start(o);
  auto start = std::chrono::steady_clock::now();
  Reply r = Exchange(port_, {}, false);
  EXPECT_FALSE(r.replied);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(WaitLog("state deadline"));
  EXPECT_TRUE(log_.Messages("warning").empty());
}

TEST_F(ServerTest, TricklingPeerEndsAtTheWindow) {
  Options o;
  o.idle = std::chrono::seconds(1);
  Start(o);
  auto fd = netio::Dial("127.0.0.1:" + std::to_string(port_), std::chrono::seconds(5));
  ASSERT_TRUE(fd.has_value());
  netio::SocketWriter w(fd->Get(), netio::After(std::chrono::seconds(10)));
  bytes::Bytes frame = Frame(0x8A, Minimal());
  // a byte every 300 ms keeps the sliding deadline alive but not the window
  for (size_t i = 0; i < 5 && i < frame.size(); ++i) {
    if (w.Write(bytes::View(frame).subspan(i, 1)).err) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_FALSE(ReadReply(fd->Get()).replied);
  EXPECT_TRUE(WaitLog("state deadline"));
}

TEST(LastErrorMessage, TextAfterTheLastColon) {
  EXPECT_EQ(getLastErrorMessage(nullptr), "");
  EXPECT_EQ(getLastErrorMessage(errors::New("EOF")), "EOF");
  EXPECT_EQ(getLastErrorMessage(errors::New("read tcp: EOF")), " EOF");
  EXPECT_EQ(getLastErrorMessage(errors::New("a:b:c")), "c");
}

TEST(NewServer, ArgumentsInOrder) {
  using namespace std::chrono_literals;
  auto store = std::make_shared<MockStorage>(0, bytes::Bytes(64), bytes::Bytes(64));
  auto keys = std::make_shared<MockKeyService>();
  auto sender = std::make_shared<MockSender>();
  auto stats = std::make_shared<MockStatService>("/nonexistent-errors");
  struct Case {
    std::string addr;
    std::chrono::nanoseconds idle;
    bool key, send, store, stat;
    std::string dir, text;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0s, false, false, false, false, "", "invalid addr"},
           {"a:1", 999ms, false, false, false, false, "", "invalid idle timeout 999ms, it should be higher 1s"},
           {"a:1", 1s, false, false, false, false, "", "invalid key service instance"},
           {"a:1", 1s, true, false, false, false, "", "invalid senderSrv service instance"},
           {"a:1", 1s, true, true, false, false, "", "invalid tmp dir"},
           {"a:1", 1s, true, true, false, false, "d", "invalid storage service instance"},
           {"a:1", 1s, true, true, true, false, "d", "invalid stat service instance"},
           {"a:1", 1s, true, true, true, true, "d", ""},
       }) {
    auto s = NewServer(c.addr, c.idle, 16 << 20, c.store ? store : nullptr, c.key ? keys : nullptr,
                       c.send ? sender : nullptr, c.dir, c.stat ? stats : nullptr, {}, false, false, false);
    if (c.text.empty()) {
      EXPECT_TRUE(s.has_value());
    } else {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error().Text(), c.text);
    }
  }
}

}  // namespace
}  // namespace varkoll::test_receipt_server::testing
