// Many connections at once: their replies stay their own, the connection cap holds further
// peers in the backlog, and connections that run out of time never write into others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include "fileio/fileio.h"
#include "support/local_time.h"
#include "test_receipt_server/drive.h"
#include "test_receipt_server/server_fixture.h"

namespace varkoll::test_receipt_server::testing {
namespace {

// Each file carries the same encoded sale receipt and differs only by its tag, which the
// acknowledgement must echo.
m5::File Tagged(const std::string& tag) {
  m5::File f;
  f.Type = 4;
  f.Version = 10;
  f.Body = r10::EncodeReceipt(SaleReceipt(testsupport::LocalTime(2026, 3, 4, 9, 5, 7))).value().tlv;
  f.Tag = bytes::FromString(tag);
  return f;
}

using Concurrency = ServerTest;

TEST_F(Concurrency, EachClientGetsItsOwnAcknowledgements) {
  Start();
  std::vector<std::thread> clients;
  // Each thread writes only its own slot, so the vectors need no lock.
  std::vector<std::vector<std::string>> got(8);
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < 3; ++round) {
        std::vector<m5::File> files;
        for (int i = 0; i < 4; ++i) files.push_back(Tagged(fmt::Sprintf("c%v-r%v-f%v", c, round, i)));
        // Each client uses its own terminal id and sends three rounds of four files; all its
        // acknowledgements must come back in order with status 0, otherwise a "!" is appended and
        // the comparison fails.
        Reply r = Send(NewRequest(fmt::Sprintf("UZ%012d", c + 1), files));
        for (const auto& a : r.response.AckFiles) {
          got[c].push_back(Text(a.Tag) + (a.Status == 0 ? "" : "!"));
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < 8; ++c) {
    std::vector<std::string> want;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 4; ++i) want.push_back(fmt::Sprintf("c%v-r%v-f%v", c, round, i));
    }
    EXPECT_EQ(got[c], want) << c;
  }
}

TEST_F(Concurrency, PeersBeyondTheCapWaitForAFreeSlot) {
  Options o;
  o.maxConnections = 2;
  Start(o);
  auto a = netio::Dial("127.0.0.1:" + std::to_string(port_), std::chrono::seconds(5));
  auto b = netio::Dial("127.0.0.1:" + std::to_string(port_), std::chrono::seconds(5));
  ASSERT_TRUE(a && b);
  auto accepted = [&] {
    size_t n = 0;
    for (const auto& m : log_.Messages("debug")) n += m.rfind("accepted connection from socket", 0) == 0;
    return n;
  };
  // Waits until the server has accepted both connections, so the cap of two is reached before the
  // third peer dials.
  ASSERT_TRUE(WaitLog("accepted connection from socket"));
  while (accepted() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::atomic<bool> answered{false};
  std::thread third([&] {
    Reply r = Send(NewRequest("UZ000000000001", {Tagged("t")}));
    // The third peer's send blocks until a slot frees; the flag records whether it got a
    // successful reply.
    answered = r.replied && r.Status() == 0;
  });
  // the third peer connects into the backlog but is not taken while both slots are busy
  EXPECT_FALSE(WaitLogFor("request from socket", std::chrono::milliseconds(300)));
  EXPECT_EQ(accepted(), 2u);
  ::shutdown(a->Get(), SHUT_WR);  // the first peer ends without a byte
  third.join();
  EXPECT_TRUE(answered);
  std::string text = log_.Text();
  size_t closed = text.find("closing connection with socket " + netio::LocalAddress(a->Get()));
  size_t served = text.find("request from socket");
  ASSERT_NE(closed, std::string::npos);
  ASSERT_NE(served, std::string::npos);
  // The log must show the first connection closed before the third peer's request was served.
  EXPECT_LT(closed, served);
}

TEST_F(Concurrency, TimedOutConnectionsNeverWriteIntoOthers) {
  Options o;
  // One second of idleness ends a connection, so the silent peers time out while normal ones are
  // being served.
  o.idle = std::chrono::seconds(1);
  Start(o);
  for (int round = 0; round < 2; ++round) {
    std::vector<fileio::Fd> silent;
    for (int i = 0; i < 6; ++i) {
      auto fd = netio::Dial("127.0.0.1:" + std::to_string(port_), std::chrono::seconds(5));
      ASSERT_TRUE(fd.has_value());
      // half of them send a partial frame, the others nothing
      if (i % 2) {
        // Three bytes start a frame but do not complete it, so the server waits inside the read
        // until the window ends.
        bytes::Bytes part = {0x05, 0x8A, 0x10};
        netio::SocketWriter(fd->Get(), netio::After(std::chrono::seconds(5))).Write(part);
      }
      silent.push_back(std::move(*fd));
    }
    std::atomic<int> ended{0};
    std::vector<std::thread> watchers;
    for (auto& fd : silent) {
      watchers.emplace_back([&, f = fd.Get()] {
        // Each silent peer must see its connection end without any reply.
        Reply r = ReadReply(f);
        EXPECT_FALSE(r.replied);
        ++ended;
      });
    }
    // normal exchanges go on while the silent ones reach their window's end
    int exchanges = 0;
    // Exchanges continue until every silent peer has ended and at least ten have run, so some
    // overlap the timeouts; each acknowledgement must carry its own request's tag.
    while (ended.load() < int(silent.size()) || exchanges < 10) {
      Reply r = Send(NewRequest("UZ000000000001", {Tagged(fmt::Sprintf("n%v", exchanges))}));
      ASSERT_TRUE(r.replied);
      ASSERT_EQ(r.Status(), 0);
      ASSERT_EQ(r.response.AckFiles.size(), 1u);
      EXPECT_EQ(Text(r.response.AckFiles[0].Tag), fmt::Sprintf("n%v", exchanges));
      ++exchanges;
    }
    for (auto& t : watchers) t.join();
  }
}

}  // namespace
}  // namespace varkoll::test_receipt_server::testing
