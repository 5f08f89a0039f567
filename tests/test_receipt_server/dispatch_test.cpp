// Request dispatch and file processing over real TCP, with files made by the emulated drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "codec/crypter/crypter0300/crypter.h"
#include "codec/tlv/tlv.h"
#include "codec/util/util.h"
#include "hex/hex.h"
#include "support/local_time.h"
#include "test_receipt_server/drive.h"
#include "test_receipt_server/processor.h"
#include "test_receipt_server/server_fixture.h"

namespace varkoll::test_receipt_server::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Every test uses this one fixed day, so only the time of day varies. The packed times in file
// names and the Z-report close time in JSON follow from it.
codec::bcd::Time T(int h, int m, int s) { return testsupport::LocalTime(2026, 3, 4, h, m, s); }

// Builds an unencrypted file whose body is the plain receipt TLV. With the defaults, type 4 and
// version 10, the server treats it as an advance, which PlainReceiptFiles checks through the ar4
// suffix.
m5::File Advance(const r10::Receipt& r, uint8_t type = 4, uint8_t version = 10) {
  m5::File f;
  f.Type = type;
  f.Version = version;
  f.Body = r10::EncodeReceipt(r).value().tlv;
  return f;
}

// Takes the file by value and returns the tagged copy, so one base file can be sent both tagged
// and untagged.
m5::File WithTag(m5::File f, const std::string& tag) {
  f.Tag = bytes::FromString(tag);
  return f;
}

class Dispatch : public ServerTest {
 protected:
  // Algorithm 0 with the default keys and TID. tid is declared after drive, so it is initialised
  // from an already constructed drive.
  Drive drive{0, DefaultKeySet()};
  std::string tid = drive.TIDText();
};

TEST_F(Dispatch, SixtyFourFilesAreServedSixtyFiveRefused) {
  Start();
  // Sixty-four copies of one advance receipt, the largest request that is expected to be served.
  std::vector<m5::File> files(64, Advance(SaleReceipt(T(9, 5, 7))));
  Reply r = Send(NewRequest(tid, files));
  EXPECT_EQ(r.Status(), 0);
  ASSERT_EQ(r.response.AckFiles.size(), 64u);
  for (const auto& a : r.response.AckFiles) EXPECT_EQ(a.Status, m5::kAckAccepted);
  // Empties the receipts directory so that the check after the refused request sees only what that
  // request wrote.
  fs::remove_all(receipts_);
  fs::create_directories(receipts_);
  // One more file makes 65.
  files.push_back(files.back());
  Reply refused = Send(NewRequest(tid, files));
  // The whole request is refused: no acknowledgement for any file and no copy written.
  EXPECT_EQ(refused.Status(), m5::kReplyTooManyFiles);
  EXPECT_TRUE(refused.response.AckFiles.empty());
  EXPECT_TRUE(ReceiptFiles().empty());
}

TEST_F(Dispatch, LockSwitch) {
  Options o;
  // With replyLocked, the server answers file requests as not active with reason code 1.
  o.replyLocked = true;
  Start(o);
  // An empty request and a request with one receipt get the same lock reply, so the reply does not
  // depend on the files.
  for (auto files : {std::vector<m5::File>{}, std::vector<m5::File>{Advance(SaleReceipt(T(9, 5, 7)))}}) {
    Reply r = Send(NewRequest(tid, files));
    ASSERT_TRUE(r.response.StatusInfo.has_value());
    EXPECT_EQ(r.response.StatusInfo->StatusCode, m5::kReplyNotActive);
    EXPECT_EQ(r.response.StatusInfo->ReasonCode, 1);
    EXPECT_EQ(r.response.StatusInfo->Notice, tid + " is locked, reason code: 1");
    EXPECT_TRUE(r.response.AckFiles.empty());
  }
  EXPECT_THAT(log_.Messages("warning"), ::testing::Contains("will not accept files due to locked state of " + tid));
  // a fiscal-sign query is still answered
  m5::File q;
  // A fiscal-sign query is still acknowledged. Twenty-two zero bytes match no sign, so it comes
  // back in error rather than refused.
  q.Type = kFileFiscalSignQuery;
  q.Header = bytes::Bytes(22, 0);
  Reply query = Send(NewRequest(tid, {q}));
  EXPECT_EQ(query.Status(), 0);
  ASSERT_EQ(query.response.AckFiles.size(), 1u);
  EXPECT_EQ(query.response.AckFiles[0].Status, m5::kAckInError);
}

TEST_F(Dispatch, NoFilesNoAcknowledgements) {
  Start();
  // A request with no files succeeds with an empty acknowledgement list.
  Reply r = Send(NewRequest(tid));
  EXPECT_EQ(r.Status(), 0);
  EXPECT_TRUE(r.response.AckFiles.empty());
}

TEST_F(Dispatch, TagsAreCopiedAndUnknownTypesGetStatusThree) {
  Start();
  m5::File query;
  // Sent among other files, this query gets the unknown-type status with an empty header and its
  // tag copied, unlike the lone queries in FiscalSignQuery.
  query.Type = kFileFiscalSignQuery;
  query.Header = bytes::Bytes(22, 0);
  // An advance of version 9 is not accepted, so this file comes back in error with its tag.
  m5::File broken = Advance(SaleReceipt(T(9, 5, 7)), 4, 9);
  Reply r = Send(NewRequest(tid, {WithTag(query, "17"), WithTag(broken, "18"), Advance(SaleReceipt(T(9, 5, 7)))}));
  ASSERT_EQ(r.response.AckFiles.size(), 3u);
  EXPECT_EQ(r.response.AckFiles[0].Status, m5::kAckUnknownType);
  EXPECT_TRUE(r.response.AckFiles[0].Header.empty());
  EXPECT_EQ(r.response.AckFiles[0].Tag, bytes::FromString("17"));
  EXPECT_EQ(r.response.AckFiles[1].Status, m5::kAckInError);
  EXPECT_EQ(r.response.AckFiles[1].Tag, bytes::FromString("18"));
  // A tag is copied only when one is set, so the untagged third file gets an empty tag.
  EXPECT_TRUE(r.response.AckFiles[2].Tag.empty());
  EXPECT_EQ(r.response.AckFiles[2].Status, m5::kAckAccepted);
}

// A registry whose drives have another applet version or state.
class FixedStorage final : public Storage {
 public:
  // Every terminal gets the same public-key entry. The mutators report no error, the import lookup
  // fails with "none", the registry state is default and the suspended-key list is empty.
  explicit FixedStorage(DrivePublicKey e) : e_(std::move(e)) {}
  errors::Error AddActivationRequest(const std::string&, const std::string&, const std::string&,
                                     const std::string&) override { return nullptr; }
  errors::Error AddFiscalDrive(const TerminalID&, const std::string&, const BCD8&) override { return nullptr; }
  errors::Error AddImportRequest(const std::string&, const std::string&, const std::string&) override {
    return nullptr;
  }
  tl::expected<TerminalID, errors::Error> FindImportedTeminalID(const std::string&) override {
    return tl::unexpected(errors::New("none"));
  }
  tl::expected<DrivePublicKey, errors::Error> GetFiscalDrivePublicKey(const TerminalID&) override { return e_; }
  tl::expected<DriveRegistryState, errors::Error> GetFiscalDriveRegistryState(const TerminalID&) override {
    return DriveRegistryState{};
  }
  tl::expected<std::vector<std::string>, errors::Error> ListSuspendedServerKeys() override {
    return std::vector<std::string>{};
  }
  errors::Error LockFiscalDriveState(const TerminalID&, const std::string&, const std::string&,
                                     const std::string&) override { return nullptr; }
  errors::Error LogActivationComplete(const std::string&, const std::string&, const std::string&) override {
    return nullptr;
  }
  errors::Error SetFiscalDrive(const TerminalID&, const std::string&, const BCD8&) override { return nullptr; }
  errors::Error SetFiscalDrivePublicKey(const TerminalID&, const std::string&, const std::string&) override {
    return nullptr;
  }
  errors::Error UnlockFiscalDriveState(const TerminalID&, const std::string&, const std::string&,
                                       const std::string&) override { return nullptr; }

 private:
  DrivePublicKey e_;
};

TEST_F(Dispatch, RegistryEntries) {
  struct Case {
    std::string name;
    DrivePublicKey entry;
    bool replied;
    uint8_t status;
  };
  // The default key set's card point, hex-encoded, for the entries below.
  const std::string key = hex::Encode(DefaultKeySet().CardPublic);
  // The entries differ only in the key, the third field, and the fifth field (0x0320 against
  // 0x0321). The first and last cases get no reply, which the test detects through the "state
  // handle error" log.
  const std::vector<Case> cases = {
      {"applet 0320", {key, 0, 1, "0000", 0x0320, false}, false, 0},
      {"applet 0321", {key, 0, 1, "0000", 0x0321, false}, true, 0},
      {"locked state", {key, 0, 5, "0000", 0x0321, false}, true, m5::kReplyNotActive},
      {"no key", {"", 0, 1, "0000", 0x0321, false}, false, 0},
  };
  for (const auto& c : cases) {
    Options o;
    // A new server is started for each case because the store is fixed at start; Stop at the end
    // of the loop frees the server for the next case.
    o.store = std::make_shared<FixedStorage>(c.entry);
    Start(o);
    Reply r = Send(NewRequest(tid, {Advance(SaleReceipt(T(9, 5, 7)))}));
    EXPECT_EQ(r.replied, c.replied) << c.name;
    if (c.replied) {
      EXPECT_EQ(r.Status(), c.status) << c.name;
    } else {
      EXPECT_TRUE(WaitLog("state handle error")) << c.name;
    }
    Stop();
  }
}

TEST_F(Dispatch, FiscalSignQuery) {
  Start();
  // Registers a sale so that the queries can carry the drive's real sign.
  Registered reg = drive.Register(SaleReceipt(T(9, 5, 7)), true);
  ASSERT_EQ(reg.fiscalSign.size(), 6u);
  // The 22-byte query header: the 8-byte BCD sequence number, the packed time, and the 6-byte
  // fiscal sign. Since 8 + 8 + 6 = 22, the packed time takes 8 bytes.
  bytes::Bytes header = bytes::Concat(codec::bcd::NewBCD8fromLong(reg.seq)->Raw(), codec::bcd::PackTime(T(9, 5, 7)),
                                      reg.fiscalSign);
  bytes::Bytes otherDigit = header;
  // Changes the last byte of the sign: 0x00 becomes 0x01, and any other value drops by one, so
  // 0x35 becomes 0x34.
  otherDigit[21] = otherDigit[21] == 0x00 ? 0x01 : uint8_t(otherDigit[21] - 1);
  bytes::Bytes badNibble = header;
  // Gives the first byte of the BCD sequence number a high nibble of 10.
  badNibble[0] = 0xA0;
  struct Case {
    std::string name;
    bytes::Bytes header;
    uint8_t status;
  };
  // Bytes after the first 22 are accepted. A header one byte short of 22 fails.
  const std::vector<Case> cases = {
      {"the drive's sign", header, m5::kAckAccepted},
      {"longer header", bytes::Concat(header, bytes::Bytes{1, 2, 3}), m5::kAckAccepted},
      {"one digit changed", otherDigit, m5::kAckInError},
      {"21 bytes", bytes::Bytes(header.begin(), header.begin() + 21), m5::kAckInError},
      {"nibble above 9", badNibble, m5::kAckInError},
  };
  for (const auto& c : cases) {
    m5::File q;
    q.Type = kFileFiscalSignQuery;
    q.Header = c.header;
    Reply r = Send(NewRequest(tid, {WithTag(q, "9")}));
    EXPECT_EQ(r.Status(), 0) << c.name;
    ASSERT_EQ(r.response.AckFiles.size(), 1u) << c.name;
    EXPECT_EQ(r.response.AckFiles[0].Status, c.status) << c.name;
    // For these lone queries, the tag set on the query is not copied back.
    EXPECT_TRUE(r.response.AckFiles[0].Tag.empty()) << c.name;
  }
  // A mismatched sign is also logged as a warning.
  EXPECT_THAT(log_.Messages("warning"), ::testing::Contains(HasSubstr("fiscal signs did not match, got ")));
}

// --- full receipts -------------------------------------------------------------------------

TEST_F(Dispatch, FullReceiptAccepted) {
  Start();
  // A registered sale sent as the drive's full receipt, tagged 41.
  Registered reg = drive.Register(SaleReceipt(T(9, 5, 7)), true);
  m5::File f = WithTag(drive.FullReceipt(reg), "41");
  Reply r = Send(NewRequest(tid, {f}));
  ASSERT_EQ(r.response.AckFiles.size(), 1u);
  const auto& ack = r.response.AckFiles[0];
  EXPECT_EQ(ack.Status, m5::kAckAccepted) << Text(ack.Header);
  EXPECT_EQ(ack.Tag, bytes::FromString("41"));
  // The 16-byte acknowledgement header starts with the drive's 8-byte TID. The 48-byte body is
  // what the drive checks in AckReceipt.
  ASSERT_EQ(ack.Header.size(), 16u);
  EXPECT_EQ(bytes::Bytes(ack.Header.begin(), ack.Header.begin() + 8), drive.TID());
  EXPECT_EQ(ack.Body.size(), 48u);
  auto files = ReceiptFiles();
  ASSERT_EQ(files.size(), 2u);
  // The raw copy's name is the TID text, 0321, the sequence number padded to 16 digits, and .ef4.
  // Sequence 1 gives UZ000000001234-0321-0000000000000001.ef4 in a directory named after the TID,
  // and the JSON copy adds .json.
  std::string stem = "UZ000000001234-0321-" + fmt::Sprintf("%016v", reg.seq) + ".ef4";
  EXPECT_THAT(files[0], ::testing::EndsWith("/UZ000000001234/" + stem));
  EXPECT_THAT(files[1], ::testing::EndsWith("/UZ000000001234/" + stem + ".json"));
  // the JSON copy went to the sender with its path
  auto calls = sender_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The sender receives the path under the receipts directory, while ReceiptFiles lists paths
  // relative to that directory.
  EXPECT_EQ(calls[0].path, receipts_ + "/" + files[1]);
  EXPECT_THAT(calls[0].json, HasSubstr("\"FiscalSign\": \"" + hex::Encode(reg.fiscalSign) + "\""));
  // the raw copy is the file's encoding
  EXPECT_EQ(ReadFile(receipts_ + "/" + files[0]), bytes::AsString(f.Encode().value()));
  // the drive accepts the acknowledgement and drops the receipt
  EXPECT_EQ(drive.ReceiptCount(), 1u);
  // The drive holds one receipt before the acknowledgement and none after it.
  EXPECT_EQ(drive.AckReceipt(ack.Body), 0x9000);
  EXPECT_EQ(drive.ReceiptCount(), 0u);
}

TEST_F(Dispatch, FullReceiptFailures) {
  Start();
  using Change = std::function<void(m5::File&, Registered&)>;
  // A second drive whose TID ends in 5678, so its files mismatch the request's TID.
  Drive other(0, DefaultKeySet(), {'U', 'Z', 0, 0, 0, 0, 0x56, 0x78});
  struct Case {
    std::string name;
    std::function<m5::File()> make;
    std::string text;  // empty: accepted
  };
  // Each maker registers a fresh sale on the fixture's drive when it is called, so every case
  // starts from its own valid full receipt before change spoils it.
  auto base = [&](Change change) {
    return [&, change] {
      Registered reg = drive.Register(SaleReceipt(T(9, 5, 7)), true);
      m5::File f = drive.FullReceipt(reg);
      change(f, reg);
      return f;
    };
  };
  // Enciphers with the same 32-byte body key at offset 191 that FullReceipt uses, so the body
  // still decrypts and a later check has to catch the edit.
  auto reencrypt = [&](m5::File& f, const Registered& reg, const bytes::Bytes& padded) {
    f.Body = codec::crypter::crypter0300::Encrypt(bytes::View(reg.answer).subspan(191, 32), padded).value();
  };
  // Edits a copy of the registered receipt. The header still holds the original hash and total
  // block, so the server finds the mismatch.
  auto withReceipt = [&](std::function<void(r10::Receipt&)> edit, bool pad = true) {
    return base([&, edit, pad](m5::File& f, Registered& reg) {
      r10::Receipt r = reg.receipt;
      edit(r);
      auto tlv = r10::EncodeReceipt(r).value().tlv;
      reencrypt(f, reg, pad ? r10::PaddEncodedReceipt(tlv) : tlv);
    });
  };
  // The receipt element with one more element inside.
  auto withElement = [&](bytes::Bytes extra) {
    // Decodes the receipt TLV, appends extra to the value of the first top-level element and
    // re-encodes it under tag 0x8D. An inner tag 0x05 is then reported as path 8d.05.
    return base([&, extra](m5::File& f, Registered& reg) {
      auto tree = codec::tlv::Decode(r10::EncodeReceipt(reg.receipt).value().tlv);
      bytes::Bytes inner = bytes::Concat(tree.tvs[0]->Value, extra);
      reencrypt(f, reg, r10::PaddEncodedReceipt(codec::tlv::Encode(0x8D, inner).value()));
    });
  };
  // An empty text means the file is accepted. The full 229-byte answer passes as a header, a
  // 190-byte header falls below the 191 minimum, a flipped bit at byte 100 breaks the signature,
  // and a body one byte short stops being a multiple of 8.
  const std::vector<Case> cases = {
      {"version 11", base([](m5::File& f, Registered&) { f.Version = 11; }), "unsupported file version: 11"},
      {"header of 190 bytes", base([](m5::File& f, Registered&) { f.Header.resize(190); }),
       "bad encrypted full receipt data size 190, it shouldn't be less 191"},
      {"header of 229 bytes", base([](m5::File& f, Registered& reg) { f.Header = reg.answer; }), ""},
      {"another terminal",
       [&] {
         Registered reg = other.Register(SaleReceipt(T(9, 5, 7)), true);
         return other.FullReceipt(reg);
       },
       "message request terminal id values UZ000000001234 != file terminal id value UZ000000005678"},
      {"bad signature", base([](m5::File& f, Registered&) { f.Header[100] ^= 0x01; }), "signature is not valid"},
      {"body length not a multiple of 8", base([](m5::File& f, Registered&) { f.Body.pop_back(); }), "bad data"},
      {"unknown path 8d.05", withElement(codec::tlv::Encode(0x05, bytes::Bytes{1}).value()),
       "found unrecognized tlv tag oid 8d.05 in the receipt"},
      {"empty extra info", withElement(codec::tlv::Encode(0x8F, {}).value()),
       "found unrecognized tlv tag oid 8d.8f in the receipt"},
      {"total block off by one second",
       withReceipt([](r10::Receipt& r) { r.Time += std::chrono::seconds(1); }),
       "encrypted totalblock in header"},
      {"digest mismatch", withReceipt([](r10::Receipt& r) { r.Items[0].Label = "x"; }),
       "receipt hash in header"},
  };
  for (const auto& c : cases) {
    // Removes copies from the previous case so that the empty check below holds for each case.
    fs::remove_all(receipts_);
    m5::File f = c.make();
    Reply r = Send(NewRequest(tid, {f}));
    ASSERT_EQ(r.response.AckFiles.size(), 1u) << c.name;
    const auto& ack = r.response.AckFiles[0];
    if (c.text.empty()) {
      EXPECT_EQ(ack.Status, m5::kAckAccepted) << c.name << ": " << Text(ack.Header);
      continue;
    }
    EXPECT_EQ(ack.Status, m5::kAckInError) << c.name;
    EXPECT_TRUE(ack.Body.empty()) << c.name;
    EXPECT_TRUE(ReceiptFiles().empty()) << c.name;
    // the header names the error report, which holds the error and the file
    stats_->Flush();
    // On failure, the header's text is the report id, which ends with -tid. The report file is
    // id-error.txt somewhere under errors.
    std::string id = Text(ack.Header);
    EXPECT_THAT(id, ::testing::EndsWith("-" + tid)) << c.name;
    std::string report;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "errors")) {
      if (e.path().filename() == id + "-error.txt") report = ReadFile(e.path().string());
    }
    EXPECT_THAT(report, HasSubstr(c.text)) << c.name;
    // The report also holds the whole file encoding in hex after RECEIPT:.
    EXPECT_THAT(report, HasSubstr("RECEIPT: " + hex::Encode(f.Encode().value()))) << c.name;
  }
}

TEST_F(Dispatch, UnwritableReceiptsDirectory) {
  Options o;
  o.receiptsDir = dir_ / "file-not-dir";
  // Start makes the directory; a file takes its place afterwards
  Start(o);
  // Start has created the directory. Putting a regular file in its place makes every copy write
  // fail.
  fs::remove_all(o.receiptsDir);
  std::ofstream(o.receiptsDir) << "x";
  Registered reg = drive.Register(SaleReceipt(T(9, 5, 7)), true);
  m5::File unknown;
  unknown.Type = 6;
  // A full receipt, an advance, and a file of type 6, which gets the unknown-type status.
  Reply r = Send(NewRequest(tid, {drive.FullReceipt(reg), Advance(SaleReceipt(T(9, 5, 7))), unknown}));
  ASSERT_EQ(r.response.AckFiles.size(), 3u);
  EXPECT_EQ(r.response.AckFiles[0].Status, m5::kAckInError);
  EXPECT_EQ(r.response.AckFiles[1].Status, m5::kAckInError);
  EXPECT_EQ(r.response.AckFiles[2].Status, m5::kAckUnknownType);
  auto calls = sender_->Calls();
  // The sender is still called twice. The first call carries the full receipt's .ef4.json path
  // under the receipts directory.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].path, ::testing::StartsWith(o.receiptsDir + "/"));
  EXPECT_THAT(calls[0].path, ::testing::EndsWith(".ef4.json"));
}

// --- receipt and Z-report records ----------------------------------------------------------

TEST_F(Dispatch, ReceiptAndZReportRecords) {
  Options o;
  // rejectReceipt makes the server reject receipt-record files by policy while still acknowledging
  // them.
  o.rejectReceipt = true;
  Start(o);
  // Opens a Z-report, registers a sale and then a refund inside it, and closes it at 23:00:01.
  drive.OpenZReport(T(8, 0, 0));
  Registered sale = drive.Register(SaleReceipt(T(9, 5, 7)), true);
  Registered refund = drive.Register(SaleReceipt(T(9, 6, 0)), false);
  drive.CloseZReport(T(23, 0, 1));
  m5::File receipt;
  receipt.Type = kFileReceipt;
  // Index 2 is the refund's record, the second one registered, which is why its JSON shows
  // IsRefund 1.
  receipt.Header = drive.ReceiptRecord(2);
  m5::File zreport;
  zreport.Type = kFileZReport;
  zreport.Header = drive.ZReportRecord(1);
  m5::File shortRecord = receipt;
  // One byte short (158) and one byte long (160) against the expected 159.
  shortRecord.Header.pop_back();
  m5::File longRecord = receipt;
  longRecord.Header.push_back(0);
  m5::File zeroClose = zreport;
  // Zeroes the close time at 72 to 79 and the bytes at 87 to 94, then writes X and Y at 87 and 88.
  // The report must name the close-time error.
  std::fill(zeroClose.Header.begin() + 72, zeroClose.Header.begin() + 80, 0);  // close time
  std::fill(zeroClose.Header.begin() + 87, zeroClose.Header.begin() + 95, 0);
  zeroClose.Header[87] = 'X';
  zeroClose.Header[88] = 'Y';  // another terminal

  // Acknowledgements come back in the order of the files.
  Reply r = Send(NewRequest(tid, {drive.FullReceipt(sale), receipt, zreport, shortRecord, longRecord, zeroClose}));
  ASSERT_EQ(r.response.AckFiles.size(), 6u);
  const auto& acks = r.response.AckFiles;
  EXPECT_EQ(acks[0].Status, m5::kAckAccepted);
  EXPECT_EQ(acks[1].Status, m5::kAckRejected);
  EXPECT_EQ(Text(acks[1].Header), "rejected by policy");
  // The rejected record still gets a 48-byte acknowledgement body, and its header text is the
  // reason.
  EXPECT_EQ(acks[1].Body.size(), 48u);
  EXPECT_EQ(acks[2].Status, m5::kAckAccepted);
  ASSERT_EQ(acks[2].Header.size(), 16u);
  EXPECT_EQ(acks[3].Status, m5::kAckInError);
  EXPECT_EQ(acks[4].Status, m5::kAckInError);
  EXPECT_EQ(acks[5].Status, m5::kAckInError);
  stats_->Flush();
  std::string reports;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "errors")) {
    if (e.is_regular_file()) reports += ReadFile(e.path().string());
  }
  EXPECT_THAT(reports, HasSubstr("illegal z-report close time"));
  EXPECT_THAT(reports, HasSubstr("bad receipt data size 158, it should be 159"));
  EXPECT_THAT(reports, HasSubstr("bad receipt data size 160, it should be 159"));

  // the drive takes every acknowledgement
  EXPECT_EQ(drive.AckReceipt(acks[0].Body), 0x9000);
  // The drive also takes the rejection's acknowledgement, so after both receipt acknowledgements
  // no receipt is left.
  EXPECT_EQ(drive.AckReceipt(acks[1].Body), 0x9000);
  EXPECT_EQ(drive.AckZReport(acks[2].Body), 0x9000);
  EXPECT_EQ(drive.ReceiptCount(), 0u);
  (void)refund;

  // copies: full receipt, receipt and Z-report, each with its JSON
  auto files = ReceiptFiles();
  // Six files: a raw and a JSON copy each for the full receipt, the record and the Z-report. The
  // sender gets one call for each of the three.
  ASSERT_EQ(files.size(), 6u);
  auto calls = sender_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[1].zreport);
  EXPECT_THAT(calls[1].json, HasSubstr("\"IsRefund\": 1"));
  // A receipt record's JSON carries the refund flag but no item list.
  EXPECT_THAT(calls[1].json, ::testing::Not(HasSubstr("\"Items\"")));
  EXPECT_TRUE(calls[2].zreport);
  EXPECT_THAT(calls[2].json, HasSubstr("\"CloseTime\": \"2026-03-04 23:00:01\""));
  EXPECT_THAT(calls[2].path, ::testing::EndsWith(".etz.json"));
  // The Z-report's JSON file name ends with the hex of the packed close time.
  EXPECT_THAT(calls[2].path, HasSubstr("-" + hex::Encode(codec::bcd::PackTime(T(23, 0, 1))) + ".etz.json"));
}

// --- advance, credit and encoded-body files ------------------------------------------------

TEST_F(Dispatch, PlainReceiptFiles) {
  Start();
  r10::Receipt r = SaleReceipt(T(9, 5, 7));
  const std::string packed = hex::Encode(codec::bcd::PackTime(T(9, 5, 7)));
  // A file of type kFileEncodedBody carries the plain receipt TLV as its body and a BCD sequence
  // number as its header.
  auto body9 = [&](bytes::Bytes header) {
    m5::File f = Advance(r, kFileEncodedBody);
    f.Header = std::move(header);
    return f;
  };
  r10::Receipt typed = r;
  // With file type 5 and the receipt's type field set to 0, the JSON shows ReceiptType 2.
  typed.Type = 0;
  r10::Receipt unknownItemTag = r;
  struct Case {
    std::string name;
    m5::File file;
    std::string json;  // a line of the JSON copy, or the error text for a failure
    bool ok;
    std::string suffix;
  };
  m5::File twoElements = Advance(r);
  twoElements.Body = bytes::Concat(twoElements.Body, twoElements.Body);
  // Header bytes {0x21, 0x43} give ReceiptSeq 3412: the bytes are read last first, and each byte
  // low nibble first, so 0x43 gives 3, 4 and 0x21 gives 1, 2. A 9-byte header and a nibble above 9
  // both fail.
  const std::vector<Case> cases = {
      {"advance", Advance(r, 4), "\"ReceiptType\": 1", true, "ar4"},
      {"credit with type field 0", Advance(typed, 5), "\"ReceiptType\": 2", true, "cr4"},
      {"advance of version 9", Advance(r, 4, 9), "unsupported file version: 9", false, ""},
      {"encoded body, empty header", body9({}), "\"ReceiptSeq\": 0,", true, "rb4"},
      {"encoded body with its number", body9({0x21, 0x43}), "\"ReceiptSeq\": 3412,", true, "rb4"},
      {"encoded body, 9-byte header", body9(bytes::Bytes(9, 0)), "failed to get receipt seq from file header", false,
       ""},
      {"encoded body, nibble above 9", body9({0x1A}), "failed to get receipt seq from file header", false, ""},
      {"two top-level elements", twoElements, "found 2 tlv structs, 1 struct expected", false, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(receipts_);
    // Sender calls accumulate across cases, so the new call is counted from this point.
    size_t before = sender_->Calls().size();
    Reply reply = Send(NewRequest(tid, {c.file}));
    ASSERT_EQ(reply.response.AckFiles.size(), 1u) << c.name;
    const auto& ack = reply.response.AckFiles[0];
    if (!c.ok) {
      EXPECT_EQ(ack.Status, m5::kAckInError) << c.name;
      stats_->Flush();
      std::string reports;
      for (const auto& e : fs::recursive_directory_iterator(dir_ / "errors")) {
        // For a failure, the expected text is looked for in the report named by the
        // acknowledgement header.
        if (e.path().filename() == Text(ack.Header) + "-error.txt") reports = ReadFile(e.path().string());
      }
      EXPECT_THAT(reports, HasSubstr(c.json)) << c.name;
      continue;
    }
    EXPECT_EQ(ack.Status, m5::kAckAccepted) << c.name << ": " << Text(ack.Header);
    // Accepted plain files get no acknowledgement header or body, unlike full receipts.
    EXPECT_TRUE(ack.Header.empty());
    EXPECT_TRUE(ack.Body.empty());
    auto files = ReceiptFiles();
    ASSERT_EQ(files.size(), 2u) << c.name;
    // These names use the packed receipt time instead of a sequence number, followed by a suffix
    // for the kind of file.
    EXPECT_THAT(files[0], ::testing::EndsWith("UZ000000001234-0321-" + packed + "." + c.suffix)) << c.name;
    auto calls = sender_->Calls();
    ASSERT_EQ(calls.size(), before + 1) << c.name;
    EXPECT_THAT(calls.back().json, HasSubstr(c.json)) << c.name;
    EXPECT_THAT(calls.back().json, HasSubstr("\"IsRefund\": 0")) << c.name;
    // These JSON copies carry no fiscal sign.
    EXPECT_THAT(calls.back().json, ::testing::Not(HasSubstr("FiscalSign"))) << c.name;
  }
}

TEST_F(Dispatch, NotFiniteLocationWritesTheErrorCopy) {
  Start();
  r10::Receipt r = SaleReceipt(T(9, 5, 7));
  r.Location = r10::Location{};
  // A NaN latitude cannot be written as JSON.
  r.Location->Latitude = std::nan("");
  Reply reply = Send(NewRequest(tid, {Advance(r)}));
  ASSERT_EQ(reply.response.AckFiles.size(), 1u);
  EXPECT_EQ(reply.response.AckFiles[0].Status, m5::kAckInError);
  auto files = ReceiptFiles();
  ASSERT_EQ(files.size(), 1u);
  // Only the error copy is written, ending in .json.err and holding the JSON error text, and
  // nothing is sent.
  EXPECT_THAT(files[0], ::testing::EndsWith(".ar4.json.err"));
  EXPECT_EQ(ReadFile(receipts_ + "/" + files[0]), "json: unsupported value: NaN");
  EXPECT_TRUE(sender_->Calls().empty());
}

}  // namespace
}  // namespace varkoll::test_receipt_server::testing

namespace varkoll::test_receipt_server::testing {
namespace {

// For each key algorithm: a sale as a full receipt, the refund's record as a receipt file
// and the closed Z-report in one request; every acknowledgement goes back to the drive,
// which accepts it and drops the record; then fiscal-sign queries with the drive's own sign.
TEST_F(ServerTest, EndToEndForEveryKeyAlgorithm) {
  struct Case {
    int alg;
    KeySet keys;
  };
  // Algorithm 0 uses the default keys, and 1 and 2 use the P-256 keys. Server and drive get the
  // same algorithm and keys, and each case has its own server.
  for (const Case& c : {Case{0, DefaultKeySet()}, Case{1, P256Keys()}, Case{2, P256Keys()}}) {
    Options o;
    o.alg = c.alg;
    o.keys = c.keys;
    Start(o);
    Drive drive(c.alg, c.keys);
    drive.OpenZReport(T(8, 0, 0));
    Registered sale = drive.Register(SaleReceipt(T(9, 5, 7)), true);
    // The refund, whose record is index 2.
    drive.Register(SaleReceipt(T(9, 6, 0)), false);
    drive.CloseZReport(T(23, 0, 1));
    m5::File receipt;
    receipt.Type = kFileReceipt;
    receipt.Header = drive.ReceiptRecord(2);
    m5::File zreport;
    zreport.Type = kFileZReport;
    zreport.Header = drive.ZReportRecord(1);
    Reply r = Send(NewRequest(drive.TIDText(), {drive.FullReceipt(sale), receipt, zreport}));
    ASSERT_EQ(r.response.AckFiles.size(), 3u) << c.alg;
    for (const auto& a : r.response.AckFiles) EXPECT_EQ(a.Status, m5::kAckAccepted) << c.alg << Text(a.Header);
    EXPECT_EQ(drive.AckReceipt(r.response.AckFiles[0].Body), 0x9000) << c.alg;
    EXPECT_EQ(drive.AckReceipt(r.response.AckFiles[1].Body), 0x9000) << c.alg;
    EXPECT_EQ(drive.AckZReport(r.response.AckFiles[2].Body), 0x9000) << c.alg;
    EXPECT_EQ(drive.ReceiptCount(), 0u) << c.alg;

    bytes::Bytes header = bytes::Concat(codec::bcd::NewBCD8fromLong(sale.seq)->Raw(),
                                        codec::bcd::PackTime(T(9, 5, 7)), sale.fiscalSign);
    for (bool changed : {false, true}) {
      m5::File q;
      q.Type = kFileFiscalSignQuery;
      q.Header = header;
      // Raises the low nibble of the sign's first byte, at offset 16 (8 + 8), modulo 10: 0x47
      // becomes 0x48 and 0x49 becomes 0x40, so the nibble stays a decimal digit.
      if (changed) q.Header[16] = uint8_t((q.Header[16] & 0xF0) | ((q.Header[16] & 0x0F) + 1) % 10);
      Reply answer = Send(NewRequest(drive.TIDText(), {q}));
      ASSERT_EQ(answer.response.AckFiles.size(), 1u);
      EXPECT_EQ(answer.response.AckFiles[0].Status, changed ? m5::kAckInError : m5::kAckAccepted) << c.alg;
    }
    Stop();
  }
}

}  // namespace
}  // namespace varkoll::test_receipt_server::testing
