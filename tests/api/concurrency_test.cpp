// Many calls at once: slow drive calls queue on the drive lock while everything that needs
// no drive answers at once, and failures that happen together keep their own data.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/harness.h"
#include "rig/rig.h"
#include "terminal/terminal.h"

namespace varkoll::apitest {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

const char kFactoryID[] = "479050324790503200001122334455667788";

// One HTTP/1.1 request on a connection of its own, the answer read later.
class RawCall {
 public:
  RawCall(int port, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req =
        "POST /rpc/api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  }
  ~RawCall() { ::close(fd_); }
  // Whether the whole answer has arrived, without waiting.
  bool Answered() {
    Read(0);
    return closed_;
  }
  // Waits for the whole answer.
  std::string Answer() {
    while (!closed_) Read(60000);
    return got_;
  }

 private:
  void Read(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    while (!closed_ && ::poll(&p, 1, timeoutMs) > 0) {
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, size_t(n));
      timeoutMs = 0;
    }
  }
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

std::string Request(const std::string& method, const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"method", "Api." + method}, {"params", params}, {"id", 1}}.dump();
}

class SlowDrive : public rig::DriveRig {
 protected:
  void SetUp() override {
    rig::DriveRig::SetUp();
    if (IsSkipped()) return;
    terminal::ForgetAppletIDs();
  }
};

TEST_F(SlowDrive, CallsWithoutDriveAnswerWhileSlowCallsWait) {
  // Each information query takes 250 ms at the card.
  auto& drive = Insert(0, {.extra_args = {"--fiscal-applet", "--delay", "82:250"}});
  api::ApiSettings s;
  s.factoryID = *codec::NewFactoryID2(kFactoryID);
  Service svc;
  svc.Start(std::move(s), HTTP(false));
  // More slow calls than a pool of connection workers would have (a pool of up to 16), with
  // room for the quick calls to take a few seconds on a loaded or instrumented build.
  constexpr int kPool = 16;
  constexpr int kSlow = 24;
  std::vector<std::unique_ptr<RawCall>> slow;
  for (int i = 0; i < kSlow; ++i)
    slow.push_back(std::make_unique<RawCall>(svc.port(), Request("GetInfo", {})));
  // Connections are accepted in order, so these come after every slow one.
  RawCall ping(svc.port(), Request("Ping", {{"Message", "quick"}}));
  RawCall refused(svc.port(), Request("Initialize", {{"ServerMessage", "abc"}}));
  EXPECT_THAT(ping.Answer(), HasSubstr(": quick"));
  EXPECT_THAT(refused.Answer(), HasSubstr("65532"));
  int done = 0;
  for (auto& c : slow) done += c->Answered() ? 1 : 0;
  // A pool of n workers would serve the quick calls only after kSlow - n + 1 slow ones.
  EXPECT_LT(done, kSlow - kPool + 1) << "the quick calls waited for the drive";
  for (auto& c : slow) EXPECT_THAT(c->Answer(), HasSubstr("\"TerminalID\":\"UZ000000001234\""));
  // At the card the calls came one after the other: each query was answered before the
  // next command arrived.
  auto trace = drive.Trace();
  int queries = 0;
  for (size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].rfind("<< 0082", 0) != 0) continue;
    ++queries;
    ASSERT_LT(i + 1, trace.size());
    EXPECT_EQ(trace[i + 1].rfind(">> ", 0), 0u) << trace[i + 1];
  }
  EXPECT_EQ(queries, kSlow);
}

TEST(SimultaneousFailures, EachCallKeepsItsOwnData) {
  api::ApiSettings s;
  Service svc;
  svc.Start(std::move(s), HTTP(false));
  constexpr int kCalls = 24;
  std::vector<std::string> answers(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // Factory ids of different lengths: each is refused with its own text.
      std::string id(size_t(2 * (i % 17) + 2), 'a');
      RawCall c(svc.port(), Request("GetInfo", {{"FactoryID", id}}));
      answers[size_t(i)] = c.Answer();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    size_t bytes = size_t(i % 17) + 1;
    EXPECT_THAT(answers[size_t(i)], HasSubstr("65532"));
    EXPECT_THAT(answers[size_t(i)], HasSubstr("illegal factory id value: ")) << answers[size_t(i)];
    EXPECT_THAT(answers[size_t(i)], HasSubstr("value size " + std::to_string(bytes) + ","))
        << answers[size_t(i)];
  }
}

}  // namespace
}  // namespace varkoll::apitest
