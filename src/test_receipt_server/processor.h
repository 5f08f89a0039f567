// The processor of one request's files: checks each file as the fiscal server would, leaves
// a JSON copy and a raw copy of every accepted file under the receipts directory, and fills
// the file's acknowledgement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "codec/message/message5/message5.h"
#include "codec/terminal_id.h"
#include "errors/errors.h"
#include "test_receipt_server/key_service.h"
#include "test_receipt_server/registry.h"

namespace varkoll::test_receipt_server {

extern const errors::Error NotActiveError;   // "NotActiveError"
extern const errors::Error NotFound;         // "NotFound"
extern const errors::Error ErrorFileSystem;  // "ErrorFileSystem"

// File types of the exchange.
inline constexpr uint8_t kFileFullReceipt = 1;
inline constexpr uint8_t kFileZReport = 2;
inline constexpr uint8_t kFileReceipt = 3;
inline constexpr uint8_t kFileAdvance = 4;
inline constexpr uint8_t kFileCredit = 5;
inline constexpr uint8_t kFileEncodedBody = 9;
inline constexpr uint8_t kFileFiscalSignQuery = 0xC8;
inline constexpr uint8_t kReceiptFileVersion = 10;

inline constexpr const char* kRejectedByPolicy = "rejected by policy";

// SHA-256 of seed, terminal id, sequence number (BCD8 as stored) and packed time; its first
// six bytes with every half-byte taken modulo 10.
std::array<uint8_t, 6> MakeFiscalSign(bytes::View seed, const codec::TerminalID& terminalID,
                                      const codec::bcd::BCD8& receiptSeq, codec::bcd::Time receiptTime);

// The 48-byte acknowledgement message of an accepted receipt.
tl::expected<bytes::Bytes, errors::Error> MakeServerAckMessage(bytes::View key, const codec::TerminalID& terminalID,
                                                               const codec::bcd::BCD8& number);

class MockDataProcessor {
 public:
  using File = codec::message::message5::File;
  using AckFile = codec::message::message5::AckFile;

  Sender* senderSrv = nullptr;
  StatService* statService = nullptr;
  codec::TerminalID terminalID;
  uint16_t appletVerion = 0;
  uint8_t protoVersion = 5;
  bytes::Bytes dhkey;
  VerifierPtr sigVer;
  bytes::Bytes seed;
  std::optional<codec::message::message5::SenderInfo> senderInfo;
  std::string tmpDir;
  bool rejectReceipt = false;

  // Fills the acknowledgement's status, header and body; fails only on ErrorFileSystem.
  errors::Error Process(const File& file, AckFile& ack) const;

  errors::Error ProcessFullReceipt(const File& file, AckFile& ack) const;
  errors::Error ProcessReceipt(const File& file, AckFile& ack) const;
  errors::Error ProcessZReport(const File& file, AckFile& ack) const;
  errors::Error ProcessOtherReceipt(const File& file, AckFile& ack, uint8_t receiptType,
                                    const std::string& suffix) const;
  errors::Error ProcessEncodedFullReceiptBody(const File& file, AckFile& ack) const;

 private:
  tl::expected<bytes::View, errors::Error> aesKey() const;
  errors::Error processPlainReceipt(const File& file, uint8_t receiptType, const std::string& suffix,
                                    const codec::bcd::BCD8& receiptSeq, codec::bcd::Time started) const;
  errors::Error writeCopies(codec::bcd::Time started, uint16_t version, const std::string& number,
                            const std::string& suffix, const tl::expected<std::string, errors::Error>& json,
                            const File& file, bool zreport) const;
};

}  // namespace varkoll::test_receipt_server
