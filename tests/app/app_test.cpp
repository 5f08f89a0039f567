// Runs the real executable as a subprocess and checks what it prints and how it ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/app.h"

namespace varkoll::app {
namespace {

// status stays -1 until Start sets it. After that it holds the exit code, or 128 plus the signal
// number when the child was killed.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads until read returns 0 at EOF or -1 on error. Short reads are appended, so a large output
// arrives whole.
std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Each test gets its own temporary directory, used as the child's working directory. Relative
// paths such as config.ini or varkoll.log land there and are removed in TearDown.
class Executable : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/varkoll-app-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // The child switches to the test directory, sends stdout and stderr into the pipes, and reads
  // stdin from /dev/null so it can never wait on a terminal. It then execs the binary with its own
  // path as argv[0]. The exit codes 99 (chdir failed) and 98 (exec failed) tell setup failures
  // apart from the program's own statuses.
  Outcome Start(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(99);
      dup2(out[1], 1);
      dup2(err[1], 2);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      std::vector<char*> argv{const_cast<char*>(VARKOLL_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VARKOLL_BIN, argv.data());
      _exit(98);
    }
    // The parent must close its copies of the write ends. Otherwise a writer stays open and Slurp
    // never sees EOF.
    close(out[1]);
    close(err[1]);
    Outcome r;
    r.out = Slurp(out[0]);
    r.err = Slurp(err[0]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // For example, a child killed by SIGKILL (9) is recorded as 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
  }
  std::string File(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteFile(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string dir_;
};

TEST_F(Executable, VersionPrintsTwoLines) {
  // An empty -config= lets -version succeed with no config file present, while the next test shows
  // that leaving it out is fatal.
  Outcome r = Start({"-config=", "-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, testing::MatchesRegex("Version: 8\\.45\nCommit: [0-9a-f]{8}\n"));
  EXPECT_EQ(r.err, "");
}

TEST_F(Executable, MissingConfigFileIsFatalEvenForVersion) {
  // Covers the default config name, -version on its own, and an explicitly named file that is
  // missing. All end with status 1 and print nothing on stdout.
  for (auto args : {std::vector<std::string>{}, {"-version"}, {"-config=other.ini"}}) {
    Outcome r = Start(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::HasSubstr("level=fatal msg=\"failed to load config file: open "));
    EXPECT_THAT(r.err, testing::HasSubstr(": no such file or directory\""));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Executable, HelpAndBadOptionsEndWithTwo) {
  Outcome help = Start({"-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_THAT(help.err, testing::StartsWith("Usage of " VARKOLL_BIN ":\n  -adapt-iso7816-t0-protocol\n"));
  EXPECT_THAT(help.err, testing::HasSubstr("  -log-level value\n    \tLog level (0-panic, 1-fatal, 2-error, "
                                           "3-warn, 4-info, 5-debug, 6-trace, 7-dump, 8-callreport)\n"));
  // The usage text lists some flags but must not list this one.
  EXPECT_THAT(help.err, testing::Not(testing::HasSubstr("  -server-address")));
  Outcome bad = Start({"-log-level", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, testing::StartsWith("invalid value \"x\" for flag -log-level: parse error\nUsage of "));
}

TEST_F(Executable, UnclaimedInvocationPrintsNothing) {
  // The config loads, but "API" and "LIST" differ in case from the claimed "api" and "list" (see
  // ClaimRulesAreExact), so no mode runs and the exit is 0.
  WriteFile("config.ini", "[api]\naddress = 127.0.0.1:1\n");
  for (auto args : {std::vector<std::string>{}, {"-mode=API"}, {"-mode=util", "-op=LIST"}}) {
    Outcome r = Start(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(File("varkoll.log"), "") << "the log file is created, and nothing is written";
}

TEST_F(Executable, ClaimedModeErrorGoesToTheLogAndEndsWithZero) {
  // A TLS directory below the log file cannot be made.
  Outcome r = Start({"-config=", "-mode=util", "-op=tls-root", "-log=out.log", "-tls-dir=out.log/tls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(File("out.log"),
              testing::MatchesRegex("time=\"[-0-9]+ [:0-9]+\" level=error msg=\"mkdir out.log: not a directory\"\n"));
}

TEST_F(Executable, LogToDirectoryFallsBackToStdout) {
  // The API mode without a factory id ends at start; its fatal entry shows where the log went.
  Outcome r = Start({"-config=", "-log=.", "-mode=api", "-log-level=2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, testing::HasSubstr("msg=\"failed to append log file:  open .: is a directory\""));
  EXPECT_THAT(r.out, testing::HasSubstr("level=fatal"));
}

TEST_F(Executable, LogLevelZeroHidesErrors) {
  // Without a factory id the API mode ends at start with status 1; at level 0 not even its
  // fatal entry is written.
  Outcome r = Start({"-config=", "-log=-", "-mode=api", "-log-level=0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST(Modes, EveryModeReadsItsParametersAndOnlyTheClaimedOneRuns) {
  // Parsing runs in-process. Parse returns an error, which is null on success. "-op=nothing" names
  // no util operation.
  module::MixedSourceParams p("varkoll", {"-config=", "-mode=util", "-op=nothing"});
  RegisterParams(p);
  ASSERT_FALSE(p.Parse("config"));
  auto modes = NewModules();
  // NewModules returns the modes in a fixed order. The indices used here and in ClaimRulesAreExact
  // depend on that order.
  ASSERT_EQ(modes.size(), 9u);
  for (auto& m : modes) m->Init(p);
  for (size_t i = 0; i < modes.size(); ++i) {
    if (i == 1) continue;  // the logging mode would reconfigure this test's log
    module::RunResult r = modes[i]->Run();
    EXPECT_FALSE(r.handled) << i;
  }
}

TEST(Modes, ClaimRulesAreExact) {
  struct Case {
    std::vector<std::string> args;
    // Matching is exact and case-sensitive: "Api", "List", a missing -op, and a trailing space are
    // all unclaimed.
    size_t claimedBy;  // index in the fixed order, 99 for none
  } cases[] = {
      {{"-version"}, 0},
      {{"-mode=test-server"}, 2},
      {{"-mode=util", "-op=list"}, 3},
      {{"-mode=util", "-op=remote-terminal"}, 4},
      {{"-mode=util", "-op=tls-root"}, 5},
      {{"-mode=util", "-op=tls-server"}, 6},
      {{"-mode=util", "-op=tls-client"}, 7},
      {{"-mode=api"}, 8},
      {{"-mode=Api"}, 99},
      {{"-mode=util", "-op=List"}, 99},
      {{"-mode=util"}, 99},
      {{"-mode=test-server "}, 99},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // An empty config path means Parse needs no file in the working directory.
    args.push_back("-config=");
    module::MixedSourceParams p("varkoll", args);
    RegisterParams(p);
    ASSERT_FALSE(p.Parse("config"));
    auto modes = NewModules();
    for (auto& m : modes) m->Init(p);
    for (size_t i = 0; i < modes.size(); ++i) {
      // The version mode prints, the test server and the API mode serve (or end the
      // process); only probe the claim of those that are not yet built.
      if (i == 0 || i == 1 || i == 2 || i == 8) continue;
      module::RunResult r = modes[i]->Run();
      EXPECT_EQ(r.handled, i == c.claimedBy) << testing::PrintToString(c.args) << " mode " << i;
      if (r.handled) {
        // A mode that claims the invocation also asks the process to stop afterwards.
        EXPECT_TRUE(r.exit);
      }
    }
  }
}

}  // namespace
}  // namespace varkoll::app
