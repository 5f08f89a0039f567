/*
 * Fixed registry and error-report services for the test server. MockStorage answers every terminal
 * with the configured card key for its key algorithm. MakeErrId builds a report that
 * MockStatService queues for its single writer thread. LogTrace hands back the id at once, while
 * Run writes reports in arrival order into per-minute folders. One mutex guards the queue, the
 * in-flight count and the stop flag, and one condition variable signals every change to them.
 */
#include "test_receipt_server/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "fmt/fmt.h"
#include "hex/hex.h"
#include "logger/logger.h"
#include "fileio/fileio.h"
#include "test_receipt_server/key_service.h"
#include "test_receipt_server/output.h"

namespace varkoll::test_receipt_server {

// --- registry ------------------------------------------------------------------------------

MockStorage::MockStorage(int32_t keyAlgID, bytes::Bytes nationalCardKey, bytes::Bytes p256CardKey)
    : keyAlgID(keyAlgID), nationalCardKey_(hex::Encode(nationalCardKey)), p256CardKey_(hex::Encode(p256CardKey)) {}

// Any serial maps to the same fixed terminal id.
tl::expected<TerminalID, errors::Error> MockStorage::FindImportedTeminalID(const std::string&) {
  return codec::NewTerminalIDFromString("ZZ000000000000");
}

tl::expected<DrivePublicKey, errors::Error> MockStorage::GetFiscalDrivePublicKey(const TerminalID& id) {
  // With caching on, a cached key is returned marked FromCache; on a miss the built entry is
  // stored for cacheTTL.
  if (useCache) {
    auto hit = cacher.Get(id.String());
    if (hit && hit->found) {
      auto key = hit->values.find("publicKey");
      if (key != hit->values.end()) {
        return DrivePublicKey{key->second, keyAlgID, 1, kServerKeyID, kRegistryAppletVersion, true};
      }
    }
  }
  // kKeyAlgUZDST selects the national-curve key; any other algorithm id gets the P-256 key.
  DrivePublicKey entry{keyAlgID == kKeyAlgUZDST ? nationalCardKey_ : p256CardKey_,
                       keyAlgID,
                       1,
                       kServerKeyID,
                       kRegistryAppletVersion,
                       false};
  if (useCache) cacher.Set(id.String(), {{"publicKey", entry.PublicKey}}, Clock::now() + cacheTTL);
  return entry;
}

// --- error reports -------------------------------------------------------------------------

std::string ErrorID(Clock::time_point t, const std::string& key) {
  std::time_t secs = Clock::to_time_t(t);
  // Keeps milliseconds within 0..999 for times before the epoch: -500 becomes 500.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string stamp = fmt::Sprintf("%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
  return fmt::Sprintf("%v.%03v-%v", stamp, ms, key);
}

std::string MakeErrId(StatService& stats, const errors::Error& err, const std::string& key, bytes::View data) {
  // An error chain is written in its full form, anything else in its short form.
  std::string report = err.AsChain() ? fmt::Sprintf("ERROR:\n%+v\n", err) : fmt::Sprintf("ERROR:\n%v\n", err);
  report += fmt::Sprintf("RECEIPT SIZE: %v bytes\n", data.size());
  report += fmt::Sprintf("RECEIPT: %x\n", data);
  return stats.LogTrace(key, report);
}

MockStatService::MockStatService(std::string errorsDir, std::function<Clock::time_point()> clock)
    : errorsDir(std::move(errorsDir)), clock_(std::move(clock)), writer_([this] { Run(); }) {}

// Run drains the queue before it returns, so the join waits for every queued report.
MockStatService::~MockStatService() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

std::string MockStatService::LogTrace(const std::string& key, const std::string& report) {
  Clock::time_point now = clock_();
  std::string id = ErrorID(now, key);
  std::unique_lock lock(mu_);
  // Blocks only while kQueueLimit reports are waiting.
  changed_.wait(lock, [this] { return queue_.size() < kQueueLimit; });
  queue_.push_back({now, id, report});
  changed_.notify_all();
  return id;
}

void MockStatService::Flush() {
  std::unique_lock lock(mu_);
  // Also waits for the in-flight count, because Run pops a report before writing it.
  changed_.wait(lock, [this] { return queue_.empty() && writing_ == 0; });
}

void MockStatService::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Woken with an empty queue, so stop_ is set.
    if (queue_.empty()) return;  // stopped and drained
    Report r = std::move(queue_.front());
    queue_.pop_front();
    // Counted before unlocking, so Flush cannot return between the pop and the write.
    ++writing_;
    changed_.notify_all();
    // The write happens outside the lock, so LogTrace does not wait on disk.
    lock.unlock();
    Write(r);
    lock.lock();
    --writing_;
    changed_.notify_all();
  }
}

void MockStatService::Write(const Report& r) const {
  std::string folder = MinuteFolder(errorsDir, r.time);
  if (auto err = MakeFolders(folder)) {
    logger::Warnf("failed to create errors dir %v: %v", folder, err);
    return;
  }
  std::string path = folder + "/" + r.id + "-error.txt";
  // Reports with one id share the file: each is appended whole with one write.
  fileio::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0655));
  errors::Error err;
  if (!fd) {
    err = errors::FromErrno(errno, "open", path);
  } else {
    ssize_t n = ::write(fd.Get(), r.text.data(), r.text.size());
    if (n < 0) {
      err = errors::FromErrno(errno, "write", path);
    } else if (static_cast<size_t>(n) != r.text.size()) {
      err = errors::FromErrno(EIO, "write", path);
    }
    // A close failure is reported only when nothing failed before it.
    if (fd.Close() != 0 && !err) err = errors::FromErrno(errno, "close", path);
  }
  if (err) logger::Errorf("failed to save error file %v: %v", path, err);
}

}  // namespace varkoll::test_receipt_server
