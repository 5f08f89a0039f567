// Load: eight cash registers for a minute of mixed calls over keep-alive HTTPS (sales on two
// emulated drives, counts, Status, ListFiles). No error answer but "try later" (busy) or
// "cannot connect card"; the service's memory and open descriptors level off (the median of
// the second half's samples exceeds that of the first half by no more than 10 %); p50 and p99
// per method are printed.
//
// The load is one the service can carry for good, or nothing could level off: every sale adds
// files to the store, and a sale rate above what the synchronisation loop delivers and
// acknowledges to the drive per pass grows the queue without end, and with it every answer
// and cache that follows the store (a ListFiles answer lists its whole table). So each
// register makes one sale a second (eight a second in all, far more than real tills) and
// between sales calls the other methods back to back; the cleaning that a service runs every
// few hours is asked for every few seconds (CleanDB), since at this rate a few seconds hold
// more receipts than a till's few hours. ListFiles then lists a table of the size a working
// store has: the files not yet acknowledged and cleaned.
//
// Not in the default run (a minute, and memory figures mean little under the sanitizers):
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVARKOLL_TESTS=ON
//   cmake --build build-release --target test_e2e_load
//   build-release/tests/e2e/test_e2e_load --gtest_also_run_disabled_tests
// VARKOLL_LOAD_SECONDS changes the length of the run.
#include <dirent.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/service_rig.h"

namespace varkoll::e2e {
namespace {

constexpr int kClients = 8;
// Each register's pace of sales, and how often the store is cleaned.
constexpr auto kSalePeriod = std::chrono::seconds(1);
constexpr auto kCleanPeriod = std::chrono::seconds(3);
constexpr auto kWarmUp = std::chrono::seconds(2);

struct Sample {
  double at = 0;  // seconds from the start
  long rssKiB = 0;
  long fds = 0;
  long storeFds = 0;  // of them, on the store file and its log
};

Sample Measure(pid_t pid, double at, const std::string& db) {
  Sample s;
  s.at = at;
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto pos = status.find("VmRSS:");
  if (pos != std::string::npos) s.rssKiB = std::atol(status.c_str() + pos + 6);
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++s.fds;
      char target[4096];
      ssize_t n = ::readlink((dir + e->d_name).c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, size_t(n)).substr(0, db.size()) == db) ++s.storeFds;
    }
    ::closedir(d);
  }
  return s;
}

// The median RSS and the median descriptor count of the samples [from, to).
Sample Median(const std::vector<Sample>& v, size_t from, size_t to) {
  std::vector<long> rss, fds;
  for (size_t i = from; i < to && i < v.size(); ++i) {
    rss.push_back(v[i].rssKiB);
    fds.push_back(v[i].fds);
  }
  Sample m;
  if (rss.empty()) return m;
  std::nth_element(rss.begin(), rss.begin() + rss.size() / 2, rss.end());
  std::nth_element(fds.begin(), fds.begin() + fds.size() / 2, fds.end());
  m.rssKiB = rss[rss.size() / 2];
  m.fds = fds[fds.size() / 2];
  return m;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

class Load : public ServiceRig {};

TEST_F(Load, DISABLED_EightClientsForAMinuteLevelOff) {
  const char* env = std::getenv("VARKOLL_LOAD_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  Drive(0);
  Drive(1);
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const std::string drives[2] = {factoryID_, FactoryIDOf(kSecondCPLC)};

  std::mutex mu;
  std::map<std::string, std::vector<double>> latency;  // milliseconds per method
  std::map<std::string, int> errors;                   // unexpected error answers
  std::map<std::string, int> allowed;                  // busy / no card
  std::atomic<bool> stop{false};
  // The measured run starts after a warm-up. The store keeps a few idle connections for reads
  // and opens one more only when that many reads meet, which in this mix (most registers wait
  // on a drive) can first happen half a minute in: a bounded step of two descriptors that
  // would read as growth. Reads from all registers at once fill it first.
  const auto start = std::chrono::steady_clock::now() + kWarmUp;
  std::condition_variable stopped;  // with mu
  auto client = [&](int c) {
    Register reg(api_->port(), &pki_, 60s);
    std::map<std::string, std::vector<double>> mine;
    std::map<std::string, int> bad, ok2;
    // Warming up: reads from every register at once, answers checked like the rest.
    while (std::chrono::steady_clock::now() < start) {
      Json r = reg.Call("GetUnsentCount");
      if (!r.contains("result")) bad["warming up: GetUnsentCount: " + r.dump()]++;
    }
    // The registers' sales start spread over one period.
    auto nextSale = start + kSalePeriod * c / kClients;
    int sales = 0, others = 0;
    while (!stop) {
      std::string method, label;
      Json params = Json::object();
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextSale) {
        nextSale = std::max(nextSale + kSalePeriod, now);
        const std::string& fid = drives[(sales + c) % 2];
        method = "SendSaleReceipt";
        label = method + (fid == drives[0] ? " (drive 1)" : " (drive 2)");
        params = {{"FactoryID", fid}, {"Receipt", Sale(1 + sales % 3, c * 1000000 + sales, Now())}};
        ++sales;
      } else {
        switch ((others + c) % 4) {
          case 0:
            method = label = "GetUnsentCount";
            break;
          case 1:
            method = label = "Status";
            break;
          case 2:
            method = label = "ListFiles";
            params = {{"TableName", "FullReceiptFiles"}};
            break;
          default:
            method = label = "GetReceiptCount";
            params = {{"FactoryID", drives[(others / 4 + c) % 2]}};
        }
        ++others;
      }
      auto t0 = std::chrono::steady_clock::now();
      Json r = reg.Call(method, params);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      mine[label].push_back(ms);
      if (r.contains("error")) {
        int code = r["error"].value("code", 0);
        (code == 65535 || code == 65534 ? ok2 : bad)[label + ": " + r["error"].dump()]++;
      } else if (!r.contains("result")) {
        bad[label + ": " + r.dump()]++;
      }
    }
    std::lock_guard lock(mu);
    for (auto& [k, v] : mine) latency[k].insert(latency[k].end(), v.begin(), v.end());
    for (auto& [k, v] : bad) errors[k] += v;
    for (auto& [k, v] : ok2) allowed[k] += v;
  };

  // The housekeeping of the store, as the service's cleaning loop would do it.
  auto cleaner = [&] {
    Register reg(api_->port(), &pki_, 60s);
    std::vector<double> mine;
    std::map<std::string, int> bad;
    for (auto next = start + kCleanPeriod;; next += kCleanPeriod) {
      {
        std::unique_lock lock(mu);
        if (stopped.wait_until(lock, next, [&] { return stop.load(); })) break;
      }
      auto t0 = std::chrono::steady_clock::now();
      Json r = reg.Call("CleanDB");
      mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!r.contains("result")) bad["CleanDB: " + r.dump()]++;
    }
    std::lock_guard lock(mu);
    latency["CleanDB"] = std::move(mine);
    for (auto& [k, v] : bad) errors[k] += v;
  };

  const pid_t pid = api_->child().pid();
  std::vector<Sample> samples;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) clients.emplace_back(client, c);
  clients.emplace_back(cleaner);
  // Five samples a second, so that both halves see the short-lived store connections of
  // their busiest moments alike.
  constexpr int kSamplesPerSecond = 5;
  for (int i = 0; i <= seconds * kSamplesPerSecond; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 / kSamplesPerSecond));
    samples.push_back(Measure(pid, double(i) / kSamplesPerSecond, api_->db()));
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  stopped.notify_all();
  for (auto& t : clients) t.join();

  EXPECT_THAT(errors, ::testing::IsEmpty());
  // Medians, not single samples: a sample can fall on a moment of many reads at once, each on
  // a store connection of its own; growth moves the median of the second half as it moves the
  // last sample.
  const Sample first = Median(samples, 0, samples.size() / 2);
  const Sample second = Median(samples, samples.size() / 2, samples.size());
  const Sample& end = samples.back();
  EXPECT_LE(double(second.rssKiB), 1.10 * double(first.rssKiB)) << "memory grows in the second half";
  EXPECT_LE(double(second.fds), 1.10 * double(first.fds)) << "descriptors grow in the second half";

  std::printf("load: %d clients, %d s\n", kClients, seconds);
  for (size_t i = 0; i < samples.size(); i += std::max<size_t>(1, samples.size() / 6))
    std::printf("  at %3.0f s: RSS %ld KiB, %ld descriptors (%ld on the store)\n", samples[i].at, samples[i].rssKiB,
                samples[i].fds, samples[i].storeFds);
  std::printf("  at %3.0f s: RSS %ld KiB, %ld descriptors (%ld on the store)\n", end.at, end.rssKiB, end.fds,
              end.storeFds);
  std::printf("  median of the first half: RSS %ld KiB, %ld descriptors; of the second: RSS %ld KiB, %ld descriptors\n",
              first.rssKiB, first.fds, second.rssKiB, second.fds);
  std::string files = StoreQuery(api_->db(), "SELECT tbl, CAST(f1 AS TEXT), count(*) FROM rec GROUP BY 1, 2");
  std::replace(files.begin(), files.end(), '\n', ';');
  if (files.empty()) files = "none";
  std::printf("  store at the end (table state files): %s\n", files.c_str());
  std::printf("  %-30s %8s %9s %9s\n", "method", "calls", "p50 ms", "p99 ms");
  for (const auto& [k, v] : latency)
    std::printf("  %-30s %8zu %9.2f %9.2f\n", k.c_str(), v.size(), Percentile(v, 0.5), Percentile(v, 0.99));
  for (const auto& [k, v] : allowed) std::printf("  allowed error %d x %s\n", v, k.c_str());
}

}  // namespace
}  // namespace varkoll::e2e
