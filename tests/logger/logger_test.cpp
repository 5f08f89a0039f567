/*
 * Checks the logger's output and behaviour: how single values are quoted, the key=value layout of
 * a line, level filtering and how arguments are joined, caller reporting, whole lines under
 * concurrent writers, and that fatal calls end the process with status 1. The tests that log go
 * through a LogCapture opened at a given level and read back its text. The death tests run each
 * block in a child process and match the child's stderr.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "errors/errors.h"
#include "support/log_capture.h"

namespace varkoll::logger {
namespace {

using Capture = testsupport::LogCapture;

TEST(Logger, ValueQuoting) {
  struct {
    std::string in, want;
  } cases[] = {
      {"started", "started"},
      {"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
      {"sync files with server started", "\"sync files with server started\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there\x01", "\"tab\\there\\x01\""},
      {"a:b", "\"a:b\""},
      {"\xd0\x9f", "\"\xd0\x9f\""},
  };
  // A value of letters, digits and the marks in the second case stays bare; a space, '=', ':', a
  // quote, a control byte or a non-ASCII byte forces quotes, with quotes and control bytes escaped
  // inside them.
  for (const auto& c : cases) EXPECT_EQ(QuoteValue(c.in), c.want) << c.in;
}

TEST(Logger, LineForm) {
  // msg is left out when it is empty; func and file appear only when the caller flag is set, and
  // file is quoted because of its ':'.
  EXPECT_EQ(FormatLine("2024-03-05 14:07:09", kWarn, "started", false, "", ""),
            "time=\"2024-03-05 14:07:09\" level=warning msg=started\n");
  EXPECT_EQ(FormatLine("2024-03-05 14:07:09", kInfo, "", false, "", ""),
            "time=\"2024-03-05 14:07:09\" level=info\n");
  EXPECT_EQ(FormatLine("2024-03-05 14:07:09", kTrace, "x", true, "f", "a/b.cpp:12"),
            "time=\"2024-03-05 14:07:09\" level=trace msg=x func=f file=\"a/b.cpp:12\"\n");
}

TEST(Logger, LevelFilterAndJoinRules) {
  Capture cap(kDebug);
  // Trace is below the capture's debug level, so nothing from this call may appear.
  Tracef("hidden %v", 1);
  // A string argument followed by a non-string gets no added space, giving "client: mutual: true";
  // the Errorln form puts a space between every argument.
  Debug("client: mutual: ", true);
  Info("failed to load config file: ", errors::New("open x: no such file"));
  Errorln("a", 1, "b");
  // Printf writes the raw text with no time or level fields, so the capture ends with exactly what
  // was formatted.
  Printf("raw %d\n", 7);
  std::string text = cap.Text();
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("hidden")));
  EXPECT_THAT(text, testing::HasSubstr("level=debug msg=\"client: mutual: true\"\n"));
  EXPECT_THAT(text, testing::HasSubstr("msg=\"failed to load config file: open x: no such file\"\n"));
  EXPECT_THAT(text, testing::HasSubstr("level=error msg=\"a 1 b\"\n"));
  EXPECT_THAT(text, testing::EndsWith("\nraw 7\n"));
  EXPECT_THAT(text, testing::ContainsRegex("^time=\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\" level=debug"));
}

TEST(Logger, CallerReportingNamesThePlace) {
  Capture cap(kCallReport);
  SetCallerReporting(true);
  Infof("here");
  EXPECT_THAT(cap.Text(), testing::ContainsRegex("msg=here func=TestBody file=\".*logger_test.cpp:[0-9]+\"\n"));
}

TEST(Logger, LinesFromManyThreadsNeverMix) {
  Capture cap(kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Infof("thread %v entry %v %v", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::string text = cap.Text();
  size_t lines = 0;
  // 8 threads × 200 entries give 1600 newlines only when every call writes exactly one whole line.
  for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 1600u);
  // Each message ends in 100 x's and a closing quote, so an x followed by anything other than an x
  // or a quote would mean another thread's text landed inside a line.
  EXPECT_THAT(text, testing::Not(testing::ContainsRegex("x[^x\"]+x")));
}

TEST(LoggerDeath, FatalEndsWithStatusOneEvenAtLevelZero) {
  EXPECT_EXIT(
      {
        SetOutput(STDERR_FILENO);
        Fatal("failed to load config file: ", errors::New("boom"));
      },
      testing::ExitedWithCode(1), "msg=\"failed to load config file: boom\"");
  // With the level at kPanic the message is suppressed and stderr stays empty, yet Fatalf still
  // exits with status 1.
  EXPECT_EXIT(
      {
        SetLevel(kPanic);
        Fatalf("silent");
      },
      testing::ExitedWithCode(1), "^$");
  // A fatal call on a worker thread ends the whole process, not just that thread.
  EXPECT_EXIT(
      {
        std::thread([] { Fatalf("from worker"); }).join();
      },
      testing::ExitedWithCode(1), "from worker");
}

}  // namespace
}  // namespace varkoll::logger
