// Load: eight cash registers for a minute of mixed calls over keep-alive HTTPS (sales on two
// emulated drives, counts, Status, ListFiles). No error answer but "try later" (busy) or
// "cannot connect card"; the service's memory and open descriptors level off (the second
// half grows neither by more than 10 %); p50 and p99 per method are printed.
//
// Not in the default run (a minute, and memory figures mean little under the sanitizers):
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVARKOLL_TESTS=ON
//   cmake --build build-release --target test_e2e_load
//   build-release/tests/e2e/test_e2e_load --gtest_also_run_disabled_tests
// VARKOLL_LOAD_SECONDS changes the length of the run.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/service_rig.h"

namespace varkoll::e2e {
namespace {

constexpr int kClients = 8;

struct Sample {
  double at = 0;  // seconds from the start
  long rssKiB = 0;
  long fds = 0;
};

Sample Measure(pid_t pid, double at) {
  Sample s;
  s.at = at;
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto pos = status.find("VmRSS:");
  if (pos != std::string::npos) s.rssKiB = std::atol(status.c_str() + pos + 6);
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++s.fds;
    ::closedir(d);
  }
  return s;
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
  auto client = [&](int c) {
    Register reg(api_->port(), &pki_, 60s);
    std::map<std::string, std::vector<double>> mine;
    std::map<std::string, int> bad, ok2;
    for (int n = 0; !stop; ++n) {
      std::string method, label;
      Json params = Json::object();
      switch ((n + c) % 6) {
        case 0:
        case 1: {
          const std::string& fid = drives[(n / 6 + c) % 2];
          method = "SendSaleReceipt";
          label = method + (fid == drives[0] ? " (drive 1)" : " (drive 2)");
          params = {{"FactoryID", fid}, {"Receipt", Sale(1 + n % 3, c * 1000000 + n, Now())}};
          break;
        }
        case 2:
          method = label = "GetUnsentCount";
          break;
        case 3:
          method = label = "Status";
          break;
        case 4:
          method = label = "ListFiles";
          params = {{"TableName", "FullReceiptFiles"}};
          break;
        default:
          method = "GetReceiptCount";
          label = method;
          params = {{"FactoryID", drives[n % 2]}};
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

  const pid_t pid = api_->child().pid();
  std::vector<Sample> samples;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) clients.emplace_back(client, c);
  for (int s = 0; s <= seconds; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    samples.push_back(Measure(pid, s));
  }
  stop = true;
  for (auto& t : clients) t.join();

  EXPECT_THAT(errors, ::testing::IsEmpty());
  const Sample& mid = samples[samples.size() / 2];
  const Sample& end = samples.back();
  EXPECT_LE(double(end.rssKiB), 1.10 * double(mid.rssKiB)) << "memory grows in the second half";
  EXPECT_LE(double(end.fds), 1.10 * double(mid.fds)) << "descriptors grow in the second half";

  std::printf("load: %d clients, %d s\n", kClients, seconds);
  for (size_t i = 0; i < samples.size(); i += std::max<size_t>(1, samples.size() / 6))
    std::printf("  at %3.0f s: RSS %ld KiB, %ld descriptors\n", samples[i].at, samples[i].rssKiB,
                samples[i].fds);
  std::printf("  at %3.0f s: RSS %ld KiB, %ld descriptors\n", end.at, end.rssKiB, end.fds);
  std::printf("  %-30s %8s %9s %9s\n", "method", "calls", "p50 ms", "p99 ms");
  for (const auto& [k, v] : latency)
    std::printf("  %-30s %8zu %9.2f %9.2f\n", k.c_str(), v.size(), Percentile(v, 0.5), Percentile(v, 0.99));
  for (const auto& [k, v] : allowed) std::printf("  allowed error %d x %s\n", v, k.c_str());
}

}  // namespace
}  // namespace varkoll::e2e
