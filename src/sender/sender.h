// Package sender: delivery of the stored fiscal files to the fiscal servers.
//
// One tcpSender is built per run of the API mode. Its delivery cycle (Sync) takes the
// pending files out of the store, sends one request per terminal over a fresh TCP
// connection to one of the configured servers, and turns the server's acknowledgements into
// stored acknowledgements and file states. The same object answers the refund's fiscal-sign
// query and the status snapshot.
//
// The statistics lock is the sender's one lock: Sync holds it for the whole cycle, network
// exchanges included; VerifyFiscalSign for its whole query; Stats while it copies. Every
// other method runs under the lock of its caller and takes none of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "api/sender_interfaces.h"
#include "codec/message/message.h"
#include "codec/message/message5/message5.h"
#include "dto/records.h"
#include "errors/errors.h"
#include "storage/storage.h"

namespace varkoll::sender {

extern const errors::Error ErrIllegalArgument;  // "illegal argument": send limits too large
extern const errors::Error ErrTryLater;         // "try later": no usable answer to a query

// The most files one request may carry: the six send limits together.
constexpr uint64_t kMaxSendFilesCount = 64;

// A terminal that the server reports as not active.
struct LockedStateInfo {
  std::string FactoryID;
  std::string TerminalID;
  uint8_t Reason = 0;
  std::string Message;
  bool operator==(const LockedStateInfo&) const = default;
};

using Counts = std::map<std::string, uint64_t>;

// In-memory statistics; read and changed only under mu.
struct Stats {
  std::mutex mu;
  std::chrono::nanoseconds LastSendReceiveDuration{0};
  std::string LiveAddress;
  std::optional<std::chrono::system_clock::time_point> LastOnlineTime;
  Counts TotalFilesSent;
  Counts FullReceiptFilesSent;
  Counts ReceiptFilesSent;
  Counts ZReportFilesSent;
  Counts TotalAckFilesReceived;
  Counts AdvanceReceiptFilesSent;
  Counts CreditReceiptFilesSent;
  Counts EncodedFullReceiptBodyFilesSent;

  void IncFullReceiptFilesSent(const std::string& tid);
  void IncZReportFilesSent(const std::string& tid);
  void IncReceiptFilesSent(const std::string& tid);
  void IncAdvanceReceiptFilesSent(const std::string& tid);
  void IncCreditReceiptFilesSent(const std::string& tid);
  void IncEncodedFullReceiptBodyFilesSent(const std::string& tid);
  void IncTotalAckFilesReceived(const std::string& tid);
};

// Copies every entry of src into dst.
void copyMap(Counts& dst, const Counts& src);

// The reply of an exchange (or none) and the failure met at each address tried.
struct Exchange {
  std::optional<codec::message::Message> reply;
  std::map<std::string, errors::Error> errs;
};

class tcpSender final : public api::FiscalSignVerifier, public api::SenderStatsReporter {
 public:
  tcpSender(std::vector<std::string> addresses, std::chrono::nanoseconds connectTimeout,
            std::shared_ptr<storage::DB> db, uint32_t fullReceiptLimit, uint32_t receiptLimit,
            uint32_t zreportLimit, std::string machineID,
            std::optional<codec::message::message5::SenderInfo> overwriteSenderInfo);

  // One delivery cycle; every failure is logged and only affects the terminal in hand.
  // Gives the terminals the server reports as not active.
  std::vector<LockedStateInfo> Sync(bool tryAll);

  tl::expected<bool, errors::Error> VerifyFiscalSign(const codec::TerminalID& tid,
                                                     const codec::bcd::BCD8& receiptSeq,
                                                     const std::tm& receiptTime,
                                                     bytes::View fiscalSign) override;
  dto::SenderStatus Stats() override;

  // The time-out of writing a request and reading its reply together, counted from the end
  // of the connect; 0 sets none.
  void SetExchangeTimeout(std::chrono::nanoseconds d) { exchangeTimeout_ = d; }

  // One exchange with one address: the request written, the reply frame read. Unset, send
  // uses a TCP connection; the fuzz target answers requests with its own bytes through it.
  using Transport = std::function<tl::expected<codec::message::Message, errors::Error>(
      const std::string& address, const codec::message::Message& request)>;
  void SetTransport(Transport t) { transport_ = std::move(t); }

  // The steps below run under the statistics lock of their caller (Sync, VerifyFiscalSign);
  // they are public for the tests of the server choice and the acknowledgement processing.
  tl::expected<codec::message::Message, errors::Error> send(const std::string& address,
                                                            const codec::message::Message& request);
  Exchange trySend(const codec::message::Message& request);
  Exchange trySendSafe(const codec::message::Message& request);
  std::vector<std::string> shuffle(const std::vector<std::string>& addresses) const;
  std::string nextServerAddress();
  std::map<std::string, std::vector<storage::File>> collectFiles(storage::FileType fileType,
                                                                 std::map<std::string, std::string>& terminalFactory);
  void receiveV0300(const std::string& factoryID, const std::string& terminalID, const std::string& appletVersion,
                    const codec::message::message5::File& file, const codec::message::message5::AckFile& ack);
  void postponeFile(const codec::message::message5::File& file);
  void banTerminalID(const codec::message::message5::File& file);

  // The send limit of a file type (0 for a type without one).
  uint32_t SendLimit(storage::FileType fileType) const;
  int CurrentAddress() const { return currentAddress_; }
  // The statistics themselves, for tests that hold the lock or run alone.
  sender::Stats& Statistics() { return stats_; }

 private:
  // Steps shared by the cycle and the query: the reply checked and decoded, each failure
  // logged; none when there is nothing to act on.
  std::optional<codec::message::message5::Response> readReply(const std::string& terminalID, const Exchange& ex);
  void lowerSendLimits();
  // The live address at the start of a choice: a success returns the reply; a failure is
  // recorded and clears the live address. No for an empty live address.
  bool tryLive(const codec::message::Message& request, const std::string& live, Exchange& ex);
  // Another address: a success makes it the live address and sets the last-online time.
  bool tryOther(const codec::message::Message& request, const std::string& address, Exchange& ex);
  void setState(storage::FileType fileType, const std::string& recID, const storage::FileState& state,
                const std::string& notice);

  std::vector<std::string> addresses_;
  std::chrono::nanoseconds connectTimeout_;
  std::shared_ptr<storage::DB> db_;
  uint32_t sendFullReceiptFilesCountLimit_;
  uint32_t sendReceiptFilesCountLimit_;
  uint32_t sendAdvanceReceiptFilesCountLimit_ = 1;
  uint32_t sendCreditReceiptFilesCountLimit_ = 1;
  uint32_t sendEncodedFullReceiptFilesCountLimit_ = 1;
  uint32_t sendZReportFilesCountLimit_;
  std::string machineID_;
  std::optional<codec::message::message5::SenderInfo> overwriteSenderInfo_;
  sender::Stats stats_;
  int currentAddress_ = -1;
  std::chrono::nanoseconds exchangeTimeout_ = std::chrono::seconds(30);
  Transport transport_;
};

// Builds the sender; the six send limits together (the three given and three of 1) may not
// exceed kMaxSendFilesCount, else ErrIllegalArgument.
tl::expected<std::shared_ptr<tcpSender>, errors::Error> NewTCPSender(
    std::vector<std::string> addresses, std::chrono::nanoseconds connectTimeout, std::shared_ptr<storage::DB> db,
    uint32_t fullReceiptLimit, uint32_t receiptLimit, uint32_t zreportLimit, std::string machineID,
    std::optional<codec::message::message5::SenderInfo> overwriteSenderInfo);

}  // namespace varkoll::sender
