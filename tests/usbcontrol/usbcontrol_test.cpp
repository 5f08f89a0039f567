/*
 * Checks that USB power control only runs when both shell commands are set, logs each command and
 * its output through the rig log capture, and reports a failing exit status as an error. It also
 * checks how SplitLines turns command output into log lines.
 */
#include "usbcontrol/usbcontrol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig/rig.h"

namespace varkoll::usbcontrol {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(USBControl, DisabledUnlessBothCommandsAreSet) {
  rig::LogCapture log;
  // Each pair leaves at least one command empty, so none of the three controls may run anything or
  // log anything, not even the enable message.
  for (auto [off, on] : {std::pair{"", "touch x"}, std::pair{"touch x", ""}, std::pair{"", ""}}) {
    auto ctl = NewUSBControl(off, on);
    EXPECT_FALSE(ctl->IsEnabled());
    ctl->PowerOffUSB();
    ctl->PowerOnUSB();
  }
  EXPECT_THAT(log.Messages(), IsEmpty());
  EXPECT_TRUE(NewUSBControl("true", "true")->IsEnabled());
  EXPECT_THAT(log.Messages("info"), ElementsAre("usb power control is on"));
}

TEST(USBControl, LogsOutputThenErrorOutputLineByLine) {
  auto ctl = NewUSBControl("printf 'one\\r\\ntwo\\n'; echo three >&2", "exit 1");
  // The capture starts after NewUSBControl, so the construction's "usb power control is on" entry
  // is not among the messages.
  rig::LogCapture log(5);
  ctl->PowerOffUSB();
  auto off = log.Messages();
  ASSERT_EQ(off.size(), 5u);
  EXPECT_EQ(off[0], "usb power off: running /bin/sh -c \"printf 'one\\\\r\\\\ntwo\\\\n'; echo three >&2\"");
  EXPECT_EQ(off[1], "usb power off: /bin/sh -c \"printf 'one\\\\r\\\\ntwo\\\\n'; echo three >&2\"");
  // Output lines come after the two command entries and are indented by four spaces, stdout before
  // stderr. The "\r\n" after "one" is stripped, giving "one" and not "one\r".
  EXPECT_THAT(std::vector(off.begin() + 2, off.end()), ElementsAre("    one", "    two", "    three"));
  EXPECT_THAT(log.Messages("debug"), ElementsAre("    one", "    two", "    three"));
}

TEST(USBControl, FailingCommandGivesAnErrorEntryBeforeTheInfoEntry) {
  auto ctl = NewUSBControl("true", "exit 1");
  rig::LogCapture log(5);
  ctl->PowerOnUSB();
  // The "exit status 1" error comes between the command's running entry and its closing info
  // entry.
  EXPECT_THAT(log.Messages(), ElementsAre("usb power on: running /bin/sh -c \"exit 1\"", "exit status 1",
                                          "usb power on: /bin/sh -c \"exit 1\""));
  EXPECT_THAT(log.Messages("error"), ElementsAre("exit status 1"));
}

TEST(SplitLines, Lines) {
  EXPECT_THAT(SplitLines("a\r\nb\nc"), ElementsAre("a", "b", "c"));
  // An empty line in the middle is kept, but a trailing newline adds no empty last element.
  EXPECT_THAT(SplitLines("a\n\nb\n"), ElementsAre("a", "", "b"));
  // Only "\n" splits, so a lone "\r" with no "\n" after it stays in the line.
  EXPECT_THAT(SplitLines("x\r"), ElementsAre("x\r"));
  EXPECT_THAT(SplitLines(""), IsEmpty());
  // A line of 65535 bytes is still accepted, but one of 65536 bytes ends the split: in "a\n" + big
  // + "\nz" only "a" comes back, and "z" is lost with it.
  std::string ok(65535, 'x'), big(65536, 'y');
  EXPECT_THAT(SplitLines(ok + "\nz"), ElementsAre(ok, "z"));
  EXPECT_THAT(SplitLines("a\n" + big + "\nz"), ElementsAre("a"));
}

}  // namespace
}  // namespace varkoll::usbcontrol
