/*
 * Tests writing receipt copies and error reports into dated folder trees, and the fixed answers of
 * the mock registry. The Save2tmp tests cover path layout, file modes under different umasks,
 * replacement of existing files, failures that still report the intended path, and concurrent
 * writers. The MockStatService tests cover the error ID format, the report text, appends under the
 * same ID, recreating a removed directory, the warning when it cannot be made, and many threads
 * writing at once. The destructor or Flush must run before report files are read. The UTC fixture
 * sets TZ and restores it afterwards.
 */
#include "test_receipt_server/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "hex/hex.h"
#include "support/local_time.h"
#include "support/log_capture.h"
#include "test_receipt_server/registry.h"
#include "test_receipt_server/temp_dir.h"

namespace varkoll::test_receipt_server {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Saves TZ and puts it back in TearDown. An unset TZ comes back as empty, not unset.
struct UTC : ::testing::Test {
  void SetUp() override {
    old_ = getenv("TZ") ? getenv("TZ") : "";
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    setenv("TZ", old_.c_str(), 1);
    tzset();
  }
  std::string old_;
};

using Output = UTC;

// A failed stat counts as a test failure. Only the permission and special bits are returned.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The layout is base/YYYY/MM/DD/HH/MM/TID/TID-VVVV-sequence.suffix. The sequence is zero-padded to
// 16 digits, the version is 4 hex digits, and seconds are not part of the path.
TEST_F(Output, PathNameAndModes) {
  TempDir dir;
  // The umask is set only around the call and restored before any ASSERT can leave the test.
  mode_t old = ::umask(022);
  auto t = testsupport::LocalTime(2026, 3, 4, 9, 5, 59);
  auto r = Save2tmp(dir.str(), t, "AB012345678901", 0x0321, "7", kSuffixFullReceipt, bytes::FromString("data"));
  ::umask(old);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.path, dir.str() + "/2026/03/04/09/05/AB012345678901/AB012345678901-0321-0000000000000007.ef4");
  EXPECT_EQ(ReadFile(r.path), "data");
  EXPECT_EQ(Mode(r.path), 0655u);  // the umask 022 takes no bit of 0655
  EXPECT_EQ(Mode(dir.str() + "/2026/03/04/09/05/AB012345678901"), 0755u);
  // a long number is not cut, a version prints upper-case
  auto r2 = Save2tmp(dir.str(), t, "AB012345678901", 0x03AB, "12345678901234567890", "etz.json",
                     bytes::FromString("x"));
  // Twenty digits are kept whole. A suffix given without a dot is still joined with one.
  EXPECT_EQ(fs::path(r2.path).filename(), "AB012345678901-03AB-12345678901234567890.etz.json");
  // an existing file is replaced
  auto r3 = Save2tmp(dir.str(), t, "AB012345678901", 0x0321, "7", kSuffixFullReceipt, bytes::FromString("new"));
  EXPECT_EQ(r3.path, r.path);
  EXPECT_EQ(ReadFile(r.path), "new");
}

// Under umask 0 the file gets 0655. Under 027 it gets 0650 = 0655 & ~027.
TEST_F(Output, ModeLessTheUmask) {
  TempDir dir;
  mode_t old = ::umask(0);
  auto r = Save2tmp(dir.str(), testsupport::LocalTime(2026, 1, 1, 0, 0, 0), "AB012345678901", 0x0321, "1", "etr",
                    bytes::FromString("x"));
  ::umask(027);
  auto r2 = Save2tmp(dir.str(), testsupport::LocalTime(2026, 1, 1, 0, 0, 0), "AB012345678901", 0x0321, "2", "etr",
                     bytes::FromString("x"));
  ::umask(old);
  EXPECT_EQ(Mode(r.path), 0655u);
  EXPECT_EQ(Mode(r2.path), 0650u);
}

// The base path is a regular file, so folder creation fails. Even so, r.path holds the full
// intended path, and exactly one error is logged.
TEST_F(Output, FailuresKeepThePath) {
  TempDir dir;
  testsupport::LogCapture log(4);
  std::ofstream(dir / "file") << "x";
  auto r = Save2tmp(dir / "file", testsupport::LocalTime(2026, 1, 1, 0, 0, 0), "AB012345678901", 0x0321, "1", "etr",
                    bytes::FromString("x"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.path, dir / "file" + "/2026/01/01/00/00/AB012345678901/AB012345678901-0321-0000000000000001.etr");
  auto errs = log.Messages("error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0], HasSubstr("failed to create tmp dir " + dir / "file" + "/2026/01/01/00/00/AB012345678901: "));

  // a folder that refuses writes: the file write fails, and no temporary is left
  std::string folder = dir.str() + "/ro/2026/01/01/00/00/AB012345678901";
  fs::create_directories(folder);
  // The folder is made read-and-enter only, so the write inside it fails. Its permissions are
  // restored before the checks so TearDown can delete it. Root ignores these bits, so the error is
  // checked only for other users. The entry count holds either way: zero on failure, one on
  // success.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  auto w = Save2tmp(dir / "ro", testsupport::LocalTime(2026, 1, 1, 0, 0, 0), "AB012345678901", 0x0321, "1", "etr",
                    bytes::FromString("x"));
  fs::permissions(folder, fs::perms::owner_all);
  if (::geteuid() != 0) {
    ASSERT_TRUE(w.err);
    EXPECT_THAT(log.Messages("error").back(), HasSubstr("failed to save file " + w.path + ": "));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), w.err ? 0 : 1);
}

// Two threads each write 50 times to the same path, with contents of different lengths. The file
// must end up as one whole content, never a mix, and the folder must hold a single entry, so no
// temporaries remain.
TEST_F(Output, ConcurrentWritersLeaveOneWholeCopy) {
  TempDir dir;
  auto t = testsupport::LocalTime(2026, 1, 1, 0, 0, 0);
  const std::string a(200000, 'a'), b(150000, 'b');
  std::string path;
  auto writer = [&](const std::string& content, std::string* out) {
    for (int i = 0; i < 50; ++i) {
      auto r = Save2tmp(dir.str(), t, "AB012345678901", 0x0321, "9", "ef4", bytes::FromString(content));
      // This ASSERT returns only from the lambda, not from the test.
      ASSERT_FALSE(r.err);
      *out = r.path;
    }
  };
  std::string p1, p2;
  std::thread t1(writer, a, &p1), t2(writer, b, &p2);
  t1.join();
  t2.join();
  ASSERT_EQ(p1, p2);
  std::string got = ReadFile(p1);
  EXPECT_TRUE(got == a || got == b) << got.size();
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(p1).parent_path()), fs::directory_iterator()), 1);
}

// --- error reports -------------------------------------------------------------------------

using ErrorReports = UTC;

// A time with 5 ms added gives the ID "YYYYMMDDhhmmss.mmm-KEY". The report goes in the per-minute
// folder as ID-error.txt. A wrapped error lists its cause indented by two spaces, followed by the
// receipt size and its hex.
TEST_F(ErrorReports, IdTextAndFolder) {
  TempDir dir;
  auto t = testsupport::LocalTime(2026, 3, 4, 9, 5, 7) + std::chrono::milliseconds(5);
  std::string id;
  {
    MockStatService stats(dir.str(), [t] { return t; });
    errors::Error base = errors::New("bad thing");
    errors::Error err = errors::Wrapf(base, "outer %v", 1);
    id = MakeErrId(stats, err, "AB012345678901", bytes::Bytes{0x01, 0xab});
    EXPECT_EQ(id, "20260304090507.005-AB012345678901");
    std::string plain = MakeErrId(stats, errors::New("plain"), "K", bytes::Bytes{});
    EXPECT_EQ(plain, "20260304090507.005-K");
  }  // the destructor drains the queue
  EXPECT_EQ(ReadFile(dir.str() + "/2026/03/04/09/05/" + id + "-error.txt"),
            "ERROR:\nouter 1\n  bad thing\n\nRECEIPT SIZE: 2 bytes\nRECEIPT: 01ab\n");
  EXPECT_EQ(ReadFile(dir.str() + "/2026/03/04/09/05/20260304090507.005-K-error.txt"),
            "ERROR:\nplain\nRECEIPT SIZE: 0 bytes\nRECEIPT: \n");
}

// The same time and key give the same ID, so all three reports are appended to one file. Flush
// must come before the file is read.
TEST_F(ErrorReports, SameIdAppendsEveryReport) {
  TempDir dir;
  auto t = testsupport::LocalTime(2026, 3, 4, 9, 5, 7);
  MockStatService stats(dir.str(), [t] { return t; });
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(MakeErrId(stats, errors::Errorf("failure %v", i), "KEY", bytes::Bytes{}));
  stats.Flush();
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[1], ids[2]);
  std::string text = ReadFile(dir.str() + "/2026/03/04/09/05/" + ids[0] + "-error.txt");
  for (int i = 0; i < 3; ++i) EXPECT_THAT(text, HasSubstr(fmt::Sprintf("ERROR:\nfailure %v\n", i)));
}

// The next report recreates the removed folders. The clock is real here, so the file is found by a
// recursive search.
TEST_F(ErrorReports, RemovedDirectoryIsMadeAgain) {
  TempDir dir;
  std::string errorsDir = dir / "errors";
  MockStatService stats(errorsDir);
  stats.LogTrace("A", "one");
  stats.Flush();
  fs::remove_all(errorsDir);
  std::string id = stats.LogTrace("B", "two");
  stats.Flush();
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(errorsDir)) {
    if (e.path().filename() == id + "-error.txt") found = ReadFile(e.path().string()) == "two";
  }
  EXPECT_TRUE(found);
}

// "errors" is a regular file, so the folder cannot be made. This gives one logged warning, not an
// exception.
TEST_F(ErrorReports, UnwritableDirectoryIsLogged) {
  TempDir dir;
  testsupport::LogCapture log(4);
  std::ofstream(dir / "errors") << "a file";
  MockStatService stats(dir / "errors");
  stats.LogTrace("A", "one");
  stats.Flush();
  auto warnings = log.Messages("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("failed to create errors dir " + dir / "errors" + "/"));
}

// Four threads each write 600 one-line reports under their own key. Each file must hold exactly
// 600 lines, so no report is lost or merged. The scope end drains the queue before the files are
// read.
TEST_F(ErrorReports, ManyReportsFromManyThreads) {
  TempDir dir;
  auto t = testsupport::LocalTime(2026, 3, 4, 9, 5, 7);
  std::vector<std::string> ids(4);
  {
    MockStatService stats(dir.str(), [t] { return t; });
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&, k] {
        for (int i = 0; i < 600; ++i) ids[k] = stats.LogTrace(fmt::Sprintf("K%v", k), fmt::Sprintf("r%v-%v\n", k, i));
      });
    }
    for (auto& th : threads) th.join();
  }
  for (int k = 0; k < 4; ++k) {
    std::string text = ReadFile(dir.str() + "/2026/03/04/09/05/" + ids[k] + "-error.txt");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 600) << k;
    EXPECT_THAT(text, HasSubstr(fmt::Sprintf("r%v-599\n", k)));
  }
}

// --- registry ------------------------------------------------------------------------------

TEST(Registry, EveryTerminalGetsTheSameEntry) {
  // Every terminal gets the national key for algorithm 0 and the P-256 key otherwise, with state
  // 1, server key "0000", version 0x0321, and not from cache.
  const bytes::Bytes national(64, 0xAB), p256(64, 0x01);
  for (int32_t alg : {0, 1, 2}) {
    MockStorage storage(alg, national, p256);
    for (const char* id : {"AB012345678901", "ZZ999999999999"}) {
      auto tid = codec::NewTerminalIDFromString(id).value();
      auto e = storage.GetFiscalDrivePublicKey(tid);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->PublicKey, alg == 0 ? hex::Encode(national) : hex::Encode(p256));
      EXPECT_EQ(e->KeyAlgID, alg);
      EXPECT_EQ(e->State, 1);
      EXPECT_EQ(e->ServerKeyID, "0000");
      EXPECT_EQ(e->AppletVersion, 0x0321);
      EXPECT_FALSE(e->FromCache);
      auto st = storage.GetFiscalDriveRegistryState(tid);
      EXPECT_EQ(st->State, 1);
      EXPECT_EQ(st->Text, "0000");
    }
    // Any input to FindImportedTeminalID gets the same fixed terminal ID back.
    EXPECT_EQ(storage.FindImportedTeminalID("x")->String(), "ZZ000000000000");
  }
}

}  // namespace
}  // namespace varkoll::test_receipt_server
