// scripts/demo with the built programs: it ends with status 0 once the sale it registers is
// delivered, acknowledged and handed back to the drive, and leaves the QR code as a PNG.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/support.h"
#include "rig/rig.h"

namespace varkoll::e2e {
namespace {

using ::testing::HasSubstr;

TEST(Demo, RegistersASaleAndEndsWithNoUnacknowledgedReceipt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the demo needs root";
  std::string dir = TempDir("demo");
  Child demo;
  ASSERT_EQ(demo.Start({SourceDir() + "/scripts/demo"}, dir + "/demo.out",
                       {"VARKOLL_BIN=" + VarkollBin(), "VARKOLL_CARD_EMULATOR=" + rig::EmulatorPath(),
                        "VARKOLL_DRIVE_ARGS=" VARKOLL_DRIVE_ARGS, "DEMO_DIR=" + dir + "/files"}),
            "");
  // It writes a line per step and its programs log as they work: stuck only when its output
  // stands still.
  ASSERT_TRUE(WaitProgress([&] { return !demo.Running(); }, [&] { return (long long)demo.Log().size(); }, 120s))
      << "the demo still runs:\n" << demo.Log();
  auto status = demo.Wait(0s);
  ASSERT_TRUE(status.has_value());
  std::string out = demo.Log();
  EXPECT_EQ(*status, 0) << out;
  for (const char* line :
       {"demo: fiscal sign: ", "demo: QR code URL: https://", "demo: unacknowledged receipts on the drive: 0",
        "demo: store file states", "\"ReceiptSeq\"", "demo: done"})
    EXPECT_THAT(out, HasSubstr(line));
  std::string png = ReadFile(dir + "/files/receipt-qr.png");
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The saved image reads back as the printed URL.
  const std::string mark = "demo: QR code URL: ";
  auto at = out.find(mark);
  ASSERT_NE(at, std::string::npos);
  std::string url = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
  Ran scan = Exec({"zbarimg", "-q", "--raw", dir + "/files/receipt-qr.png"});
  EXPECT_EQ(scan.exit, 0) << scan.output;
  EXPECT_THAT(scan.output, ::testing::EndsWith(url + "\n"));  // after any notes of its own
  // Every process the demo started ended with it (each names a path under its folder).
  for (const auto& p : std::filesystem::directory_iterator("/proc")) {
    std::string cmd = ReadFile(p.path().string() + "/cmdline");
    EXPECT_EQ(cmd.find(dir + "/files/"), std::string::npos) << p.path() << " still runs";
  }
}

}  // namespace
}  // namespace varkoll::e2e
