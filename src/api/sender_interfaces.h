// What the API service asks of the sender: the fiscal-sign check of a refunded receipt and
// a snapshot of the delivery statistics. The sender implements both; the API holds them as
// these interfaces so that it does not depend on the sender package.
#pragma once

#include <ctime>
#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "codec/terminal_id.h"
#include "dto/records.h"
#include "errors/errors.h"

namespace varkoll::api {

class FiscalSignVerifier {
 public:
  virtual ~FiscalSignVerifier() = default;
  // Asks a fiscal server whether fiscalSign is the sign of the receipt receiptSeq of the
  // terminal tid, registered at receiptTime (clock fields as the receipt carries them, no
  // zone conversion). Yes or no, or the failure to get an answer.
  virtual tl::expected<bool, errors::Error> VerifyFiscalSign(const codec::TerminalID& tid,
                                                             const codec::bcd::BCD8& receiptSeq,
                                                             const std::tm& receiptTime,
                                                             bytes::View fiscalSign) = 0;
};

class SenderStatsReporter {
 public:
  virtual ~SenderStatsReporter() = default;
  // A fresh snapshot that shares nothing with the sender.
  virtual dto::SenderStatus Stats() = 0;
};

}  // namespace varkoll::api
