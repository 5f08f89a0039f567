// The service killed with SIGKILL at random moments while four cash registers make sales
// with contents of their own, restarted on the same store each time; the test server killed
// and started again twice. Once the service runs undisturbed, every answered sale is at the
// test server exactly once and whole, the drive registered nothing twice, the store is
// sound, and everything ends acknowledged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "e2e/service_rig.h"

namespace varkoll::e2e {
namespace {

constexpr int kClients = 4;
constexpr int kKills = 20;

struct Attempt {
  int tag = 0;
  Json receipt;
  enum { kAnswered, kRefused, kInDoubt } outcome = kRefused;
  std::string key;   // terminal id and receipt number, when answered
  std::string sign;  // fiscal sign, when answered
};

// The item names of a sale say which request it was.
int TagOf(const Json& receipt) {
  std::string name = receipt["Items"][0].value("Name", "");
  auto dash = name.rfind('-');
  return name.rfind("item ", 0) == 0 && dash != std::string::npos ? std::stoi(name.substr(5, dash - 5)) : -1;
}

class Crash : public ServiceRig {};

TEST_F(Crash, KilledAtRandomTheServiceLosesNoSaleAndRegistersNoneTwice) {
  Drive();
  ASSERT_NO_FATAL_FAILURE(StartAll());

  std::mutex mu;
  std::condition_variable cv;
  bool up = true;  // the service answers
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<Attempt> attempts;

  auto client = [&](int c) {
    Register reg(api_->port(), &pki_, 30s);
    for (int n = 0; !done; ++n) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return up || done; });
      }
      if (done) break;
      Attempt a;
      a.tag = c * 100000 + n;
      a.receipt = Sale(1 + n % 3, a.tag, Now());
      Json r = reg.Call("SendSaleReceipt", {{"Receipt", a.receipt}});
      if (r.contains("result")) {
        a.outcome = Attempt::kAnswered;
        a.key = ReceiptKey(r["result"]);
        a.sign = r["result"].value("FiscalSign", "");
        ++answered;
      } else if (r.contains("transport") && r["transport"] != "Connection") {
        // Sent, and no answer: the drive may or may not have registered it.
        a.outcome = Attempt::kInDoubt;
      }
      std::lock_guard lock(mu);
      attempts.push_back(std::move(a));
      cv.notify_all();
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) clients.emplace_back(client, c);
  // Also when an assertion ends the test early: the clients stop before it returns.
  auto stopClients = [&] {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    for (auto& t : clients)
      if (t.joinable()) t.join();
  };
  struct Stopper {
    std::function<void()> stop;
    ~Stopper() { stop(); }
  } stopper{stopClients};

  // Each round lasts as long as its work: the answers it waits for (each one resets the wait,
  // so a slow machine still finishes) and the restart until the service answers again.
  auto seconds = [](auto since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  };
  auto begun = std::chrono::steady_clock::now();
  std::mt19937 rnd(std::random_device{}());
  std::vector<std::string> lastAfterRestart;  // GetLastRegisteredReceipt after each restart
  for (int k = 0; k < kKills; ++k) {
    auto round = std::chrono::steady_clock::now();
    // A random moment: after one to three more answers, then up to 80 ms.
    int want = answered + 1 + int(rnd() % 3);
    ASSERT_TRUE(WaitProgress([&] { return answered >= want; }, [&] { return (long long)answered; }, 90s))
        << "no answer for 90 s before kill " << k + 1 << " (" << answered << " answered)";
    double waited = seconds(round);
    std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 80));
    {
      std::lock_guard lock(mu);
      up = false;
    }
    api_->Kill();
    bool serverToo = k == 6 || k == 13;
    if (serverToo) {
      server_->Kill();
      ASSERT_EQ(server_->Start(), "");
    }
    auto restart = std::chrono::steady_clock::now();
    ASSERT_EQ(api_->Start(), "") << "restart " << k + 1;
    double restarted = seconds(restart);
    Json last = Client()->Call("GetLastRegisteredReceipt");
    lastAfterRestart.push_back(last.contains("result") ? ReceiptKey(last["result"]) : last.dump());
    {
      std::lock_guard lock(mu);
      up = true;
    }
    cv.notify_all();
    std::printf("kill %d/%d%s at %d answered (%.1f s for the answers); answering again after %.1f s; %.0f s in\n",
                k + 1, kKills, serverToo ? " (and the test server)" : "", int(answered), waited, restarted,
                seconds(begun));
    std::fflush(stdout);
  }
  stopClients();

  // Undisturbed: everything is delivered and handed back to the drive; each file delivered
  // or acknowledged resets the wait.
  std::printf("clients stopped after %zu requests; waiting for delivery\n", attempts.size());
  std::fflush(stdout);
  Sync();
  Json info = ExpectDriveAcknowledged(120s);
  WaitFiles("ack", 120s);
  std::printf("delivered and acknowledged, %.0f s in\n", seconds(begun));
  std::fflush(stdout);
  EXPECT_EQ(StoreQuery(api_->db(), "PRAGMA integrity_check"), "ok\n");

  // At the test server: one receipt per registration. A file whose acknowledgement was lost
  // to a kill is sent again; every copy of it must be the same receipt.
  std::map<std::string, Json> copies;
  std::map<int, std::set<std::string>> keysOfTag;
  int redelivered = 0;
  for (const auto& c : server_->Copies("ef4")) {
    std::string key = CopyKey(c);
    auto [at, fresh] = copies.emplace(key, c);
    if (!fresh) {
      ++redelivered;
      EXPECT_EQ(at->second.value("FiscalSign", ""), c.value("FiscalSign", ""))
          << key << " came as two receipts";
      EXPECT_EQ(at->second["Receipt"], c["Receipt"]) << key << " came as two receipts";
    }
    keysOfTag[TagOf(c["Receipt"])].insert(key);
  }
  int inDoubt = 0, doubtRegistered = 0, doubtNot = 0, doubtSeenAsLast = 0;
  for (const auto& a : attempts) {
    auto found = keysOfTag.find(a.tag);
    size_t n = found == keysOfTag.end() ? 0 : found->second.size();
    EXPECT_LE(n, 1u) << "request " << a.tag << " registered " << n << " times";
    if (a.outcome == Attempt::kAnswered) {
      ASSERT_EQ(n, 1u) << "answered sale " << a.tag << " (" << a.key << ") is not at the server";
      EXPECT_EQ(*found->second.begin(), a.key) << a.tag;
      const Json& got = copies[a.key];
      EXPECT_EQ(got.value("FiscalSign", ""), a.sign) << a.key;
      EXPECT_EQ(got["Receipt"]["Items"].size(), a.receipt["Items"].size()) << a.key;
      for (size_t i = 0; i < a.receipt["Items"].size(); ++i)
        for (const char* f : {"Name", "Price", "VAT", "Amount"})
          EXPECT_EQ(got["Receipt"]["Items"][i][f], a.receipt["Items"][i][f])
              << a.key << " item " << i << " " << f;
      EXPECT_EQ(got["Receipt"]["ReceivedCash"], a.receipt["ReceivedCash"]) << a.key;
    } else if (a.outcome == Attempt::kInDoubt) {
      ++inDoubt;
      if (n == 1) {
        ++doubtRegistered;
        if (std::find(lastAfterRestart.begin(), lastAfterRestart.end(), *found->second.begin()) !=
            lastAfterRestart.end())
          ++doubtSeenAsLast;
      } else {
        ++doubtNot;
      }
    } else {
      EXPECT_EQ(n, 0u) << "refused request " << a.tag << " was registered";
    }
  }
  // A sale registered on the drive whose answer never came back may have no full receipt
  // (killed before it was stored): the drive's own record of it is then queued, delivered
  // and acknowledged as a receipt file. Each such one is what GetLastRegisteredReceipt named
  // right after a restart.
  std::set<std::string> recordOnly;
  for (const auto& c : server_->Copies("etr"))
    if (!copies.count(CopyKey(c))) recordOnly.insert(CopyKey(c));
  for (const auto& k : recordOnly)
    EXPECT_NE(std::find(lastAfterRestart.begin(), lastAfterRestart.end(), k), lastAfterRestart.end())
        << k << " has no full receipt and was not the last registered at a restart";
  // The drive's counter: every receipt it registered is at the server in one form or the other.
  ASSERT_TRUE(info.contains("result"));
  EXPECT_EQ(Text(info["result"]["CurrentReceiptSeq"]), std::to_string(copies.size() + recordOnly.size()));
  int answeredCount = 0;
  for (const auto& a : attempts) answeredCount += a.outcome == Attempt::kAnswered;
  EXPECT_EQ(size_t(answeredCount + doubtRegistered), copies.size());
  EXPECT_LE(size_t(doubtRegistered) + recordOnly.size(), size_t(inDoubt));
  std::printf(
      "crash figures: kills %d (test server killed 2), sales answered %d, in doubt %d: %d registered with "
      "their full receipt stored (%d of them the drive's last registered receipt after the restart), %zu "
      "registered without it (each the last registered receipt after its restart, delivered as the drive's "
      "record), %zu not registered; full receipts at the server %zu (%d files delivered again after a kill), "
      "drive counter %s\n",
      kKills, answeredCount, inDoubt, doubtRegistered, doubtSeenAsLast, recordOnly.size(),
      size_t(doubtNot) - recordOnly.size(), copies.size(), redelivered,
      Text(info["result"]["CurrentReceiptSeq"]).c_str());
}

}  // namespace
}  // namespace varkoll::e2e
