/*
 * Tests the receipt and z-report decrypters, which take a 159-byte signed record, parse its clear
 * header straight away, and decrypt and check the body only when DecryptVerify is given a key and
 * a SignatureVerifier. The helpers build such records from fixture plaintexts. Each record is an
 * AES-enciphered prefix made of digest or marker bytes plus the start of the record, then the
 * clear tail, then a fixed 64-byte signature. FakeVerifier accepts one signature and keeps every
 * message it was given, so the tests can compare that message with the bytes they expect to be
 * signed. Each test builds the decrypter first and calls DecryptVerify second, because the data
 * hash is filled only by a verification that succeeds.
 */
#include "applet/applet0300/decrypter.h"

#include <gtest/gtest.h>

#include <string>

#include "applet/applet.h"
#include "applet/applet0300/fixture.h"
#include "codec/crypter/crypter0300/aes.h"
#include "rig/rig.h"

namespace varkoll::applet::applet0300 {
namespace {

using namespace testing;
using codec::crypter::crypter0300::AESEncryptBlocks;

// A 16-byte AES key, used by SignedReceipt and SignedZReport unless the caller passes another key.
const bytes::Bytes kKey = H("000102030405060708090a0b0c0d0e0f");
// Stands in for the 32-byte digest at the head of the receipt plaintext; after a successful
// DecryptVerify the decrypter reports it through GetDataHash.
const bytes::Bytes kDigest(32, 0xD1);

// Accepts exactly one signature; remembers the messages it was given.
class FakeVerifier final : public SignatureVerifier {
 public:
  // When fail is set, every VerifyMessage call returns it as an error instead of a verdict.
  explicit FakeVerifier(bytes::Bytes good, errors::Error fail = nullptr)
      : good_(std::move(good)), fail_(std::move(fail)) {}
  bytes::Bytes Raw() const override { return H("04cafe"); }
  // The message is recorded before anything else, so even a failing call leaves it in messages for
  // the error-text checks; otherwise the result is true exactly when the signature equals good_
  // byte for byte.
  tl::expected<bool, errors::Error> VerifyMessage(bytes::View message, bytes::View signature) const override {
    messages.emplace_back(message.begin(), message.end());
    if (fail_) return tl::unexpected(fail_);
    return bytes::Bytes(signature.begin(), signature.end()) == good_;
  }
  // Mutable because VerifyMessage is const; it gets one entry per call, in call order.
  mutable std::vector<bytes::Bytes> messages;

 private:
  bytes::Bytes good_;
  errors::Error fail_;
};

// 64 distinct bytes, 0x80 through 0xBF, appended unencrypted to every record the helpers build.
const bytes::Bytes kSignature = [] {
  bytes::Bytes s(64);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x80 + i);
  return s;
}();

// The plaintext of a signed receipt record: digest, 13 pad bytes, the receipt body.
bytes::Bytes ReceiptPlain(const bytes::Bytes& info) {
  // 32 + 13 + 19 = 64 bytes, four whole AES blocks, so block encryption needs no padding; the
  // remaining 31 receipt bytes, from offset 19 on, stay in clear.
  return bytes::Concat(kDigest, bytes::Bytes(13, 0x0F), bytes::View(info).first(19));
}
// Layout: 64 enciphered bytes, the 31-byte clear tail, then the 64-byte signature, 159 bytes in
// all; value() throws if the key length is refused.
bytes::Bytes SignedReceipt(const bytes::Bytes& info, bytes::View key = kKey) {
  return bytes::Concat(AESEncryptBlocks(key, ReceiptPlain(info)).value(), bytes::View(info).subspan(19),
                       kSignature);
}
bytes::Bytes ZPlain(const bytes::Bytes& info) {
  // An 8-byte marker plus the first 40 z-report bytes makes 48 bytes, three AES blocks.
  return bytes::Concat(H("0102030405060708"), bytes::View(info).first(40));
}
// 48 enciphered + 47 clear (87 − 40) + 64 signature = 159 bytes, the same size as a receipt
// record.
bytes::Bytes SignedZReport(const bytes::Bytes& info, bytes::View key = kKey) {
  return bytes::Concat(AESEncryptBlocks(key, ZPlain(info)).value(), bytes::View(info).subspan(40),
                       kSignature);
}

TEST(ReceiptInfoDecrypter, HeaderWithoutKeyThenDecryptVerify) {
  const bytes::Bytes info = GoodReceipt().b;
  const bytes::Bytes record = SignedReceipt(info);
  ASSERT_EQ(record.size(), 159u);
  rig::LogCapture log(6);
  // Only the clear tail is parsed here, so the header can be read without a key.
  auto d = NewReceiptInfoDecrypter(record);
  ASSERT_TRUE(d) << fmt::Sprintf("%+v", d.error());
  EXPECT_EQ((*d)->ReceiptInfoHeader()->ReceiptSeq().ToLong(), 4242u);
  // Building the decrypter logs one trace line, followed by the header's String, which the next
  // check finds.
  EXPECT_EQ(log.Messages("trace"), std::vector<std::string>{"ReceiptInfoHeader:"});
  EXPECT_NE(log.Text().find("ReceiptSeq          :4242\n"), std::string::npos);
  // Before decryption there is no digest, and String prints the field empty.
  EXPECT_TRUE((*d)->GetDataHash().empty());
  EXPECT_NE((*d)->String().find("DataHash            :\n"), std::string::npos);

  FakeVerifier verifier(kSignature);
  auto got = (*d)->DecryptVerify(kKey, verifier);
  ASSERT_TRUE(got) << fmt::Sprintf("%+v", got.error());
  EXPECT_EQ((*got)->TotalCash().ToLong(), 150000u);
  EXPECT_TRUE((*got)->Sale());
  // Once verification succeeds, the hash becomes the first 32 plaintext bytes.
  EXPECT_EQ((*d)->GetDataHash(), kDigest);
  // The whole 95-byte plaintext is signed, pad bytes included.
  ASSERT_EQ(verifier.messages.size(), 1u);
  // The signed message is the 64 decrypted bytes followed by the 31 clear bytes, not their
  // enciphered form.
  EXPECT_EQ(verifier.messages[0], bytes::Concat(ReceiptPlain(info), bytes::View(info).subspan(19)));
  EXPECT_NE((*d)->String().find("DataHash            :" + hex::Encode(kDigest) + "\n"), std::string::npos);
  const std::string dump = (*d)->Dump("");
  // find returns the first hit and "RECEIPT_INFO" is a prefix of the header tag, so the strict
  // order needs a plain RECEIPT_INFO block to appear before the header's.
  EXPECT_LT(dump.find("RECEIPT_INFO"), dump.find("RECEIPT_INFO_HEADER"));
  EXPECT_NE(dump.find("Signature"), std::string::npos);
}

TEST(ReceiptInfoDecrypter, RefusedSignature) {
  const bytes::Bytes record = SignedReceipt(GoodReceipt().b);
  auto d = NewReceiptInfoDecrypter(record);
  ASSERT_TRUE(d);
  bytes::Bytes other = kSignature;
  // One flipped bit is enough for FakeVerifier to refuse the signature.
  other[0] ^= 1;
  FakeVerifier verifier(other);
  rig::LogCapture log(6);
  auto got = (*d)->DecryptVerify(kKey, verifier);
  ASSERT_FALSE(got);
  // A false verdict becomes ErrBadAppletData, with both signature and message in hex, and the data
  // hash stays unset.
  EXPECT_TRUE(errors::Is(got.error(), ErrBadAppletData));
  EXPECT_EQ(Message(got.error()),
            fmt::Sprintf("signature %x of message %x is not valid", kSignature, verifier.messages.at(0)));
  EXPECT_TRUE((*d)->GetDataHash().empty());
  const auto trace = log.Messages("trace");
  ASSERT_EQ(trace.size(), 4u);
  // rfind at position 0 checks that the first trace line starts with the prefix; the fourth line
  // shows that decryption restored the 50-byte receipt.
  EXPECT_EQ(trace[0].rfind("encryptedInfo: ", 0), 0u);
  EXPECT_EQ(trace[3], fmt::Sprintf("decryptedReceiptInfo: %x", GoodReceipt().b));

  // A verifier error is kept as the cause text and wrapped with the public key hex taken from Raw.
  FakeVerifier broken(kSignature, errors::New("no curve"));
  auto failed = (*d)->DecryptVerify(kKey, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no curve");
  EXPECT_EQ(Message(failed.error()),
            fmt::Sprintf("failed to verify signature %x of message %x with public key 04cafe", kSignature,
                         broken.messages.at(0)));
}

TEST(ReceiptInfoDecrypter, KeysAndSizes) {
  const bytes::Bytes info = GoodReceipt().b;
  // 158 and 160 bytes: any size other than 159 fails before parsing.
  for (auto bad : {SignedReceipt(info).size() - 1, SignedReceipt(info).size() + 1}) {
    bytes::Bytes record = SignedReceipt(info);
    record.resize(bad);
    auto d = NewReceiptInfoDecrypter(record);
    ASSERT_FALSE(d);
    EXPECT_EQ(Message(d.error()), fmt::Sprintf("bad receipt data size %v, it should be 159", bad));
  }
  FakeVerifier verifier(kSignature);
  auto d = NewReceiptInfoDecrypter(SignedReceipt(info));
  ASSERT_TRUE(d);
  // A 15-byte key is not an AES key length, so DecryptVerify fails before the verifier is called.
  auto shortKey = (*d)->DecryptVerify(bytes::View(kKey).first(15), verifier);
  ASSERT_FALSE(shortKey);
  EXPECT_TRUE(verifier.messages.empty()) << "nothing is verified without a usable key";
  // Two copies of kKey make a 32-byte key, which is accepted when the record was built with it.
  const bytes::Bytes key32 = bytes::Concat(kKey, kKey);
  auto d32 = NewReceiptInfoDecrypter(SignedReceipt(info, key32));
  ASSERT_TRUE(d32);
  EXPECT_TRUE((*d32)->DecryptVerify(key32, verifier));

  bytes::Bytes badHeader = SignedReceipt(info);
  // Info offset 39 lies in the clear tail: 64 enciphered bytes minus the 19 receipt bytes they
  // carry gives 45, so the byte sits at 45 + 39 = 84 and the header check sees it without a key.
  badHeader[45 + 39] = 0x07;  // receipt type
  EXPECT_EQ(Message(NewReceiptInfoDecrypter(badHeader).error()), "bad receipt info type 7, expected 2 or 1");
}

TEST(ZReportInfoDecrypter, HeaderWithoutKeyThenDecryptVerify) {
  Record z = GoodZReport();
  z.Put(64, kNoTime);  // an unreadable close time
  rig::LogCapture log(4);
  // The close time at info offset 64 lands at record offset 48 + 24 = 72, in the clear tail, so it
  // is parsed with the header.
  const bytes::Bytes record = SignedZReport(z.b);
  auto d = NewZReportInfoDecrypter(record);
  ASSERT_TRUE(d) << fmt::Sprintf("%+v", d.error());
  // The raw close time is kept as hex even though it does not parse as a time.
  EXPECT_EQ((*d)->ZReportInfoHeader()->CloseTimeRaw(), "0000000000000000");
  EXPECT_EQ((*d)->ZReportInfoHeader()->Number().ToLong(), 7u);
  // The header parse alone logs the one warning about the close time.
  EXPECT_EQ(log.Messages("warning").size(), 1u);

  FakeVerifier verifier(kSignature);
  auto got = (*d)->DecryptVerify(kKey, verifier);
  ASSERT_TRUE(got) << fmt::Sprintf("%+v", got.error());
  EXPECT_EQ((*got)->TotalSaleCard().ToLong(), 200u);
  EXPECT_EQ(verifier.messages.at(0), bytes::Concat(ZPlain(z.b), bytes::View(z.b).subspan(40)));
  EXPECT_EQ(log.Messages("warning").size(), 2u) << "the header is read again with the body";
  const std::string text = (*d)->String();
  const std::string last = "Signature           :" + hex::Encode(kSignature) + "\n";
  ASSERT_GE(text.size(), last.size());
  // The signature line is the last line String prints.
  EXPECT_EQ(text.substr(text.size() - last.size()), last);

  bytes::Bytes flipped = record;
  // The signature starts at 48 + 47 = 95, so offset 100 is its sixth byte; the header still parses
  // and only DecryptVerify refuses the record.
  flipped[100] ^= 0x40;  // a signature byte
  auto fd = NewZReportInfoDecrypter(flipped);
  ASSERT_TRUE(fd);
  auto refused = (*fd)->DecryptVerify(kKey, verifier);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrBadAppletData));

  bytes::Bytes shortRecord = record;
  // 158 bytes, one short of the fixed size.
  shortRecord.pop_back();
  EXPECT_EQ(Message(NewZReportInfoDecrypter(shortRecord).error()),
            "bad z-report data size 158, it should be 159");
}

}  // namespace
}  // namespace varkoll::applet::applet0300
