/*
 * Checks the vocabulary of the store: FileType names, bucket ids and ack pairing, Field key names,
 * and which FileState values AllowSendFile accepts for sending.
 */
#include <gtest/gtest.h>

#include "fmt/fmt.h"
#include "storage/storage.h"

namespace varkoll::storage {
namespace {

// Unnamed numbers print as "" and map to 0 both ways. Each named file type pairs with the ack type
// 20 above it, for example 9 with 29, and the archive type 100 has no ack.
TEST(FileTypeTest, NamesAndAckPairs) {
  struct Case {
    int type;
    std::string name;
    int ack;     // FileTypeToAckType
    int file;    // AckTypeToFileType
  };
  const Case cases[] = {
      {0, "", 0, 0},
      {1, "full-receipt", 21, 0},
      {2, "z-report", 22, 0},
      {3, "receipt", 23, 0},
      {4, "advance-receipt", 24, 0},
      {5, "credit-receipt", 25, 0},
      {6, "", 0, 0},
      {9, "encoded-full-receipt-body", 29, 0},
      {20, "", 0, 0},
      {21, "full-receipt-ack", 0, 1},
      {22, "z-report-ack", 0, 2},
      {23, "receipt-ack", 0, 3},
      {24, "advance-receipt-ack", 0, 4},
      {25, "credit-receipt-ack", 0, 5},
      {26, "", 0, 0},
      {29, "encoded-full-receipt-body-ack", 0, 9},
      {100, "full-receipt-archive", 0, 0},
      {120, "", 0, 0},
      {200, "", 0, 0},
      {255, "", 0, 0},
  };
  for (const auto& c : cases) {
    FileType t(static_cast<uint8_t>(c.type));
    // String and %v formatting must agree for every value, named or not.
    EXPECT_EQ(t.String(), c.name) << c.type;
    EXPECT_EQ(fmt::Sprintf("%v", t), c.name) << c.type;
    // The bucket id is always the single type byte, even for types with no name.
    EXPECT_EQ(t.BucketID(), bytes::Bytes{static_cast<uint8_t>(c.type)});
    EXPECT_EQ(int(FileTypeToAckType(t)), c.ack) << c.type;
    EXPECT_EQ(int(AckTypeToFileType(t)), c.file) << c.type;
  }
}

// Keys 1 to 13 are named and 0x81 is the archive name; 0, 14, 0x80 and 0xff have no name.
TEST(FieldTest, Names) {
  const std::pair<int, std::string> cases[] = {
      {0, ""},           {1, "state"},         {2, "factory-id"},   {3, "terminal-id"},
      {4, "applet-version"}, {5, "file-version"}, {6, "receipt-seq"}, {7, "close-time"},
      {8, "create-time"},    {9, "update-time"},  {10, "file-header"}, {11, "file-body"},
      {12, "crypto-param-set"}, {13, "notice"},   {14, ""},            {0x80, ""},
      {0x81, "archive-file-name"}, {0xff, ""},
  };
  for (const auto& [key, name] : cases) {
    EXPECT_EQ(Field(static_cast<uint8_t>(key)).String(), name) << key;
  }
}

// Only "new", "postponed" and "postponed-1" to "postponed-9" may be sent. Matching is exact, so
// "New", "new " and "postponed-10" are refused.
TEST(FileStateTest, OnlyPendingStatesAreSent) {
  const std::pair<std::string, bool> cases[] = {
      {"new", true},          {"postponed", true},   {"postponed-1", true},  {"postponed-5", true},
      {"postponed-9", true},  {"postponed-10", false}, {"postponed-0", false}, {"rejected", false},
      {"sent", false},        {"bad", false},        {"banned", false},      {"ack-error", false},
      {"ack", false},         {"", false},           {"New", false},         {"new ", false},
  };
  for (const auto& [state, sent] : cases) {
    EXPECT_EQ(AllowSendFile(state), sent) << state;
    // A FileState prints back exactly the text it was built from.
    EXPECT_EQ(fmt::Sprintf("%v", FileState(state)), state);
  }
}

}  // namespace
}  // namespace varkoll::storage
