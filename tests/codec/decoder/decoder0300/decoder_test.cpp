/*
 * Tests the 0300 register answer decoder on answers built by answer.h. NewRegisterReceiptResponse
 * splits raw bytes into fields by total size, NewSemiEncryptedReceiptInfo parses the clear part of
 * that result, and NewDecryptedReceiptInfo reads 64 deciphered bytes together with the clear part,
 * so each test builds the stages in that order. DecodeFullReceiptHeaderOnly runs the first two
 * stages on a longer buffer. Errors are checked by kind with errors::Is and by their %+v text.
 */
#include "codec/decoder/decoder0300/decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "answer.h"
#include "codec/bcd/bcd.h"
#include "codec/codec.h"

namespace varkoll::codec::decoder::decoder0300 {
namespace {

using testing::Answer;

// tzset makes the C library read the TZ just set, so the transaction time dumps as +0000 UTC.
class Decoder : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Half-open [from, to): Part(a, 32, 45) is the 13 bytes 32..44.
bytes::View Part(const bytes::Bytes& b, size_t from, size_t to) {
  return bytes::View(b).subspan(from, to - from);
}

// Sizes end at field borders: 159 stops after the signature at 95..158, 191 adds the enciphered
// key at 159..190, and 229 adds the clear key at 191..222 and the fiscal sign at 223..228; fields
// past the end stay empty.
TEST_F(Decoder, AnswerSizesFillTheFieldsPresent) {
  struct {
    size_t size;
    bool encryptedKey, clearKey;
  } cases[] = {{229, true, true}, {191, true, false}, {159, false, false}};
  for (const auto& c : cases) {
    const bytes::Bytes a = Answer(c.size);
    auto r = NewRegisterReceiptResponse(a);
    ASSERT_TRUE(r) << c.size;
    // The 50 semi-encrypted bytes at 45..94 hold the enciphered tail 45..63 and the 31 clear bytes
    // 64..94.
    EXPECT_TRUE(bytes::Equal((*r)->EncryptedHash, Part(a, 0, 32)));
    EXPECT_TRUE(bytes::Equal((*r)->EncrypterPad, Part(a, 32, 45)));
    EXPECT_TRUE(bytes::Equal((*r)->SemiEncryptedReceiptInfo, Part(a, 45, 95)));
    EXPECT_TRUE(bytes::Equal((*r)->Signature, Part(a, 95, 159)));
    EXPECT_EQ((*r)->EncryptedCipherKey.size(), c.encryptedKey ? 32u : 0u);
    EXPECT_EQ((*r)->CipherKey.size(), c.clearKey ? 32u : 0u);
    EXPECT_EQ((*r)->FiscalSign.size(), c.clearKey ? 6u : 0u);
  }
  auto full = NewRegisterReceiptResponse(Answer(229));
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)->CipherKey, bytes::Bytes(32, testing::kCipherKeyByte));
  EXPECT_EQ((*full)->FiscalSign, testing::kFiscalSign);
}

TEST_F(Decoder, AnswerOfAnotherSizeIsRefused) {
  const bytes::Bytes a = Answer(230);
  // One below and one above each accepted size, plus zero.
  for (size_t size : {0, 158, 160, 190, 192, 228, 230}) {
    auto r = NewRegisterReceiptResponse(bytes::View(a).first(size));
    ASSERT_FALSE(r) << size;
    EXPECT_TRUE(errors::Is(r.error(), ErrBadData));
    EXPECT_EQ(
        fmt::Sprintf("%+v", r.error()),
        fmt::Sprintf(
            "bad receipt register response data size %v, it should be 229, 191, or 159\n  bad data\n", size));
  }
}

TEST_F(Decoder, AnswerDumpHidesTheBodyKey) {
  auto r = NewRegisterReceiptResponse(Answer(229));
  ASSERT_TRUE(r);
  const std::string dump = (*r)->Dump("> ");
  // The clear key's 0xAA bytes must not show as hex; a run of 64 '0' characters, the hex width of
  // 32 bytes, is expected instead.
  EXPECT_EQ(dump.find("aaaa"), std::string::npos) << dump;
  EXPECT_NE(dump.find(std::string(64, '0')), std::string::npos) << dump;
  EXPECT_NE(dump.find(" - FiscalSign: 010203040506\n"), std::string::npos) << dump;
  // Byte fields are listed with an empty value after the label.
  for (const char* label : {"EncryptedHash: \n", "EncryptedPad: \n", "SemiEncryptedReceiptInfo: \n",
                            "Signature: \n", "EncryptedCipherKey: \n", "CipherKey: \n"}) {
    EXPECT_NE(dump.find(label), std::string::npos) << label;
  }
  EXPECT_NE(dump.find("REGISTER_RECEIPT_RESPONSE"), std::string::npos);
  EXPECT_EQ(dump.rfind("> ", 0), 0u);
}

// Clear part at 64..94: time 8 bytes, seq 8, count 2, number 2, type 1, version 2, terminal id 8.
// Numbers are BCD, least significant byte first with the higher digit in the low nibble: seq 0x43
// 0x21 reads 1234, number 0x50 reads 5.
TEST_F(Decoder, OpenPartIsParsed) {
  auto r = NewRegisterReceiptResponse(Answer(229));
  ASSERT_TRUE(r);
  auto info = NewSemiEncryptedReceiptInfo(**r);
  ASSERT_TRUE(info) << info.error().Text();
  const SemiEncryptedReceiptInfo& i = **info;
  // EncryptedInfo is the whole 64 bytes before the clear part: hash, pad and the first 19
  // semi-encrypted bytes.
  EXPECT_TRUE(bytes::Equal(i.EncryptedInfo, Part(Answer(), 0, 64)));
  EXPECT_EQ(i.OpenInfo, testing::kOpenInfo);
  EXPECT_EQ(bcd::PackTime(i.TransactionTime),
            (std::array<uint8_t, 8>{0x20, 0x23, 0x07, 0x05, 0x54, 0x09, 0x08, 0x07}));
  EXPECT_EQ(i.ReceiptSeq.ToLong(), 1234u);
  EXPECT_EQ(i.Count.ToLong(), 12u);
  EXPECT_EQ(i.Number.ToLong(), 5u);
  EXPECT_EQ(i.Type, 1);
  EXPECT_EQ(i.Version, 0x0321);
  EXPECT_EQ(i.TerminalID.String(), "AB012345678901");
  const std::string dump = i.Dump("");
  for (const char* row : {"SEMIENCRYPTED_RECEIPT_INFO", " - EncryptedInfo: \n",
                          " - TransactionTime: 2023-07-05 09:08:07 +0000 UTC\n", " - ReceiptSeq: 1234\n",
                          " - Count: 12\n", " - Number: 5\n", " - Type: 1\n", " - Version: 0321\n",
                          " - TerminalID: AB012345678901\n", " - OpenInfo: \n"}) {
    EXPECT_NE(dump.find(row), std::string::npos) << row << "\n" << dump;
  }
}

// Each case patches a valid 191-byte answer inside the clear part (64 time, 72 seq, 80 count, 83
// the number's second byte, 85 version, 87 terminal id) and expects that cause and a message
// prefix; a fifth time byte of 0x55 gives ErrBadBCDTime, not a digit error.
TEST_F(Decoder, OpenPartFailures) {
  struct {
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* message;
    const errors::Error* cause;
  } cases[] = {
      {64, {0x20, 0x23, 0x07, 0x05, 0x55}, "failed to read transaction time value", &bcd::ErrBadBCDTime},
      {64, {0x20, 0x2A}, "failed to read transaction time value", &bcd::ErrBadBCDDigit},
      {72, {0x0A}, "failed to read receipt seq value", &bcd::ErrBadBCDDigit},
      {80, {0xA0}, "failed to read receipt count value", &bcd::ErrBadBCDDigit},
      {83, {0x0F}, "failed to read receipt number value", &bcd::ErrBadBCDDigit},
      {85, {0x04, 0x00}, "unrecognized applet version 0400", &ErrBadData},
      {85, {0x02, 0xFF}, "unrecognized applet version 02ff", &ErrBadData},
      {87, {0x61}, "failed to read terminal id value", &ErrBadTerminalID},
  };
  for (const auto& c : cases) {
    bytes::Bytes a = Answer(191);
    std::copy(c.bytes.begin(), c.bytes.end(), a.begin() + c.offset);
    auto r = NewRegisterReceiptResponse(a);
    ASSERT_TRUE(r);
    auto info = NewSemiEncryptedReceiptInfo(**r);
    ASSERT_FALSE(info) << c.message;
    EXPECT_TRUE(errors::Is(info.error(), *c.cause)) << c.message << ": " << fmt::Sprintf("%+v", info.error());
    EXPECT_EQ(fmt::Sprintf("%+v", info.error()).rfind(c.message, 0), 0u) << fmt::Sprintf("%+v", info.error());
  }
  // Only the version's high byte must be 0x03; low bytes 0x00 and 0xFF are both kept.
  for (uint8_t low : {0x00, 0xFF}) {
    bytes::Bytes a = Answer(159);
    a[86] = low;
    auto r = NewRegisterReceiptResponse(a);
    ASSERT_TRUE(r);
    auto info = NewSemiEncryptedReceiptInfo(**r);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)->Version, 0x0300 | low);
  }
}

TEST_F(Decoder, OpenPartNeedsAnAnswerFromTheDecoder) {
  RegisterReceiptResponse empty;
  auto info = NewSemiEncryptedReceiptInfo(empty);
  ASSERT_FALSE(info);
  EXPECT_TRUE(errors::Is(info.error(), ErrBadData));
}

// 64 bytes of 0x33: hash 0..31, pad 32..44, sale flag 45, then six-byte BCD cash, card and VAT at
// 46, 52 and 58. Card bytes 00 00 51 put 15 at the third byte, giving 150000.
bytes::Bytes Decrypted(uint8_t sale) {
  bytes::Bytes d(64, 0x33);
  d[45] = sale;
  const bytes::Bytes amounts = {0x43, 0x21, 0, 0, 0, 0, 0x00, 0x00, 0x51, 0, 0, 0, 0x21, 0, 0, 0, 0, 0};
  std::copy(amounts.begin(), amounts.end(), d.begin() + 46);
  return d;
}

TEST_F(Decoder, DecryptedInfoIsParsed) {
  auto r = NewRegisterReceiptResponse(Answer(191));
  ASSERT_TRUE(r);
  auto info = NewSemiEncryptedReceiptInfo(**r);
  ASSERT_TRUE(info);
  // Only 0x00 reads as a sale.
  for (auto [byte, sale] : {std::pair<uint8_t, bool>{0x00, true}, {0x7f, false}, {0x01, false}}) {
    const bytes::Bytes data = Decrypted(byte);
    auto d = NewDecryptedReceiptInfo(data, **info);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ((*d)->Sale, sale);
    EXPECT_EQ((*d)->ReceiptHash, bytes::Bytes(32, 0x33));
    EXPECT_EQ((*d)->Padding, bytes::Bytes(13, 0x33));
    EXPECT_EQ((*d)->ReceivedCash.ToLong(), 1234u);
    EXPECT_EQ((*d)->ReceivedCard.ToLong(), 150000u);
    EXPECT_EQ((*d)->TotalVAT.ToLong(), 12u);
    // The 18 amount bytes joined with the clear part's eight time bytes.
    EXPECT_EQ((*d)->TotalBlock, bytes::Concat(Part(data, 46, 64), Part(Answer(), 64, 72)));
  }
  auto d = NewDecryptedReceiptInfo(Decrypted(0x7f), **info);
  ASSERT_TRUE(d);
  const std::string text = "ReceiptHash: " + std::string(64, '3') +
                           "\nReceivedCash: 1234\nReceivedCard: 150000\nSale: false\nTotalVAT: 12\n";
  EXPECT_EQ((*d)->String(), text);
  // %v and %s give String(), %q quotes it, %d gives nothing, %+v appends Dump, and a width turns
  // into that many spaces of dump prefix.
  EXPECT_EQ(fmt::Sprintf("%v", **d), text);
  EXPECT_EQ(fmt::Sprintf("%s", **d), text);
  EXPECT_EQ(fmt::Sprintf("%q", **d), fmt::Quote(text));
  EXPECT_EQ(fmt::Sprintf("%d", **d), "");
  EXPECT_EQ(fmt::Sprintf("%+v", **d), text + (*d)->Dump(""));
  EXPECT_EQ(fmt::Sprintf("%#3v", **d), text + (*d)->Dump("   "));
  const std::string dump = (*d)->Dump("");
  for (const char* row : {"DECRYPTED_RECEIPT_INFO", " - ReceiptHash: \n", " - Padding: \n",
                          " - Sale: Sale = 0x00, Refund = 0x7f\n", " - ReceivedCash: 1234\n",
                          " - ReceivedCard: 150000\n", " - TotalVAT: 12\n"}) {
    EXPECT_NE(dump.find(row), std::string::npos) << row << "\n" << dump;
  }
}

TEST_F(Decoder, DecryptedInfoFailures) {
  auto r = NewRegisterReceiptResponse(Answer(191));
  ASSERT_TRUE(r);
  auto info = NewSemiEncryptedReceiptInfo(**r);
  ASSERT_TRUE(info);
  // Exactly 64 bytes are required.
  for (size_t size : {0, 63, 65}) {
    auto d = NewDecryptedReceiptInfo(bytes::Bytes(size), **info);
    ASSERT_FALSE(d);
    EXPECT_TRUE(errors::Is(d.error(), ErrBadData));
    EXPECT_EQ(fmt::Sprintf("%+v", d.error()),
              fmt::Sprintf("bad decrypted receipt info data size %v, it should be 64\n  bad data\n", size));
  }
  struct {
    size_t offset;
    const char* message;
  } cases[] = {{46, "failed to read received cash value"},
               {52, "failed to read received card value"},
               {63, "failed to read total vat value"}};
  // 0x0A is not a BCD digit; it is put in the first byte of cash and card and in the last byte of
  // VAT.
  for (const auto& c : cases) {
    bytes::Bytes data = Decrypted(0);
    data[c.offset] = 0x0A;
    auto d = NewDecryptedReceiptInfo(data, **info);
    ASSERT_FALSE(d) << c.message;
    EXPECT_TRUE(errors::Is(d.error(), bcd::ErrBadBCDDigit));
    EXPECT_EQ(fmt::Sprintf("%+v", d.error()).rfind(c.message, 0), 0u) << fmt::Sprintf("%+v", d.error());
  }
  // A SemiEncryptedReceiptInfo with no open info is refused with ErrBadData.
  SemiEncryptedReceiptInfo noOpenInfo;
  auto d = NewDecryptedReceiptInfo(Decrypted(0), noOpenInfo);
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), ErrBadData));
}

// Only the first 191 bytes are read as the answer, so the enciphered key is filled while the clear
// key stays empty although present; the clear part is parsed too, so a bad version at 85 fails the
// call.
TEST_F(Decoder, FullReceiptHeader) {
  bytes::Bytes header = Answer(229);
  header.resize(300, 0xEE);
  auto h = DecodeFullReceiptHeaderOnly(header);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(bytes::Equal(h->answer->EncryptedCipherKey, Part(header, 159, 191)));
  EXPECT_TRUE(h->answer->CipherKey.empty());
  EXPECT_EQ(h->info->TerminalID.String(), "AB012345678901");

  auto short_ = DecodeFullReceiptHeaderOnly(bytes::View(header).first(190));
  ASSERT_FALSE(short_);
  EXPECT_EQ(fmt::Sprintf("%+v", short_.error()),
            "bad encrypted full receipt data size 190, it shouldn't be less 191\n  bad data\n");

  header[85] = 0x04;
  auto bad = DecodeFullReceiptHeaderOnly(header);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrBadData));
}

}  // namespace
}  // namespace varkoll::codec::decoder::decoder0300
