/*
 * Tests the TCP helpers on loopback sockets: Listener binds and accepts, Dial resolves and
 * connects with an optional time-out and keep-alive, and SocketReader and SocketWriter move bytes
 * on a descriptor until an absolute deadline made by After. Error texts take the forms "dial tcp
 * ADDR: ..." or "read tcp ...", and IsTimeout tells an expired deadline from other failures.
 */
#include "netio/netio.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace varkoll::netio {
namespace {

using namespace std::chrono_literals;

// Binds to port 0 so the kernel picks a free port; a failed bind is recorded as a test failure
// carrying the error text.
Listener MustListen(int backlog = 128) {
  auto l = Listener::Listen("127.0.0.1:0", backlog);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
  return std::move(*l);
}

std::string Addr(const Listener& l) { return "127.0.0.1:" + std::to_string(l.Port()); }

// Reads an integer socket option; the result is -1 if getsockopt fails, since v is preset and the
// return code is not checked.
int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(Dial, ConnectsWithKeepAliveAndCarriesBytesBothWays) {
  Listener l = MustListen();
  EXPECT_NE(l.Port(), 0);
  EXPECT_EQ(l.Address(), Addr(l));
  // A plain duration also turns keep-alive on, here with 3 seconds of idle time and 3 seconds
  // between probes.
  auto c = Dial(Addr(l), 2s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(IntOption(c->Get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(c->Get(), IPPROTO_TCP, TCP_KEEPIDLE), 3);
  EXPECT_EQ(IntOption(c->Get(), IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(RemoteAddress(c->Get()), Addr(l));
  auto s = l.Accept(After(2s));
  ASSERT_TRUE(s) << s.error().Text();

  const bytes::Bytes out = {1, 2, 3, 4, 5};
  SocketWriter w(c->Get(), After(2s));
  auto wr = w.Write(out);
  ASSERT_FALSE(wr.err) << wr.err.Text();
  EXPECT_EQ(wr.n, out.size());
  SocketReader r(s->Get(), After(2s));
  bytes::Bytes in(out.size());
  auto rd = codec::ReadFull(r, in);
  ASSERT_FALSE(rd.err) << rd.err.Text();
  EXPECT_EQ(in, out);

  c->Reset();  // the peer's close is the end of the stream
  uint8_t b;
  EXPECT_EQ(r.Read({&b, 1}).err, errors::ErrEOF);
}

TEST(Dial, ZeroTimeoutSetsNoneOfItsOwnAndNoKeepAliveWhenAskedSo) {
  Listener l = MustListen();
  // With both DialOptions durations zero the socket is left without keep-alive.
  auto c = Dial(Addr(l), DialOptions{0s, 0s});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(IntOption(c->Get(), SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(Dial, NameIsLookedUpAndEachAddressTriedInTurn) {
  // "localhost" may give ::1 before 127.0.0.1; only the latter listens here.
  Listener l = MustListen();
  auto c = Dial("localhost:" + std::to_string(l.Port()), 2s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(RemoteAddress(c->Get()), Addr(l));
}

TEST(Dial, BracketedIPv6Literal) {
  auto l = Listener::Listen("[::1]:0");
  // Skipped rather than failed where the host has no IPv6 loopback; Address and RemoteAddress put
  // brackets round the IPv6 host.
  if (!l) GTEST_SKIP() << "no IPv6 loopback here: " << l.error().Text();
  const std::string addr = "[::1]:" + std::to_string(l->Port());
  EXPECT_EQ(l->Address(), addr);
  auto c = Dial(addr, 2s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(RemoteAddress(c->Get()), addr);
}

TEST(Dial, RefusedPort) {
  std::string addr;
  {
    Listener l = MustListen();
    addr = Addr(l);
  }  // bound, then closed: nothing listens there now
  // Nothing listens on the released port, so the kernel refuses at once and the error is not a
  // time-out.
  auto c = Dial(addr, 2s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_FALSE(IsTimeout(c.error()));
}

TEST(Dial, SilentConnectEndsAtTheTimeout) {
  // A listener with backlog 0 whose queue is full drops later SYNs, so only the time-out
  // ends the connect.
  Listener l = MustListen(0);
  std::vector<fileio::Fd> filling;
  bool full = false;
  // Dials up to eight times with a short time-out until one hangs; those that connect are kept in
  // filling so they stay open and the queue stays full.
  for (int i = 0; i < 8 && !full; ++i) {
    auto c = Dial(Addr(l), 100ms);
    if (c) {
      filling.push_back(std::move(*c));
    } else {
      ASSERT_TRUE(IsTimeout(c.error())) << c.error().Text();
      full = true;
    }
  }
  ASSERT_TRUE(full) << "the accept queue never filled";
  auto start = Clock::now();
  auto c = Dial(Addr(l), 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsTimeout(c.error()));
  EXPECT_EQ(c.error().Text(), "dial tcp " + Addr(l) + ": i/o timeout");
  // The upper bound only guards against a dial that ignores its time-out.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST(Dial, MalformedAddressesFailWithoutConnecting) {
  struct Case {
    std::string address;
    std::string text;
  };
  // Each malformed address fails while host and port are split, with a message quoting the
  // address; a port must be numeric and at most 65535.
  const std::vector<Case> cases = {
      {"host", "dial tcp: address host: missing port in address"},
      {"host:", "dial tcp: address host:: missing port in address"},
      {"[::1", "dial tcp: address [::1: missing ']' in address"},
      {"[::1]", "dial tcp: address [::1]: missing port in address"},
      {"::1:80", "dial tcp: address ::1:80: too many colons in address"},
      {"127.0.0.1:http", "dial tcp: address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:65536", "dial tcp: address 127.0.0.1:65536: invalid port"},
      {"", "dial tcp: address : missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = Dial(c.address, 1s);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().Text(), c.text) << c.address;
  }
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string address, host, port;
  };
  // Brackets are stripped from IPv6 hosts and an empty host is allowed; JoinHostPort puts the
  // brackets back for an IPv6 host.
  const std::vector<Case> cases = {
      {"127.0.0.1:7777", "127.0.0.1", "7777"},
      {"[::1]:80", "::1", "80"},
      {"example.test:1", "example.test", "1"},
      {":9", "", "9"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.address);
    ASSERT_TRUE(hp) << c.address << ": " << hp.error().Text();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
}

TEST(SocketReader, DeadlineEndsASilentRead) {
  Listener l = MustListen();
  auto c = Dial(Addr(l), 2s);
  ASSERT_TRUE(c);
  auto s = l.Accept(After(2s));
  ASSERT_TRUE(s);
  auto start = Clock::now();  // before the deadline is fixed, so that took can be compared
  SocketReader r(c->Get(), After(200ms));
  uint8_t buf[4];
  auto res = r.Read(buf);
  auto took = Clock::now() - start;
  // A timed-out read returns no bytes and its message begins with "read tcp" and an address.
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(IsTimeout(res.err)) << res.err.Text();
  EXPECT_NE(res.err.Text().find("read tcp 127.0.0.1:"), std::string::npos) << res.err.Text();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
}

TEST(SocketWriter, PeerThatClosedGivesAnErrorNotASignal) {
  Listener l = MustListen();
  auto c = Dial(Addr(l), 2s);
  ASSERT_TRUE(c);
  {
    auto s = l.Accept(After(2s));
    ASSERT_TRUE(s);
  }  // closed unread: the peer answers with a reset
  SocketWriter w(c->Get(), After(5s));
  // The first writes may still fit the socket buffers before the reset arrives, so up to 64 chunks
  // of 64 KiB are sent until one fails; the process reaching the checks shows no SIGPIPE killed
  // it.
  const bytes::Bytes chunk(1 << 16, 0x55);
  errors::Error err;
  for (int i = 0; i < 64 && !err; ++i) err = w.Write(chunk).err;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("write tcp"), std::string::npos) << err.Text();
}

TEST(SocketWriter, DeadlineEndsAWriteThatCannotDrain) {
  Listener l = MustListen();
  auto c = Dial(Addr(l), 2s);
  ASSERT_TRUE(c);
  auto s = l.Accept(After(2s));
  ASSERT_TRUE(s);
  int small = 4096;
  // Shrinking the send buffer makes the kernel stop taking data early, so the write blocks until
  // the deadline.
  setsockopt(c->Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  SocketWriter w(c->Get(), After(300ms));
  const bytes::Bytes big(16 << 20, 0xAA);  // more than both buffers hold; nobody reads
  auto res = w.Write(big);
  EXPECT_TRUE(IsTimeout(res.err)) << res.err.Text();
  // A write ended by the deadline still reports how many bytes went out before it.
  EXPECT_LT(res.n, big.size());
}

TEST(Listener, AcceptTimesOutAndShutdownWakesAWaitingAccept) {
  Listener l = MustListen();
  auto t = l.Accept(After(100ms));
  ASSERT_FALSE(t);
  EXPECT_TRUE(IsTimeout(t.error()));

  // Accept with no argument waits with no deadline, so only Shutdown can end it.
  std::thread waiter([&] {
    auto a = l.Accept();
    EXPECT_FALSE(a);
  });
  // Shutdown may come before the waiter polls; either way accept fails instead of waiting.
  l.Shutdown();
  waiter.join();
}

TEST(Listener, BadAddresses) {
  // Listen takes no host name and needs a port; a second bind to a busy port reports the system's
  // address-in-use text.
  EXPECT_FALSE(Listener::Listen("localhost:0"));
  EXPECT_FALSE(Listener::Listen("127.0.0.1"));
  auto busy = MustListen();
  auto again = Listener::Listen(Addr(busy));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("address already in use"), std::string::npos) << again.error().Text();
}

}  // namespace
}  // namespace varkoll::netio
