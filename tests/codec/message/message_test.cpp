/*
 * Tests Message framing. Write emits a version byte, the tag, a variable-length size, the body and
 * a CRC32, and fills TlvSize and Crc32. Read parses a frame back, given a body size limit and a
 * flag for a version byte that was already consumed. The cases cover golden hex frames, a
 * 200000-byte round trip, each read failure with its exact error text and consumed byte count,
 * short writes and the text forms. They also read over a socket pair, fed in small pieces by a
 * background thread so that reads come back short.
 */
#include "codec/message/message.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "hex/hex.h"
#include "fileio/fileio.h"
#include "netio/netio.h"

namespace varkoll::codec::message {
namespace {

bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }
// %+v prints the error followed by its wrapped causes, one indented line each, as the expected
// strings below show.
std::string Full(const errors::Error& e) { return fmt::Sprintf("%+v", e); }

Message Msg(uint8_t version, uint8_t tag = 0, bytes::Bytes body = {}) {
  Message m;
  m.Version = version;
  m.TlvTag = tag;
  m.TlvBody = std::move(body);
  return m;
}

// Encodes a message and returns the bytes. A write error is recorded as a non-fatal test failure.
bytes::Bytes Frame(uint8_t version, uint8_t tag, bytes::Bytes body) {
  Message m = Msg(version, tag, std::move(body));
  BufferWriter out;
  EXPECT_FALSE(m.Write(out).err);
  return out.Take();
}

TEST(Message, GoldenFrames) {
  struct Case {
    std::string body, frame;
  };
  // Each frame is the version byte, tag 0x8a, a one-byte size, the body and four CRC bytes. The
  // test checks that Crc32 matches the last eight hex digits.
  const Case cases[] = {
      {"", "058a001a699cb1"},
      {"010141", "058a03010141b6d93cfe"},
  };
  for (const auto& c : cases) {
    Message m = Msg(5, 0x8a, H(c.body));
    BufferWriter out;
    IOResult res = m.Write(out);
    ASSERT_FALSE(res.err);
    EXPECT_EQ(hex::Encode(out.Bytes()), c.frame);
    EXPECT_EQ(res.n, out.Bytes().size());
    EXPECT_EQ(hex::Encode(m.Crc32), c.frame.substr(c.frame.size() - 8));

    Message in = Msg(5);
    auto wire = H(c.frame);
    BytesReader r(wire);
    // A max of 0 means no body size limit, as the loop at the end of ReadFailures shows for both 0
    // and -1.
    res = in.Read(r, 0, false);
    ASSERT_FALSE(res.err) << Full(res.err);
    EXPECT_EQ(res.n, wire.size());
    EXPECT_EQ(in.TlvTag, 0x8a);
    // TlvSize counts body bytes, for example "010141" gives 3.
    EXPECT_EQ(in.TlvSize, static_cast<int32_t>(c.body.size() / 2));
    EXPECT_EQ(hex::Encode(in.TlvBody), c.body);
    EXPECT_EQ(in.Crc32, m.Crc32);
  }
}

TEST(Message, RoundTripOfLargeBody) {
  bytes::Bytes body(200000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  auto wire = Frame(5, 0x8b, body);
  Message in = Msg(5);
  BytesReader r(wire);
  ASSERT_FALSE(in.Read(r, -1, false).err);
  EXPECT_EQ(in.TlvBody, body);
  EXPECT_EQ(in.TlvTag, 0x8b);
}

TEST(Message, ReadFailures) {
  const auto good = H("058a03010141b6d93cfe");
  auto bad_crc = good;
  // Flipping the low bit gives a received b6d93cff against a calculated b6d93cfe, as the bad crc
  // case expects.
  bad_crc.back() ^= 0x01;
  // The body is 131073 bytes, one more than the 131072 limit of the too big case.
  auto big = Frame(5, 0x8a, bytes::Bytes(131073));
  struct Case {
    std::string name;
    bytes::Bytes wire;
    int64_t max;
    errors::Error cause;
    std::string full;
    // count is the number of bytes Read consumed before it failed, including any part of a field
    // it read.
    size_t count;
  };
  // The counts show the size field's width. The too big case stops at 5 bytes: version, tag and
  // three size bytes for 131073. The short cases count every byte present, for example 8 for a CRC
  // cut after two bytes.
  const Case cases[] = {
      {"empty stream", {}, 0, errors::ErrEOF, "EOF", 0},
      {"other version", H("048a001a699cb1"), 0, ErrUnsupportedVersion,
       "got message version 4, expected 5\n  unsupported version\n", 1},
      {"ends after version", H("05"), 0, errors::ErrUnexpectedEOF,
       "failed to read tlv struct header\n  unexpected EOF\n", 1},
      {"bad length field",
       H("058a80808001"),
       0,
       {},
       "failed to read tlv struct header\n  illegal size value length 4 at offset 0\n",
       5},
      {"too big", big, 131072, ErrTooBigTlvDataSize,
       "tlv size is 131073 bytes, 131072 bytes or less expected\n  too big tlv data size\n", 5},
      {"short body", H("058a030101"), 0, errors::ErrUnexpectedEOF,
       "failed to read tlv struct body\n  unexpected EOF\n", 5},
      {"no crc", H("058a03010141"), 0, errors::ErrUnexpectedEOF, "failed to read crc32\n  unexpected EOF\n",
       6},
      {"short crc", H("058a03010141b6d9"), 0, errors::ErrUnexpectedEOF,
       "failed to read crc32\n  unexpected EOF\n", 8},
      {"bad crc", bad_crc, 0, ErrBadMessageCrc32,
       "got crc32 b6d93cff, but b6d93cfe calculated\n  bad message crc32\n", 10},
  };
  for (const auto& c : cases) {
    Message m = Msg(5);
    BytesReader r(c.wire);
    IOResult res = m.Read(r, c.max, false);
    ASSERT_TRUE(res.err) << c.name;
    // An empty cause, as in bad length field, skips the Is check, so only the text and the count
    // are compared.
    if (c.cause) {
      EXPECT_TRUE(errors::Is(res.err, c.cause)) << c.name;
    }
    EXPECT_EQ(Full(res.err), c.full) << c.name;
    EXPECT_EQ(res.n, c.count) << c.name;
  }
  // Both 0 and -1 disable the limit, so the same 131073-byte body reads without error.
  for (int64_t no_limit : {0, -1}) {
    Message m = Msg(5);
    BytesReader r(big);
    EXPECT_FALSE(m.Read(r, no_limit, false).err) << no_limit;
  }
}

TEST(Message, VersionAlreadyRead) {
  // The frame starts without its version byte. Passing true tells Read that the byte was already
  // consumed, yet n still counts it: 9 bytes read plus 1 gives 10.
  auto wire = H("8a03010141b6d93cfe");
  Message m = Msg(5);
  BytesReader r(wire);
  IOResult res = m.Read(r, 0, true);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.n, 10u) << "the version byte counts";
  EXPECT_EQ(hex::Encode(m.Crc32), "b6d93cfe");
}

TEST(Message, WriteFailures) {
  // A 2097152-byte body cannot be encoded as a size, so Write fails before any byte reaches the
  // writer.
  Message big = Msg(5, 0x8a, bytes::Bytes(2097152));
  BufferWriter out;
  IOResult res = big.Write(out);
  EXPECT_EQ(res.err.Text(), "illegal size value 2097152");
  EXPECT_TRUE(out.Bytes().empty()) << "nothing written";

  // A sink that takes 3 bytes and then fails.
  struct Short final : Writer {
    size_t room = 3;
    IOResult Write(bytes::View p) override {
      size_t n = std::min(room, p.size());
      room -= n;
      return {n, n < p.size() ? errors::FromErrno(EPIPE, "write") : errors::Error()};
    }
  } sink;
  Message m = Msg(5, 0x8a, H("010141"));
  res = m.Write(sink);
  // n is the 3 bytes the sink accepted, and the sink's error comes back unwrapped.
  EXPECT_EQ(res.n, 3u);
  EXPECT_EQ(res.err.Text(), "write: broken pipe");
}

TEST(Message, TextForms) {
  Message m = Msg(5, 0x8a, H("010141"));
  // Before Write, TlvSize and Crc32 are still zero. Write fills them in. %2s indents by two
  // spaces, %+v adds TlvBody, and the verbs %d, %x and %q print nothing.
  EXPECT_EQ(fmt::Sprintf("%v", m), "Message {Version: 5, TlvTag: 8a, TlvSize: 0, Crc32: 00000000}");
  BufferWriter out;
  m.Write(out);
  EXPECT_EQ(fmt::Sprintf("%2s", m), "  Message {Version: 5, TlvTag: 8a, TlvSize: 3, Crc32: b6d93cfe}");
  EXPECT_EQ(fmt::Sprintf("%+v", m),
            "Message {Version: 5, TlvTag: 8a, TlvSize: 3, TlvBody: 010141, Crc32: b6d93cfe}");
  EXPECT_EQ(fmt::Sprintf("%d%x%q", m, m, m), "");
}

// Frames over a real socket pair, fed in pieces so that reads come back short.
class SocketFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // socketpair gives two connected stream ends. in_ is read by the test and out_ is written by
    // the feeder thread.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    in_.Reset(fds[0]);
    out_.Reset(fds[1]);
  }
  void TearDown() override {
    // A joinable std::thread must be joined before it is destroyed, otherwise std::terminate is
    // called.
    if (feeder_.joinable()) feeder_.join();
  }
  // Writes wire in pieces of `piece` bytes, then closes the sending side.
  void Feed(bytes::Bytes wire, size_t piece) {
    // wire is moved into the thread. The 1 ms pause between pieces makes the reader see frames
    // arrive in parts.
    feeder_ = std::thread([this, wire = std::move(wire), piece] {
      netio::SocketWriter w(out_.Get());
      for (size_t i = 0; i < wire.size(); i += piece) {
        w.Write(bytes::View(wire).subspan(i, std::min(piece, wire.size() - i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Closing the sending side gives the reader EOF after the last piece, so a cut frame ends in
      // an error instead of blocking.
      shutdown(out_.Get(), SHUT_WR);
    });
  }
  IOResult ReadOne(Message& m, int64_t max) {
    netio::SocketReader r(in_.Get());
    return m.Read(r, max, false);
  }

  fileio::Fd in_, out_;
  std::thread feeder_;
};

TEST_F(SocketFrames, PartialReads) {
  bytes::Bytes body(500, 0x5a);
  Feed(Frame(5, 0x8b, body), 7);
  Message m = Msg(5);
  IOResult res = ReadOne(m, 0);
  ASSERT_FALSE(res.err) << Full(res.err);
  EXPECT_EQ(m.TlvBody, body);
  // 1 version byte, 1 tag byte, 2 size bytes for 500, the 500-byte body and 4 CRC bytes give 508.
  EXPECT_EQ(res.n, 1 + 1 + 2 + body.size() + 4);
}

TEST_F(SocketFrames, WrongCrc) {
  auto wire = Frame(5, 0x8a, H("010141"));
  // Byte 3 is the first body byte (after version, tag and one size byte), so the body no longer
  // matches its CRC.
  wire[3] ^= 0xff;
  Feed(wire, 2);
  Message m = Msg(5);
  EXPECT_TRUE(errors::Is(ReadOne(m, 0).err, ErrBadMessageCrc32));
}

TEST_F(SocketFrames, WrongVersion) {
  Feed(Frame(6, 0x8a, {}), 1);
  Message m = Msg(5);
  IOResult res = ReadOne(m, 0);
  EXPECT_TRUE(errors::Is(res.err, ErrUnsupportedVersion));
  // Only the version byte is consumed before the mismatch is reported.
  EXPECT_EQ(res.n, 1u);
}

TEST_F(SocketFrames, TooLong) {
  Feed(Frame(5, 0x8a, bytes::Bytes(300)), 3);
  Message m = Msg(5);
  IOResult res = ReadOne(m, 256);
  EXPECT_TRUE(errors::Is(res.err, ErrTooBigTlvDataSize));
  // The 4 bytes are the version, the tag and two size bytes. The 300-byte body over the 256 limit
  // stays unread.
  EXPECT_EQ(res.n, 4u) << "the body is not read";
}

TEST_F(SocketFrames, PeerClosesEarly) {
  // Nothing is sent before the shutdown, so Read sees a plain EOF with zero bytes, not an
  // unexpected EOF.
  Feed({}, 1);
  Message m = Msg(5);
  IOResult res = ReadOne(m, 0);
  EXPECT_EQ(res.err, errors::ErrEOF);
  EXPECT_EQ(res.err.Text(), "EOF");
  EXPECT_EQ(res.n, 0u);
}

TEST_F(SocketFrames, CutInsideTheBody) {
  auto wire = Frame(5, 0x8a, bytes::Bytes(100, 1));
  wire.resize(50);
  Feed(wire, 9);
  Message m = Msg(5);
  IOResult res = ReadOne(m, 0);
  EXPECT_EQ(Full(res.err), "failed to read tlv struct body\n  unexpected EOF\n");
  EXPECT_EQ(res.n, 50u);
}

}  // namespace
}  // namespace varkoll::codec::message
