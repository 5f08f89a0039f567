// The drive methods against the emulated drive behind the rig's pcscd: what each answers,
// the version test, the argument checks that never reach the card, and the status words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/drive_fixture.h"

namespace varkoll::apitest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// Every test inserts its own drive or card before calling through the fixture's in-process Api and
// dispatcher.
class DriveMethods : public DriveMethodsRig {};

TEST_F(DriveMethods, InformationOfAFreshDrive) {
  Drive();
  Json info = Call("GetInfo", Json::object());
  ASSERT_TRUE(info.contains("result")) << info.dump();
  // The keys are compared in order, so the response must keep this field order, not only this set
  // of fields.
  EXPECT_THAT(Keys(info["result"]),
              ElementsAre("TerminalID", "AppletVersion", "CurrentReceiptSeq", "CurrentTime", "ReceiptCount",
                          "ReceiptMaxCount", "ZReportCount", "ZReportMaxCount", "AvailablePersistentMemory",
                          "AvailableResetMemory", "AvailableDeselectMemory"));
  EXPECT_EQ(info["result"]["TerminalID"], "UZ000000001234");
  EXPECT_EQ(info["result"]["AppletVersion"], "0321");
  // Only the length is pinned, because the time's value changes from run to run.
  EXPECT_EQ(info["result"]["CurrentTime"].get<std::string>().size(), 19u);

  // This id is 20 bytes: the rig's 18-byte factory id followed by FFFF, and the test still expects
  // a result for it.
  Json memory = Call("GetFiscalMemoryInfo", {{"FactoryID", "479050324790503200001122334455667788FFFF"}});
  ASSERT_TRUE(memory.contains("result")) << memory.dump();
  EXPECT_THAT(Keys(memory["result"]),
              ElementsAre("TerminalID", "AppletVersion", "CurrentReceiptSeq", "CurrentTime",
                          "AccumulatedSaleCash", "AccumulatedRefundCash", "AccumulatedSaleCard",
                          "AccumulatedRefundCard", "AccumulatedSaleVAT", "AccumulatedRefundVAT"));
}

TEST_F(DriveMethods, MessagesPassThroughToTheDrive) {
  auto& drive = Drive();
  // Each row pairs a method with the hex it forwards; the expected answers are the sent data bytes
  // in reverse order and in lowercase, so "a1B2" goes out as A1B2 and comes back as "b2a1".
  struct Case {
    std::string method;
    Json params;
    std::string key;     // reply field with the drive's answer, or empty
    std::string answer;  // its value
    std::string sent;    // the start of the command the card got
  } cases[] = {
      {"Initialize", {{"ServerMessage", "0102AB"}}, "Reply", "ab0201", "008000000301 02AB"},
      {"Lock", {{"Challenge", "a1B2"}}, "Challenge", "b2a1", "008F000002A1B2"},
      {"Configure", {{"Config", "00ff"}, {"Type", 7}}, "", "", "0081070002 00FF"},
  };
  for (const auto& c : cases) {
    // Cleared per case, so a command from an earlier case cannot satisfy this case's search.
    drive.ClearTrace();
    Json r = Call(c.method, c.params);
    ASSERT_TRUE(r.contains("result")) << c.method << r.dump();
    EXPECT_EQ(r["result"]["AppletVersion"], "0321");
    if (!c.key.empty()) {
      EXPECT_EQ(r["result"][c.key], c.answer) << c.method;
    } else {
      EXPECT_THAT(Keys(r["result"]), ElementsAre("AppletVersion"));
    }
    // The space only separates the command header from its data and is removed before comparing.
    // For Configure, Type 7 lands in the third byte of 0081070002, followed by the two data bytes
    // 00FF.
    std::string sent = c.sent;
    sent.erase(std::remove(sent.begin(), sent.end(), ' '), sent.end());
    bool found = false;
    // Passes if any command the card got during this case starts with the expected bytes.
    for (const auto& cmd : drive.Commands()) found = found || cmd.rfind(sent, 0) == 0;
    EXPECT_TRUE(found) << c.method << " " << ::testing::PrintToString(drive.Commands());
  }
}

TEST_F(DriveMethods, StatusWordsBecomeTheirCodes) {
  // The emulator answers the Initialize command (80) with status word 9001 and the information
  // query (82) with 9008; the expected codes are these words read as hex numbers: 0x9001 is 36865
  // and 0x9008 is 36872.
  Drive({"--sw", "80:9001", "--sw", "82:9008"});
  struct Case {
    std::string method;
    Json params;
    int64_t code;
    std::string message;
  } cases[] = {
      {"Initialize", {{"ServerMessage", "00"}}, 36865, "ERROR_ALREADY_INITIALIZED"},
      {"GetInfo", Json::object(), 36872, "ERROR_RECEIPT_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    Json r = Call(c.method, c.params);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_EQ(r["error"]["message"], c.message);
    // The data repeats the message name inside a longer text.
    EXPECT_THAT(r["error"]["data"].get<std::string>(), HasSubstr(c.message));
  }
}

TEST_F(DriveMethods, AppletVersionsOutsideTheCommandSetAreRefused) {
  // The versions just below and just above the accepted range are refused, and the lowest and
  // highest accepted ones are served.
  struct Case {
    std::string version;
    bool accepted;
  } cases[] = {{"02ff", false}, {"0400", false}, {"0300", true}, {"03ff", true}};
  for (const auto& c : cases) {
    auto& drive = Drive({}, c.version);
    for (const std::string method : {"GetInfo", "GetFiscalMemoryInfo", "Lock"}) {
      Json r = Call(method, {{"Challenge", "01"}});
      if (c.accepted) {
        EXPECT_TRUE(r.contains("result")) << c.version << method << r.dump();
      } else {
        ASSERT_TRUE(r.contains("error")) << c.version << method << r.dump();
        // A refused version fails each of the three methods with the same code and message and
        // with null data.
        EXPECT_EQ(r["error"]["code"], 65525);
        EXPECT_EQ(r["error"]["message"], "unsupported applet version");
        EXPECT_TRUE(r["error"]["data"].is_null());
      }
    }
    // The slot is waited empty before the next case inserts a drive of the next version into slot
    // 0.
    drive.Stop();
    WaitCard(0, false);
  }
}

TEST_F(DriveMethods, BadArgumentsNeverReachTheCard) {
  auto& drive = Drive();
  // 34 hex digits are 17 bytes, one short of the 18 bytes the factory id has.
  const std::string long34 = std::string(kRigFactoryID).substr(0, 34);
  struct Case {
    std::string method;
    Json params;
    std::string data;  // start of the data
  } cases[] = {
      {"Initialize", {{"ServerMessage", "abc"}}, "odd length hex string"},
      {"Lock", {{"Challenge", "zz"}}, "invalid byte"},
      {"Configure", {{"Config", std::string(512, 'a')}}, "data of 256 bytes is longer than 255 bytes"},
      {"GetInfo", {{"FactoryID", long34}}, "illegal factory id value: "},
      {"Initialize", {{"ServerMessage", "00"}, {"FactoryID", "xyz"}}, "illegal factory id value: "},
  };
  // Every row must be refused by the argument checks, with the per-case trace still empty
  // afterwards; 512 hex digits are 256 bytes, one past the 255 allowed.
  for (const auto& c : cases) {
    drive.ClearTrace();
    Json r = Call(c.method, c.params);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], 65532);
    EXPECT_EQ(r["error"]["message"], "illegal argument");
    EXPECT_THAT(r["error"]["data"].get<std::string>(), StartsWith(c.data)) << c.method;
    EXPECT_THAT(drive.Commands(), IsEmpty()) << c.method;
  }
  // At the limit the command goes out.
  Json ok = Call("Configure", {{"Config", std::string(510, 'a')}});
  // 510 hex digits are exactly 255 bytes, the largest Config accepted.
  EXPECT_TRUE(ok.contains("result")) << ok.dump();
}

TEST_F(DriveMethods, WithoutCardOrWithAnotherDrive) {
  // A card with an empty ATR in slot 0: both the query and the listing fail to connect instead of
  // answering.
  Insert(0, {.atr = ""});
  for (const std::string method : {"GetInfo", "ListFiscalDrives"}) {
    Json r = Call(method, Json::object());
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], 65534) << method;
    EXPECT_EQ(r["error"]["message"], "cannot connect card");
    EXPECT_TRUE(r["error"]["data"].is_null());
  }
}

TEST_F(DriveMethods, ListFiscalDrivesSkipsUnknownCards) {
  Drive();
  // The second card in slot 1 is left out of the listing, which names only slot 0's drive by its
  // factory id.
  Insert(1, {.atr = "3b021450"});
  // Null params are accepted by this method.
  Json r = Call("ListFiscalDrives", nullptr);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"], Json::parse(R"({"FactoryID":["479050324790503200001122334455667788"]})"));
}

// With no recognised card the listing still succeeds, with an empty array rather than an error.
TEST_F(DriveMethods, ListFiscalDrivesOfOnlyUnknownCardsIsEmpty) {
  Insert(0, {.atr = "3b021450"});
  Json r = Call("ListFiscalDrives", nullptr);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"], Json::parse(R"({"FactoryID":[]})"));
}

// An id other than the inserted drive's matches no card and gets the same code as a failed
// connection.
TEST_F(DriveMethods, AnotherFactoryIdFindsNoCard) {
  Drive();
  Json r = Call("GetInfo", {{"FactoryID", "000000000000000000000000000000000000"}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], 65534);
}

}  // namespace
}  // namespace varkoll::apitest
