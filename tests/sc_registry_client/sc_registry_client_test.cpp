#include "sc_registry_client/sc_registry_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "hex/hex.h"

namespace varkoll::sc_registry_client {
namespace {

bytes::Bytes Hex(std::string_view s) { return hex::Decode(s).value(); }

// Golden streams from Go's encoder: the registry's requests and our answers.
constexpr std::string_view kRequestDesc =
    "2dff810301010b436172645265717565737401ff8200010201034154520102000107436f6d6d616e64010a000000";
constexpr std::string_view kRequestATR = "05ff82010100";
constexpr std::string_view kRequestSelect = "09ff82020400a4040000";
constexpr std::string_view kResponseDesc =
    "38ff830301010c43617264526573706f6e736501ff840001020108526573706f6e7365010a00010c4572726f724d657373616765"
    "010c000000";
constexpr std::string_view kResponse9000 = "07ff840102900000";
constexpr std::string_view kResponseErrorX = "06ff8402017800";

class FakeCard : public smartcard::Card {
 public:
  smartcard::ATR ATR() override { return atr; }
  errors::Error Disconnect() override { return nullptr; }
  tl::expected<bytes::Bytes, errors::Error> Transmit(bytes::View command) override {
    sent.emplace_back(command.begin(), command.end());
    auto it = answers.find(hex::Encode(command));
    if (it == answers.end()) return tl::unexpected(errors::Errorf("x"));
    return Hex(it->second);
  }
  tl::expected<smartcard::ResponseAPDU, errors::Error> TransmitAPDU(const smartcard::CommandAPDU&) override {
    ADD_FAILURE() << "the registry's commands go out raw";
    return tl::unexpected(errors::Errorf("unexpected"));
  }
  smartcard::ATR atr{Hex("3b8f80")};
  std::map<std::string, std::string> answers{{"00a40400", "9000"}, {"00b00000", "6a82"}};
  std::vector<bytes::Bytes> sent;
};

// One end of a socket pair as the client's connection.
class SocketConn : public gob::ReadWriter {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  tl::expected<size_t, errors::Error> Read(std::span<uint8_t> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n == 0) return tl::unexpected(errors::ErrEOF);
    if (n < 0) return tl::unexpected(errors::FromErrno(errno, "read"));
    return size_t(n);
  }
  errors::Error Write(bytes::View data) override {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n != ssize_t(data.size())) return errors::FromErrno(errno, "write");
    return nullptr;
  }

 private:
  int fd_;
};

// The registry's side: sends its whole script, then ends the stream, and collects what the
// client wrote.
struct Exchange {
  errors::Error served;
  bytes::Bytes written;
};

Exchange ServeScript(FakeCard& card, const bytes::Bytes& requests, bool hangUpFirst = false) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  if (hangUpFirst) {
    ::write(fds[1], requests.data(), requests.size());
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::thread registry;
  Exchange ex;
  if (!hangUpFirst) {
    registry = std::thread([&] {
      ::write(fds[1], requests.data(), requests.size());
      ::shutdown(fds[1], SHUT_WR);
      uint8_t buf[4096];
      for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;)
        ex.written.insert(ex.written.end(), buf, buf + n);
    });
  }
  SocketConn conn(fds[0]);
  ex.served = NewSmartcardRegistryClient(card, conn)->Serve();
  ::shutdown(fds[0], SHUT_WR);
  if (registry.joinable()) registry.join();
  ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
  return ex;
}

bytes::Bytes Requests(std::vector<CardRequest> reqs) {
  struct Buf : gob::Writer {
    bytes::Bytes out;
    errors::Error Write(bytes::View d) override {
      out.insert(out.end(), d.begin(), d.end());
      return nullptr;
    }
  } buf;
  gob::Encoder enc(buf);
  for (auto& r : reqs) EXPECT_FALSE(enc.Encode(kCardRequestType, {r.ATR, r.Command}));
  return buf.out;
}

TEST(Serve, AnswersEachRequestInOrderLikeAGoPeer) {
  FakeCard card;
  // A Go registry's ATR and SELECT requests, then a command the card cannot send.
  bytes::Bytes script = Hex(std::string(kRequestDesc) + std::string(kRequestATR) +
                            std::string(kRequestSelect) + "09ff820204" + "00b10000" + "00");
  Exchange ex = ServeScript(card, script);
  EXPECT_FALSE(ex.served) << ex.served.Text();
  EXPECT_EQ(hex::Encode(ex.written), std::string(kResponseDesc) + "08ff8401033b8f8000" +
                                         std::string(kResponse9000) + std::string(kResponseErrorX));
  EXPECT_EQ(card.sent, (std::vector<bytes::Bytes>{Hex("00a40400"), Hex("00b10000")}));
}

TEST(Serve, PassesCommandsAndAnswersRaw) {
  FakeCard card;
  card.atr = {};
  Exchange ex = ServeScript(card, Requests({{false, Hex("00b00000")}, {true, {}}, {false, {}}}));
  ASSERT_FALSE(ex.served);
  EXPECT_EQ(card.sent, (std::vector<bytes::Bytes>{Hex("00b00000"), bytes::Bytes{}}));
  struct Mem : gob::Reader {
    bytes::Bytes in;
    size_t pos = 0;
    tl::expected<size_t, errors::Error> Read(std::span<uint8_t> b) override {
      if (pos == in.size()) return tl::unexpected(errors::ErrEOF);
      size_t n = std::min(b.size(), in.size() - pos);
      std::copy_n(in.begin() + long(pos), n, b.begin());
      pos += n;
      return n;
    }
  } mem;
  mem.in = ex.written;
  gob::Decoder dec(mem);
  std::vector<gob::Record> want = {
      {Hex("6a82"), std::string()},        // an error status is the card's answer, not a failure
      {bytes::Bytes{}, std::string()},     // no ATR: empty, and no error
      {bytes::Bytes{}, std::string("x")},  // an empty command is the card's to refuse
  };
  for (auto& w : want) {
    auto r = dec.Decode(kCardResponseType);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, w);
  }
  EXPECT_EQ(dec.Decode(kCardResponseType).error(), errors::ErrEOF);
}

TEST(Serve, EndOfStream) {
  FakeCard card;
  Exchange none = ServeScript(card, {});
  EXPECT_FALSE(none.served) << "a registry that ends at once is no failure";
  EXPECT_TRUE(none.written.empty()) << "nothing is written without a request";

  bytes::Bytes cut = Hex(std::string(kRequestDesc) + std::string(kRequestSelect).substr(0, 8));
  Exchange partial = ServeScript(card, cut);
  EXPECT_EQ(partial.served, errors::ErrUnexpectedEOF);
  EXPECT_TRUE(card.sent.empty());
}

TEST(Serve, FailuresOfTheStream) {
  FakeCard card;
  Exchange bad = ServeScript(card, Hex("05ff82010100"));
  EXPECT_TRUE(errors::Is(bad.served, gob::ErrTypeMismatch)) << bad.served.Text();

  // The registry hangs up before the answer can be written.
  Exchange gone = ServeScript(card, Hex(std::string(kRequestDesc) + std::string(kRequestATR)), true);
  ASSERT_TRUE(gone.served);
  EXPECT_EQ(gone.served.Text(), "write: broken pipe");
}

}  // namespace
}  // namespace varkoll::sc_registry_client
