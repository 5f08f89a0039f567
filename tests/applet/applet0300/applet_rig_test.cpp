// The command set against the emulated fiscal applet through the real pcscd, each drive
// operation as one terminal pass.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include "applet/applet0300/applet_v0300.h"
#include "applet/applet0300/decrypter.h"
#include "applet/applet0300/fixture.h"
#include "applet/sw.h"
#include "codec/bcd/bcd.h"
#include "codec/factory_id.h"
#include "codec/terminal_id.h"
#include "codec/util/util.h"
#include "errors/result.h"
#include "rig/national_key.h"
#include "rig/p256.h"
#include "rig/rig.h"
#include "terminal/terminal.h"

namespace varkoll::applet::applet0300 {
namespace {

using namespace testing;

// 32 bytes of one repeated value stand in for the receipt's data hash. CheckSignedReceipts checks
// that the decrypted record gives it back through GetDataHash.
const bytes::Bytes kDigest(32, 0x3C);
// Cash 1500.00, card 250.00, VAT 187.50 (the low six bytes of their BCD8), then the receipt
// time.
const bytes::Bytes kTotalBlock = H(std::string("000051000000"
                                               "000520000000"
                                               "057810000000") +
                                   std::string(kTime1));

// Built from the first 18 bytes of the emulator's CPLC. value() assumes those bytes parse as a
// factory id.
codec::FactoryID DriveID() { return codec::NewFactoryID(bytes::View(H(rig::kCPLC)).first(18)).value(); }

// One terminal pass running op on the applet.
errors::Error Pass(const std::function<errors::Error(Applet&)>& op) {
  // Each call opens a new terminal session to the drive with that id and runs op on an applet
  // built over the session's card. The result is op's error, or the session's own error, and null
  // when both succeed. Because every pass is a separate session, the tests use separate passes to
  // model a reconnect.
  return terminal::Execute(DriveID(), [&](smartcard::Card& card, uint16_t) { return op(*NewApplet(card)); });
}

// Drive puts an emulator in slot 0, with "--fiscal-applet" placed before any extra arguments. It
// returns the emulator so that tests can read and clear its command trace.
class AppletRig : public rig::DriveRig {
 protected:
  rig::Emulator& Drive(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--fiscal-applet");
    return Insert(0, {.extra_args = args});
  }
};

// Before any receipt exists, GetLastRegisteredReceipt fails with ERROR_RECEIPT_NOT_FOUND. After
// one sale and one refund the count is 2: index 1 is the sale and index 2 is the refund. Amounts
// are in hundredths, so 1500.00 cash becomes 150000, 187.50 VAT becomes 18750, and the 250.00 card
// part becomes 25000 in the refund accumulator. Index 3 is past the count and is refused.
TEST_F(AppletRig, CommandsAndOneStepRegistration) {
  Drive();
  ASSERT_FALSE(Pass([](Applet& a) -> errors::Error {
    VK_TRY_ASSIGN(auto version, a.GetVersion());
    EXPECT_EQ(version, 0x0321);
    auto none = a.GetLastRegisteredReceipt();
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().Text(), "ERROR_RECEIPT_NOT_FOUND");
    }
    VK_TRY_ASSIGN(auto sale, a.RegisterSaleReceipt(kDigest, kTotalBlock));
    // A one-step registration answers with 191 bytes of receipt info and a six-byte fiscal sign.
    EXPECT_EQ(sale.receiptInfo.size(), 191u);
    EXPECT_EQ(sale.fiscalSign.size(), 6u);
    VK_TRY(a.RegisterRefundReceipt(kDigest, kTotalBlock));
    VK_TRY_ASSIGN(auto count, a.GetReceiptCount());
    EXPECT_EQ(count, 2);
    VK_TRY_ASSIGN(auto first, a.GetReceiptInfo(1));
    EXPECT_TRUE(first->Sale());
    EXPECT_EQ(first->TotalCash().ToLong(), 150000u);
    EXPECT_EQ(first->TotalVAT().ToLong(), 18750u);
    VK_TRY_ASSIGN(auto second, a.GetReceiptInfo(2));
    EXPECT_FALSE(second->Sale());
    EXPECT_EQ(second->ReceiptSeq().ToLong(), 2u);
    VK_TRY_ASSIGN(auto info, a.GetInfo());
    EXPECT_EQ(info->ReceiptCount().ToLong(), 2u);
    EXPECT_EQ(info->CurrentReceiptSeq().ToLong(), 2u);
    EXPECT_TRUE(info->FirstReceiptTime());
    VK_TRY_ASSIGN(auto memory, a.GetFiscalMemoryInfo());
    EXPECT_EQ(memory->AccumulatedSaleCash().ToLong(), 150000u);
    EXPECT_EQ(memory->AccumulatedRefundCard().ToLong(), 25000u);
    auto missing = a.GetReceiptInfo(3);
    EXPECT_FALSE(missing);
    return nullptr;
  }));
}

TEST_F(AppletRig, ThreeStepSaleAndStatusWordOverride) {
  // "--sw 14:900F" makes the emulator answer instruction 0x14, RegisterRefundReceipt in
  // CommandCases, with 900F. The three-step sale is not touched by it.
  Drive({"--sw", "14:900F"});
  ASSERT_FALSE(Pass([](Applet& a) -> errors::Error {
    auto got = a.RegisterSaleReceipt3Step(kDigest, kTotalBlock);
    EXPECT_EQ(got.step, 3);
    if (!got.answer) return got.answer.error();
    VK_TRY_ASSIGN(auto again, a.GetLastRegisteredReceipt());
    // Reading the last receipt again must give back the same three parts that the three-step
    // answer returned, compared as one concatenation.
    EXPECT_EQ(bytes::Concat(again.receiptInfo, again.key, again.fiscalSign),
              bytes::Concat(got.answer->receiptInfo, got.answer->key, got.answer->fiscalSign));
    auto refused = a.RegisterRefundReceipt(kDigest, kTotalBlock);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(errors::As<SW>(refused.error())->Code, 0x900F);
    }
    return nullptr;
  }));
}

// A refund after a three-step sale goes through all three steps as well. It has its own fiscal
// sign, and the refund-cash accumulator takes the block's cash of 150000.
TEST_F(AppletRig, ThreeStepRefund) {
  Drive();
  ASSERT_FALSE(Pass([](Applet& a) -> errors::Error {
    auto sale = a.RegisterSaleReceipt3Step(kDigest, kTotalBlock);
    if (!sale.answer) return sale.answer.error();
    auto refund = a.RegisterRefundReceipt3Step(kDigest, kTotalBlock);
    EXPECT_EQ(refund.step, 3);
    if (!refund.answer) return refund.answer.error();
    EXPECT_EQ(refund.answer->receiptInfo.size(), 191u);
    EXPECT_NE(refund.answer->fiscalSign, sale.answer->fiscalSign);
    VK_TRY_ASSIGN(auto second, a.GetReceiptInfo(2));
    EXPECT_FALSE(second->Sale());
    EXPECT_EQ(second->ReceiptSeq().ToLong(), 2u);
    VK_TRY_ASSIGN(auto memory, a.GetFiscalMemoryInfo());
    EXPECT_EQ(memory->AccumulatedRefundCash().ToLong(), 150000u);
    return nullptr;
  }));
}

// Commands of the drive, each with its instruction.
struct CommandCase {
  const char* name;
  uint8_t ins;
  std::function<errors::Error(Applet&)> call;
};

// Turns an expected result into its error, or null, so that commands returning values and commands
// returning only an error fit one signature.
template <class R>
errors::Error ErrorOf(const R& r) {
  return r ? errors::Error() : r.error();
}

// A two-byte payload for Initialize, Configure and Lock.
const bytes::Bytes kMessage = H("0102");

std::vector<CommandCase> CommandCases() {
  // The receipt time as a Time value. value() assumes kTime1 unpacks.
  const Time t = codec::bcd::UnpackTime(H(kTime1)).value();
  return {
      {"GetZReportCount", 0x01, [](Applet& a) { return ErrorOf(a.GetZReportCount()); }},
      {"GetZReportsStats", 0x04, [](Applet& a) { return ErrorOf(a.GetZReportsStats()); }},
      {"OpenZReport", 0x09, [t](Applet& a) { return a.OpenZReport(t); }},
      {"DumpZReportIndex", 0x0C, [](Applet& a) { return ErrorOf(a.DumpZReportIndex(0)); }},
      {"DumpZReport", 0x0D, [](Applet& a) { return ErrorOf(a.DumpZReport(1)); }},
      {"GetReceiptCount", 0x10, [](Applet& a) { return ErrorOf(a.GetReceiptCount()); }},
      {"RegisterSaleReceipt", 0x13,
       [](Applet& a) { return ErrorOf(a.RegisterSaleReceipt(kDigest, kTotalBlock)); }},
      {"RegisterRefundReceipt", 0x14,
       [](Applet& a) { return ErrorOf(a.RegisterRefundReceipt(kDigest, kTotalBlock)); }},
      {"RescanReceipts", 0x1A, [](Applet& a) { return ErrorOf(a.RescanReceipts()); }},
      {"DumpReceiptIndex", 0x1C, [](Applet& a) { return ErrorOf(a.DumpReceiptIndex(0)); }},
      {"DumpReceipt", 0x1D, [](Applet& a) { return ErrorOf(a.DumpReceipt(1)); }},
      {"Initialize", 0x80, [](Applet& a) { return ErrorOf(a.Initialize(kMessage)); }},
      {"Configure", 0x81, [](Applet& a) { return a.Configure(kMessage, 2); }},
      {"GetInfo", 0x82, [](Applet& a) { return ErrorOf(a.GetInfo()); }},
      {"GetFiscalMemoryInfo", 0x83, [](Applet& a) { return ErrorOf(a.GetFiscalMemoryInfo()); }},
      {"Lock", 0x8F, [](Applet& a) { return ErrorOf(a.Lock(kMessage)); }},
  };
}

TEST_F(AppletRig, EachCommandAsTheDriveAnswers) {
  Drive();
  ASSERT_FALSE(Pass([&](Applet& a) -> errors::Error {
    // Every command must succeed against the plain emulator. The two lines after this one also fix
    // the exact answer bytes of two of them.
    for (const auto& c : CommandCases()) EXPECT_FALSE(c.call(a)) << c.name;
    EXPECT_EQ(a.Lock(kMessage).value_or(bytes::Bytes{}), H("0201"));
    EXPECT_EQ(a.DumpReceipt(0x0102).value_or(bytes::Bytes{}), H("1d01021d0102"));
    return nullptr;
  }));
}

// Data from outside that does not fit the one-byte length never reaches the drive.
TEST_F(AppletRig, OverlongDataIsRefusedBeforeTransmitting) {
  // The trace is cleared inside the pass, so earlier traffic does not count. An empty trace then
  // proves that the 256-byte command was refused before anything was sent.
  auto& drive = Drive();
  ASSERT_FALSE(Pass([&](Applet& a) -> errors::Error {
    drive.ClearTrace();
    auto got = a.Initialize(bytes::Bytes(256, 0x42));
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), smartcard::ErrCommandTooLong)) << fmt::Sprintf("%+v", got.error());
    }
    EXPECT_TRUE(drive.Commands().empty());
    // 255 is the largest length a one-byte length field can hold, so this call must pass.
    EXPECT_TRUE(a.Initialize(bytes::Bytes(255, 0x42))) << "255 bytes fit";
    return nullptr;
  }));
}

TEST_F(AppletRig, EachCommandWithAStatusWord) {
  std::vector<std::string> args;
  for (const auto& c : CommandCases()) {
    args.push_back("--sw");
    // One override per command instruction, formatted as two hex digits, so every command is
    // answered with 9001. A call that returns null or a non-SW error yields 0 and fails the check.
    args.push_back(fmt::Sprintf("%02X:9001", unsigned{c.ins}));
  }
  Drive(args);
  ASSERT_FALSE(Pass([&](Applet& a) -> errors::Error {
    for (const auto& c : CommandCases()) {
      const errors::Error e = c.call(a);
      const SW* sw = errors::As<SW>(e);
      EXPECT_EQ(sw ? sw->Code : 0, 0x9001) << c.name;
    }
    return nullptr;
  }));
}

// A T=0 card: every answer with data is fetched by GET RESPONSE.
TEST_F(AppletRig, T0Card) {
  auto& drive = Drive({"--t0"});
  // The global T=0 adaptation is switched off again after the pass, whatever the pass returned.
  // The error is stored first so that the ASSERT cannot skip the reset.
  smartcard::AdaptISO7816T0Protocol = true;
  const errors::Error err = Pass([](Applet& a) -> errors::Error {
    auto sale = a.RegisterSaleReceipt3Step(kDigest, kTotalBlock);
    if (!sale.answer) return sale.answer.error();
    EXPECT_EQ(sale.answer->receiptInfo.size(), 191u);
    VK_TRY_ASSIGN(auto info, a.GetInfo());
    EXPECT_EQ(info->ReceiptCount().ToLong(), 1u);
    return nullptr;
  });
  smartcard::AdaptISO7816T0Protocol = false;
  ASSERT_FALSE(err) << fmt::Sprintf("%+v", err);
  const auto commands = drive.Commands();
  // GET RESPONSE (instruction C0) commands must appear in the trace with these lengths. GetInfo
  // must go out with an explicit Le 00, where applet_test expects "00820000".
  for (auto fetch : {"00C0000080", "00C0000065"})  // the two reads of the registration answer
    EXPECT_NE(std::find(commands.begin(), commands.end(), fetch), commands.end()) << fetch;
  EXPECT_NE(std::find(commands.begin(), commands.end(), "0082000000"), commands.end()) << "Le 00 added";
}

// A failure without a status word in step 2, then the three-step recovery in a new pass.
TEST_F(AppletRig, ThreeStepRecoveryAfterDroppedLink) {
  // The emulator drops the link during the second step, so the error carries no status word.
  // WaitCard(0, true) waits until the card is present again before a new pass runs recovery. A
  // count of 1 shows that recovery did not register the receipt a second time.
  Drive({"--drop-after", "25"});
  const errors::Error failed = Pass([](Applet& a) -> errors::Error {
    auto got = a.RegisterSaleReceipt3Step(kDigest, kTotalBlock);
    EXPECT_EQ(got.step, 2);
    if (got.answer) return nullptr;
    EXPECT_EQ(errors::As<SW>(got.answer.error()), nullptr) << "no status word";
    return got.answer.error();
  });
  ASSERT_TRUE(failed);
  ASSERT_TRUE(WaitCard(0, true));
  ASSERT_FALSE(Pass([](Applet& a) -> errors::Error {
    VK_TRY_ASSIGN(auto got, a.RegisterSaleReceipt3StepRecover());
    EXPECT_EQ(got.receiptInfo.size(), 191u);
    VK_TRY_ASSIGN(auto count, a.GetReceiptCount());
    EXPECT_EQ(count, 1) << "registered once";
    return nullptr;
  }));
}

// A one-step registration whose answer was lost, read again with GetLastRegisteredReceipt.
TEST_F(AppletRig, LastRegisteredReceiptAfterDroppedLink) {
  Drive({"--drop-after", "13"});
  // The first pass must fail because its answer is lost. The second pass gets the same receipt
  // back, with the sign of the first registration.
  ASSERT_TRUE(Pass([](Applet& a) -> errors::Error {
    auto got = a.RegisterSaleReceipt(kDigest, kTotalBlock);
    return got ? nullptr : got.error();
  }));
  ASSERT_TRUE(WaitCard(0, true));
  ASSERT_FALSE(Pass([](Applet& a) -> errors::Error {
    VK_TRY_ASSIGN(auto got, a.GetLastRegisteredReceipt());
    EXPECT_EQ(got.receiptInfo.size(), 191u);
    EXPECT_EQ(got.fiscalSign, H("102030400001")) << "the first registration's sign";
    return nullptr;
  }));
}

// The fiscal server's side of a P-256 card key: the card's signatures checked with its point.
class P256Verifier final : public SignatureVerifier {
 public:
  // sha1 selects the SHA-1 form of P-256 verification (algorithm 2). Otherwise the rig's other
  // P-256 form is used (algorithm 1).
  P256Verifier(bytes::Bytes point, bool sha1) : point_(std::move(point)), sha1_(sha1) {}
  bytes::Bytes Raw() const override { return point_; }
  tl::expected<bool, errors::Error> VerifyMessage(bytes::View message, bytes::View signature) const override {
    return rig::p256::Verify(point_, message, signature, sha1_);
  }

 private:
  bytes::Bytes point_;
  bool sha1_;
};

// The key the server shares with the drive: X and zeros (algorithm 1), SHA-1 of X and
// zeros (algorithm 2), the shared point X then Y (algorithm 0).
// The national-standard side (algorithm 0).
class NationalVerifier final : public SignatureVerifier {
 public:
  explicit NationalVerifier(bytes::Bytes point) : point_(std::move(point)) {}
  bytes::Bytes Raw() const override { return point_; }
  tl::expected<bool, errors::Error> VerifyMessage(bytes::View message, bytes::View signature) const override {
    return rig::national::Verify(point_, message, signature);
  }

 private:
  bytes::Bytes point_;
};

// Algorithm 0 uses the national curve and any other value uses P-256. The callers expect a 64-byte
// point in X-then-Y form.
bytes::Bytes PublicPoint(int alg, bytes::View scalar) {
  return alg == 0 ? rig::national::PublicKey(scalar) : rig::p256::PublicKey(scalar);
}

// Maps 0 to the national verifier, 2 to P-256 with SHA-1, and every other value to P-256 without
// SHA-1.
std::unique_ptr<SignatureVerifier> VerifierOf(int alg, const bytes::Bytes& cardPoint) {
  if (alg == 0) return std::make_unique<NationalVerifier>(cardPoint);
  return std::make_unique<P256Verifier>(cardPoint, alg == 2);
}

// Every branch gives 64 bytes. With algorithm 1, a 32-byte X is followed by 32 zeros. With
// algorithm 2, the 20-byte SHA-1 of X is followed by 44 zeros. The decrypters use only the first
// 16 bytes.
bytes::Bytes SharedKey(int alg, bytes::View serverScalar, bytes::View cardPoint) {
  if (alg == 0) return rig::national::Shared(serverScalar, cardPoint);
  const bytes::Bytes x = rig::p256::SharedX(serverScalar, cardPoint);
  if (alg == 1) return bytes::Concat(x, bytes::Bytes(32, 0));
  bytes::Bytes k(SHA_DIGEST_LENGTH);
  SHA1(x.data(), x.size(), k.data());
  k.resize(64, 0);
  return k;
}

// Helpers parameterised by key algorithm (0, 1 or 2). Each one starts its own drive.
class SignedRig : public AppletRig {
 protected:
  void CheckSignedReceipts(int alg);
  void CheckZReportOfAShift(int alg);
};

// A receipt record signed by the drive decrypts and verifies; one flipped byte is refused.
void SignedRig::CheckSignedReceipts(int alg) {
  // Fixed scalars keep the run repeatable. The drive gets the card scalar and the server's point,
  // while the test keeps the server scalar and the card's point, so both sides reach the same
  // shared key.
  const bytes::Bytes cardScalar = H("1f2e3d4c5b6a79880102030405060708090a0b0c0d0e0f101112131415161718");
  const bytes::Bytes serverScalar = H("2a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40414243444546474849");
  const bytes::Bytes cardPoint = PublicPoint(alg, cardScalar);
  ASSERT_EQ(cardPoint.size(), 64u);
  {
    Drive({"--key-alg", std::to_string(alg), "--card-key", hex::Encode(cardScalar), "--server-public",
           hex::Encode(PublicPoint(alg, serverScalar))});
    bytes::Bytes record, answerHead;
    ASSERT_FALSE(Pass([&](Applet& a) -> errors::Error {
      VK_TRY_ASSIGN(auto sale, a.RegisterSaleReceipt(kDigest, kTotalBlock));
      // The first 159 bytes of the 191-byte registration answer must equal the record that
      // GetReceipt(1) returns.
      answerHead.assign(sale.receiptInfo.begin(), sale.receiptInfo.begin() + 159);
      VK_TRY_ASSIGN(auto got, a.GetReceipt(1));
      record = got;
      return nullptr;
    }));
    EXPECT_EQ(record, answerHead) << "the register answer starts with the signed record";
    const bytes::Bytes key = SharedKey(alg, serverScalar, cardPoint);
    const bytes::View k16 = bytes::View(key).first(16);
    const auto verifierPtr = VerifierOf(alg, cardPoint);
    const SignatureVerifier& verifier = *verifierPtr;

    auto d = NewReceiptInfoDecrypter(record);
    ASSERT_TRUE(d) << fmt::Sprintf("%+v", d.error());
    auto info = (*d)->DecryptVerify(k16, verifier);
    ASSERT_TRUE(info) << fmt::Sprintf("%+v", info.error());
    EXPECT_EQ((*info)->TotalCash().ToLong(), 150000u);
    EXPECT_EQ((*d)->GetDataHash(), kDigest);

    // One byte is flipped in each region in turn. If the flip breaks parsing, the decrypter
    // already refuses. Otherwise DecryptVerify must fail with ErrBadAppletData.
    for (size_t at : {size_t(5), size_t(70), size_t(120)}) {  // enciphered part, header, signature
      bytes::Bytes flipped = record;
      flipped[at] ^= 0x01;
      auto fd = NewReceiptInfoDecrypter(flipped);
      if (!fd) continue;  // a header byte that no longer parses is refused anyway
      auto refused = (*fd)->DecryptVerify(k16, verifier);
      ASSERT_FALSE(refused) << at;
      EXPECT_TRUE(errors::Is(refused.error(), ErrBadAppletData)) << at;
    }
  }
}

TEST_F(SignedRig, P256WithSHA256) { CheckSignedReceipts(1); }

// A shift: open, a sale and a refund, close; the Z-report's record and its signed form.
void SignedRig::CheckZReportOfAShift(int alg) {
  const bytes::Bytes cardScalar = H("0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526272829");
  const bytes::Bytes serverScalar = H("3132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f50");
  const bytes::Bytes cardPoint = PublicPoint(alg, cardScalar);
  Drive({"--key-alg", std::to_string(alg), "--card-key", hex::Encode(cardScalar), "--server-public",
         hex::Encode(PublicPoint(alg, serverScalar))});
  const Time opened = codec::bcd::UnpackTime(H(kTime1)).value();
  const Time closed = codec::bcd::UnpackTime(H(kTime2)).value();
  bytes::Bytes record;
  ASSERT_FALSE(Pass([&](Applet& a) -> errors::Error {
    // Closing before any open, and opening twice, are both refused by name. After that the shift
    // is opened, gets one sale and one refund, and is closed, so it covers receipts 1 to 2.
    auto notOpen = a.CloseZReport(closed);
    EXPECT_EQ(notOpen.Text(), "ERROR_ZREPORT_IS_NOT_OPEN");
    if (auto err = a.OpenZReport(opened)) return err;
    EXPECT_EQ(a.OpenZReport(opened).Text(), "ERROR_ZREPORT_IS_ALREADY_OPEN");
    if (auto sale = a.RegisterSaleReceipt(kDigest, kTotalBlock); !sale) return sale.error();
    if (auto refund = a.RegisterRefundReceipt(kDigest, kTotalBlock); !refund) return refund.error();
    if (auto err = a.CloseZReport(closed)) return err;
    VK_TRY_ASSIGN(auto count, a.GetZReportCount());
    EXPECT_EQ(count, 1);
    VK_TRY_ASSIGN(auto info, a.GetZReportInfo(1));
    EXPECT_EQ(info->TotalSaleCount().ToLong(), 1u);
    EXPECT_EQ(info->TotalRefundCash().ToLong(), 150000u);
    EXPECT_EQ(info->FirstReceiptSeq().ToLong(), 1u);
    EXPECT_EQ(info->LastReceiptSeq().ToLong(), 2u);
    EXPECT_EQ(ShortTimeOrNil(info->CloseTime()), "2024-12-31 23:59:58");
    VK_TRY(a.GetZReportInfoByNumber(1));
    VK_TRY_ASSIGN(auto stats, a.GetZReportsStats());
    EXPECT_EQ(stats.total, 1);
    // Only the first stats slot holds a Z-report number. The next slot being 0 shows that no
    // second report exists, and GetZReport(2) is refused as well.
    EXPECT_EQ(stats.numbers[0], 1);
    EXPECT_EQ(stats.numbers[1], 0);
    VK_TRY_ASSIGN(auto got, a.GetZReportByNumber(1));
    record = got;
    EXPECT_FALSE(a.GetZReport(2));
    return nullptr;
  }));
  auto d = NewZReportInfoDecrypter(record);
  ASSERT_TRUE(d) << fmt::Sprintf("%+v", d.error());
  const auto verifierPtr = VerifierOf(alg, cardPoint);
  const SignatureVerifier& verifier = *verifierPtr;
  const bytes::Bytes key = SharedKey(alg, serverScalar, cardPoint);
  auto info = (*d)->DecryptVerify(bytes::View(key).first(16), verifier);
  ASSERT_TRUE(info) << fmt::Sprintf("%+v", info.error());
  EXPECT_EQ((*info)->TotalSaleCash().ToLong(), 150000u);
  // Flipping the top bit of byte 130 still leaves a record that parses, as the next assertion
  // requires, so the refusal has to come from decryption or verification.
  record[130] ^= 0x80;
  auto flipped = NewZReportInfoDecrypter(record);
  ASSERT_TRUE(flipped);
  auto refused = (*flipped)->DecryptVerify(bytes::View(key).first(16), verifier);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrBadAppletData));
}

TEST_F(SignedRig, ZReportOfAShiftP256WithSHA256) { CheckZReportOfAShift(1); }
TEST_F(SignedRig, ZReportOfAShiftP256WithSHA1) { CheckZReportOfAShift(2); }
TEST_F(SignedRig, ZReportOfAShiftNationalCurve) { CheckZReportOfAShift(0); }
TEST_F(SignedRig, P256WithSHA1) { CheckSignedReceipts(2); }
TEST_F(SignedRig, NationalCurve) { CheckSignedReceipts(0); }

// The server's acknowledgements, checked by the drive: a receipt by its sequence number, a
// Z-report by its number (in the reversed form of applets from 0x0321 on).
TEST_F(SignedRig, Acknowledgements) {
  const bytes::Bytes cardScalar = H("1112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30");
  const bytes::Bytes serverScalar = H("4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60");
  Drive({"--key-alg", "1", "--card-key", hex::Encode(cardScalar), "--server-public",
         hex::Encode(rig::p256::PublicKey(serverScalar))});
  const bytes::Bytes key = SharedKey(1, serverScalar, rig::p256::PublicKey(cardScalar));
  const codec::TerminalID tid = codec::NewTerminalID(H(kTID)).value();
  // Turns an integer into the BCD8 sequence or report number that the ack messages carry.
  auto number = [](uint64_t n) { return codec::bcd::NewBCD8fromLong(n).value(); };
  const bytes::Bytes ack1 = codec::util::MakeServerAckMessage(key, tid, number(1)).value();
  const Time t = codec::bcd::UnpackTime(H(kTime1)).value();
  ASSERT_FALSE(Pass([&](Applet& a) -> errors::Error {
    for (int i = 0; i < 2; ++i) {
      if (auto sale = a.RegisterSaleReceipt(kDigest, kTotalBlock); !sale) return sale.error();
    }
    // Flipping byte 20 of a valid ack must make the drive reject its signature.
    bytes::Bytes badDigest = ack1;
    badDigest[20] ^= 1;
    const bytes::Bytes otherTID =
        codec::util::MakeServerAckMessage(key, codec::NewTerminalID(H("4142000000000001")).value(), number(1))
            .value();
    struct Case {
      bytes::View ack;
      const char* want;
    };
    // The three refusals are an ack cut to 47 bytes, an ack with a corrupted byte, and an ack made
    // for another terminal id. None of them may acknowledge anything.
    const Case refusals[] = {{bytes::View(ack1).first(47), "ERROR_ACKNOWLEGE_WRONG_LENGTH"},
                             {badDigest, "ERROR_ACKNOWLEGE_SIGNATURE_INVALID"},
                             {otherTID, "ERROR_ACKNOWLEGE_TERMINAL_ID_MISMATCH"}};
    for (const auto& c : refusals) EXPECT_EQ(a.AckReceipt(c.ack).Text(), c.want);
    if (auto err = a.AckReceipt(ack1)) return err;
    // The acknowledged receipt is gone from the drive, so a second identical ack finds nothing.
    // The count drops to 1 and index 1 now holds sequence 2.
    EXPECT_EQ(a.AckReceipt(ack1).Text(), "ERROR_RECEIPT_NOT_FOUND");
    VK_TRY_ASSIGN(auto count, a.GetReceiptCount());
    EXPECT_EQ(count, 1);
    VK_TRY_ASSIGN(auto first, a.GetReceiptInfo(1));
    EXPECT_EQ(first->ReceiptSeq().ToLong(), 2u) << "index 1 is the first unacknowledged receipt";

    if (auto err = a.OpenZReport(t)) return err;
    if (auto err = a.CloseZReport(t)) return err;
    // This drive reports version 0x0321, so for a Z-report it accepts only the form made by
    // MakeServerAckMessageForZReport. The receipt form is refused as a terminal-id mismatch.
    EXPECT_EQ(a.AckZReport(codec::util::MakeServerAckMessage(key, tid, number(1)).value()).Text(),
              "ERROR_ACKNOWLEGE_TERMINAL_ID_MISMATCH")
        << "a 0x0321 drive reads the reversed form only";
    if (auto err = a.AckZReport(codec::util::MakeServerAckMessageForZReport(key, tid, number(1)).value()))
      return err;
    VK_TRY_ASSIGN(auto stats, a.GetZReportsStats());
    EXPECT_EQ(stats.total, 1);
    EXPECT_EQ(stats.unacknowledged, 0);
    return nullptr;
  }));
}

}  // namespace
}  // namespace varkoll::applet::applet0300
