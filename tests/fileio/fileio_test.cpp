#include "fileio/fileio.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace varkoll::fileio {
namespace {

namespace fs = std::filesystem;

TEST(Fd, MovesOwnershipAndClosesOnce) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Fd a(fds[0]);
  Fd peer(fds[1]);
  Fd b(std::move(a));
  EXPECT_FALSE(a.Valid());
  EXPECT_EQ(b.Get(), fds[0]);
  Fd c;
  c = std::move(b);
  EXPECT_EQ(c.Get(), fds[0]);
  int raw = c.Release();
  EXPECT_FALSE(c);
  c.Reset(raw);
  c.Reset();
  uint8_t x;
  EXPECT_EQ(::recv(peer.Get(), &x, 1, 0), 0);  // the other end was closed
}

TEST(Fd, CloseReportsAndGivesTheDescriptorUp) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Fd a(fds[0]);
  Fd peer(fds[1]);
  EXPECT_EQ(a.Close(), 0);
  EXPECT_FALSE(a.Valid());
  uint8_t x;
  EXPECT_EQ(::recv(peer.Get(), &x, 1, 0), 0);  // closed now, not when a goes
  // Nothing held: the failure a caller checking close() expects, and no descriptor touched.
  errno = 0;
  EXPECT_EQ(a.Close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(peer.Close(), 0);
}

// A scratch folder on disk, removed with what it holds.
class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fileio-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(ReplaceFileTest, WritesAndReplacesWholeWithTheMode) {
  const mode_t old = ::umask(022);
  const std::string path = Path("key");
  ASSERT_FALSE(ReplaceFile(path, bytes::AsView("first"), {.mode = 0400}));
  EXPECT_EQ(Read(path), "first");
  EXPECT_EQ(Mode(path), 0400u);

  // Over an existing file the new one takes its place, with the new mode; a file of 0400
  // is replaced, not opened for writing.
  std::string big(300000, 'x');
  ASSERT_FALSE(ReplaceFile(path, bytes::AsView(big), {.mode = 0600}));
  EXPECT_EQ(Read(path), big);
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_FALSE(ReplaceFile(path, {}, {.mode = 0600}));
  EXPECT_EQ(Read(path), "");

  // The umask narrows the mode unless it is to be exact.
  ::umask(077);
  ASSERT_FALSE(ReplaceFile(Path("narrow.png"), bytes::AsView("p"), {.mode = 0644}));
  EXPECT_EQ(Mode(Path("narrow.png")), 0600u);
  ASSERT_FALSE(ReplaceFile(Path("exact.png"), bytes::AsView("p"), {.mode = 0644, .exactMode = true}));
  EXPECT_EQ(Mode(Path("exact.png")), 0644u);
  ::umask(old);
  // Without the syncs the file is whole all the same.
  ASSERT_FALSE(ReplaceFile(Path("copy"), bytes::AsView(big), {.sync = false}));
  EXPECT_EQ(Read(Path("copy")), big);

  // No temporary file stays behind.
  EXPECT_EQ(Names(), (std::vector<std::string>{"copy", "exact.png", "key", "narrow.png"}));
}

// The default texts name the path; a failure before the rename leaves the old contents and
// takes the temporary file away; wrap sees the step and the temporary name.
TEST_F(ReplaceFileTest, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  ASSERT_FALSE(ReplaceFile(Path("old"), bytes::AsView("kept")));

  auto missing = ReplaceFile(Path("no/such"), bytes::AsView("x"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), "open " + Path("no/such") + ": no such file or directory");

  // A folder in the way fails the rename, after the temporary file was written.
  fs::create_directory(Path("folder"));
  std::ofstream(Path("folder/inside")) << "x";
  struct Case {
    bool hidden;
    std::string prefix;  // then a dot, 16 random hex digits and ".tmp"
  };
  for (const Case& c : {Case{false, Path("folder")}, Case{true, dir_ + "/.folder"}}) {
    SCOPED_TRACE(c.hidden);
    std::vector<Step> steps;
    std::string temp;
    auto err = ReplaceFile(Path("folder"), bytes::AsView("x"), {.hiddenTemp = c.hidden, .wrap = [&](const Failure& f) {
                             steps.push_back(f.step);
                             temp = f.temp;
                             return errors::FromErrno(f.errnum, StepOp(f.step), f.path);
                           }});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "rename " + Path("folder") + ": is a directory");
    EXPECT_EQ(steps, std::vector<Step>{Step::kRename});
    EXPECT_EQ(temp.substr(0, c.prefix.size()), c.prefix);
    EXPECT_TRUE(std::regex_match(temp.substr(c.prefix.size()), std::regex(R"(\.[0-9a-f]{16}\.tmp)"))) << temp;
    EXPECT_FALSE(fs::exists(temp));
  }

  // A write cut short by the file size limit.
  struct rlimit oldLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = oldLimit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto tooBig = ReplaceFile(Path("old"), bytes::AsView(std::string(10000, 'y')));
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig.Text(), "write " + Path("old") + ": file too large");

  EXPECT_EQ(Read(Path("old")), "kept");
  EXPECT_EQ(Names(), (std::vector<std::string>{"folder", "old"}));
}

TEST(FolderOf, Paths) {
  EXPECT_EQ(FolderOf("name"), ".");
  EXPECT_EQ(FolderOf("/name"), "/");
  EXPECT_EQ(FolderOf("a/b/name"), "a/b");
  EXPECT_EQ(FolderOf("/a/name"), "/a");
}

}  // namespace
}  // namespace varkoll::fileio
