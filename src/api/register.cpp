// Sale and refund registration on the fiscal drive, and the read-back of the drive's last
// registration.
#include <algorithm>
#include <optional>
#include <thread>

#include "api/api.h"
#include "api/encode.h"
#include "api/receipt_files.h"
#include "applet/applet0300/record.h"
#include "applet/sw.h"
#include "codec/crypter/crypter0300/crypter.h"
#include "codec/decoder/decoder0300/decoder.h"
#include "hex/hex.h"
#include "logger/logger.h"
#include "terminal/terminal.h"

namespace varkoll::api {

namespace {

namespace a3 = applet::applet0300;
namespace dec = codec::decoder::decoder0300;

// The lowest applet version for which a lost answer is recovered by reading back the last
// registered receipt, and for which GetLastRegisteredReceipt runs; below it a lost answer keeps
// the encoded receipt instead.
constexpr uint16_t kFirstReadBackVersion = 0x0301;
// The lowest applet version that uses the three-step registration, and only when
// enableRegisterReceipt3Step is set.
constexpr uint16_t kFirstThreeStepVersion = 0x0323;
// The status word code that a recovery pass takes to mean that no receipt was registered; it is
// answered with kTryLater.
constexpr uint16_t kReceiptNotFound = 0x9008;

// True when the error's chain holds a drive status word, which means the drive answered and
// refused.
bool IsStatusWord(const errors::Error& err) { return errors::As<applet::SW>(err) != nullptr; }

bool IsReceiptNotFound(const errors::Error& err) {
  const applet::SW* sw = errors::As<applet::SW>(err);
  return sw != nullptr && sw->Code == kReceiptNotFound;
}

// The answer's three parts in the order the response decoder reads them: receipt info, key, fiscal
// sign.
bytes::Bytes Joined(const a3::RegisterAnswer& a) { return bytes::Concat(a.receiptInfo, a.key, a.fiscalSign); }

// Right after a lost link the reader can look empty for a moment; a recovery pass that finds
// no card (or a card that does not answer) before its operation ran is tried again every
// 200 ms for up to window. A pass whose operation ran is never repeated: it may have stored the
// encoded receipt already. ran tells whether the operation ran at all.
errors::Error ExecuteRetryingLostCard(const codec::FactoryID& id, const terminal::Operation& op,
                                      std::chrono::milliseconds window, bool& ran) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + window;
  for (;;) {
    // Reset on each pass, so that after the loop it describes the last pass only.
    ran = false;
    errors::Error err = terminal::Execute(id, [&](smartcard::Card& card, uint16_t version) {
      ran = true;
      return op(card, version);
    });
    // Only the cause is compared, so a wrapped "no card found" or "unresponsive card" still counts
    // as a lost card.
    errors::Error cause = err ? errors::Unwrap(err) : errors::Error();
    bool lost = err && !ran && (cause == terminal::ErrNoCardFound || cause == terminal::ErrUnresponsiveCard);
    // The deadline is checked after each pass, so at least one pass always runs; with a zero
    // window, that pass's error is returned as it is.
    if (!lost || steady_clock::now() >= until) return err;
    std::this_thread::sleep_for(milliseconds(200));
  }
}

// No pass after the lost answer reached the card, yet the drive may have counted the receipt:
// the log is all that keeps it.
void DumpEncodedReceipt(const errors::Error& err, bytes::View body) {
  logger::Errorf("failed to get info: %+v", err);
  logger::Errorf("dump of encoded receipt: %x", body);
}

// Adds the time of one step to a total, only when the registration is timed.
class StepTimer {
 public:
  // When off, total_ stays null and no clock is read, so Stop and the destructor add nothing.
  StepTimer(bool on, std::chrono::nanoseconds& total)
      : total_(on ? &total : nullptr), start_(on ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  ~StepTimer() { Stop(); }
  // Ends the step early; the destructor then adds nothing more.
  void Stop() {
    // For example, a step started at 3 ms and stopped at 8 ms adds 5 ms. Clearing total_ makes a
    // second Stop, or the destructor after a Stop, add nothing.
    if (total_ != nullptr) *total_ += std::chrono::steady_clock::now() - start_;
    total_ = nullptr;
  }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  std::chrono::nanoseconds* total_;
  std::chrono::steady_clock::time_point start_;
};

// Tells the observer, if any, on every way out of a registration.
class TimingReport {
 public:
  // Keeps only a reference to observer, which must outlive the report; in registerReceipt the
  // observer is s_.registrationTiming.
  explicit TimingReport(const std::function<void(const RegistrationTiming&)>& observer) : observer_(observer) {}
  // Runs on every return after the report is made, errors included. In registerReceipt the report
  // is made after the drive lock, so the observer is called while that lock is still held.
  ~TimingReport() {
    if (observer_) observer_(times);
  }
  TimingReport(const TimingReport&) = delete;
  TimingReport& operator=(const TimingReport&) = delete;
  bool on() const { return static_cast<bool>(observer_); }
  RegistrationTiming times;

 private:
  const std::function<void(const RegistrationTiming&)>& observer_;
};

// Fills the reply fields the drive's answer gives.
void FillFromAnswer(const codec::qrcode::Generator* qr, const dec::SemiEncryptedReceiptInfo& info,
                    const bytes::Bytes& fiscalSign, const std::string& dateTime, dto::RegisterReceiptReply& r) {
  r.TerminalID = info.TerminalID.String();
  r.ReceiptSeq = info.ReceiptSeq.String();
  r.DateTime = dateTime;
  r.FiscalSign = hex::Encode(fiscalSign);
  // The QR URL and image are filled only when a generator is set, and both use the four fields
  // just written.
  if (qr != nullptr) {
    r.QRCodeURL = qr->Url(r.TerminalID, r.ReceiptSeq, r.DateTime, r.FiscalSign);
    r.QRCodeImage64 = qr->Generate(r.TerminalID, r.ReceiptSeq, r.DateTime, r.FiscalSign);
  }
  r.Reply.clear();
}

// Every field is copied except Reply.
void CopyReply(const dto::RegisterReceiptReply& from, dto::SendFullReceiptReply& to) {
  to.TerminalID = from.TerminalID;
  to.ReceiptSeq = from.ReceiptSeq;
  to.DateTime = from.DateTime;
  to.QRCodeImage64 = from.QRCodeImage64;
  to.FiscalSign = from.FiscalSign;
  to.AppletVersion = from.AppletVersion;
  to.QRCodeURL = from.QRCodeURL;
}

}  // namespace

errors::Error Api::registerReceipt(const dto::RegisterReceiptArgs& argsIn, dto::RegisterReceiptReply& reply,
                                   bool sale) {
  // A locked drive is refused before the receipt is even checked.
  if (std::string lock = LockMessage(); !lock.empty()) return NewErrorRpc(kFiscalDriveLocked, lock);
  VK_TRY(CheckReceiptItems(argsIn));
  // A copy, so that dropping the refund info for a sale leaves the caller's args unchanged.
  dto::RegisterReceiptArgs args = argsIn;
  if (sale) {
    args.Receipt->RefundInfo.reset();
  } else {
    // A refund must carry refund info whose fiscal sign the verifier accepts. A missing verifier
    // or a failed check answers kNetworkError; a rejected sign answers kNotValidRefundInfo.
    VK_TRY_ASSIGN(auto ref, validateRefundInfo(args.Receipt->RefundInfo));
    if (!s_.fiscalSignVerifier) return NewErrorRpc(kNetworkError, "no fiscal sign verifier");
    auto valid = s_.fiscalSignVerifier->VerifyFiscalSign(ref.terminalID, ref.receiptSeq, ref.timeFields, ref.fiscalSign);
    if (!valid) return NewErrorRpc(kNetworkError, FullText(valid.error()));
    if (!*valid) return NewErrorRpc(kNotValidRefundInfo, "refund info is not valid");
  }
  VK_TRY_ASSIGN(auto factoryID, ChooseDrive(args.FactoryID));

  // Held to the end, so the flush, the registration, any recovery and the store step run without
  // another registration through this lock in between.
  std::lock_guard<std::mutex> driveLock(DriveLock());
  TimingReport timing(s_.registrationTiming);
  // Receipts the store refused earlier go in before the new one, and their time counts as store
  // time; the count Flush returns is not used.
  if (s_.receiptSpool) {
    StepTimer t(timing.on(), timing.times.store);
    s_.receiptSpool->Flush(*s_.db);
  }

  // An encoding error returns here, before the drive is touched.
  VK_TRY_ASSIGN(auto enc, encodeReceipt(args, codec::receipt::receipt10::kSaleOrRefund));

  // Made per call and told apart by identity alone.
  const errors::Error errTryRecovering = errors::New("try recovering");
  const errors::Error errTryRecovering3Step = errors::New("try recovering from 2nd step");
  const errors::Error errKeepEncoded = errors::New("keep encoded receipt");
  // Set only when a recovery path is taken. After a good pass, it means the answer came from a
  // recovery, and it turns on the time and sequence checks below.
  errors::Error regErr;
  int errOnStep = 0;
  a3::RegisterAnswer answer;
  // The drive's last receipt before this call: a receipt read back after a lost answer must
  // be newer, since the one before can carry the same second.
  const std::string driveKey = factoryID.String();
  // Known from an earlier call for this drive key, or else read from the drive on the first pass;
  // it stays empty if that read fails.
  std::optional<uint64_t> lastSeq;
  if (auto known = lastReceiptSeq_.find(driveKey); known != lastReceiptSeq_.end()) lastSeq = known->second;

  auto versionCheck = [&](uint16_t version) -> errors::Error {
    reply.AppletVersion = fmt::Sprintf("%04x", version);
    if (!a3::IsSupportedVersion(version)) return NewErrorRpc(kUnsupportedAppletVersion);
    return nullptr;
  };

  StepTimer drivePass(timing.on(), timing.times.drive);
  errors::Error err = terminal::Execute(factoryID, [&](smartcard::Card& card, uint16_t version) -> errors::Error {
    VK_TRY(versionCheck(version));
    auto applet = a3::NewApplet(card);
    if (!lastSeq) {
      // Without it the read-back can only compare times; a failure here leaves it at that.
      if (auto drive = applet->GetInfo()) {
        lastSeq = (*drive)->CurrentReceiptSeq().ToLong();
        lastReceiptSeq_[driveKey] = *lastSeq;
      }
    }
    // Both conditions must hold: an applet version of 0x0323 or higher, and the setting turned on.
    bool threeStep = version >= kFirstThreeStepVersion && s_.enableRegisterReceipt3Step;
    tl::expected<a3::RegisterAnswer, errors::Error> got;
    if (threeStep) {
      a3::ThreeStepResult r = sale ? applet->RegisterSaleReceipt3Step(enc.digest, enc.totalBlock)
                                   : applet->RegisterRefundReceipt3Step(enc.digest, enc.totalBlock);
      got = std::move(r.answer);
      // The step at which the three-step registration stopped; it is used only to pick out a
      // failure at step 2.
      errOnStep = r.step;
    } else {
      got = sale ? applet->RegisterSaleReceipt(enc.digest, enc.totalBlock)
                 : applet->RegisterRefundReceipt(enc.digest, enc.totalBlock);
    }
    if (!got) {
      logger::Errorf("failed to register receipt: %+v", got.error());
      // A status word means the drive refused the receipt, so no recovery is tried, and RpcError
      // later turns the word into its record.
      if (IsStatusWord(got.error())) return got.error();
      // A failure at step 2 of the three steps goes to the three-step recover, not to the
      // read-back.
      if (threeStep && errOnStep == 2) {
        regErr = errors::Detach(got.error());
        logger::Infof("trying to recover receipt from 2nd step");
        return errTryRecovering3Step;
      }
      // No read-back below 0301, but the drive may have counted the receipt: keep it.
      if (version < kFirstReadBackVersion) return errKeepEncoded;
      regErr = errors::Detach(got.error());
      logger::Infof("trying to recover receipt");
      return errTryRecovering;
    }
    answer = std::move(*got);
    // Forces the three-step recover even after a good answer; regErr stays empty, so the read-back
    // checks below do not apply.
    if (s_.simulateRegisterError) return errTryRecovering3Step;
    return nullptr;
  });

  // The first pass ends here; a keep or recovery pass adds its own time to the same drive total.
  drivePass.Stop();
  if (err == errKeepEncoded) {
    StepTimer keepPass(timing.on(), timing.times.drive);
    // The caller gets kFiscalDriveFailure whether or not the body was kept.
    keepEncodedReceipt(factoryID, enc.body);
    return NewErrorRpc(kFiscalDriveFailure);
  }
  if (err == errTryRecovering || err == errTryRecovering3Step) {
    StepTimer recoveryPass(timing.on(), timing.times.drive);
    // errTryRecovering reads back the drive's last registered receipt; errTryRecovering3Step runs
    // the three-step recover.
    const bool readBack = err == errTryRecovering;
    logger::Infof(readBack ? "trying to get last receipt register response" : "trying to register receipt recover");
    bool ran = false;
    err = ExecuteRetryingLostCard(factoryID, [&](smartcard::Card& card, uint16_t version) -> errors::Error {
      VK_TRY(versionCheck(version));
      auto applet = a3::NewApplet(card);
      tl::expected<a3::RegisterAnswer, errors::Error> got =
          readBack ? applet->GetLastRegisteredReceipt() : applet->RegisterSaleReceipt3StepRecover();
      if (readBack && s_.simulateRegisterError) got = tl::unexpected(errors::New("REGISTER ERROR SIMULATION"));
      if (got) {
        answer = std::move(*got);
        return nullptr;
      }
      // The drive reports no receipt, so nothing was counted, and the client may send the same
      // receipt again later.
      if (IsReceiptNotFound(got.error())) {
        logger::Infof("it seems no receipt was registered");
        return NewErrorRpc(kTryLater);
      }
      logger::Errorf(readBack ? "failed to get last receipt reponse: %+v"
                              : "failed to get register receipt recover reponse: %+v",
                     got.error());
      // On any other failure, the encoded body is kept under the drive's current sequence while
      // the card is at hand; a pass that ran is not repeated, so this happens at most once.
      saveEncodedFullReceipt(*s_.db, *applet, enc.body, factoryID);
      return got.error();
    }, s_.recoveryRetryWindow, ran);
    // If no pass reached the card, saveEncodedFullReceipt never ran, so the log dump is the only
    // copy.
    if (err && !ran) DumpEncodedReceipt(err, enc.body);
  }
  // Errors that are already records, such as kTryLater or kUnsupportedAppletVersion, pass through
  // RpcError unchanged.
  if (err) return RpcError(err);

  const bool last = static_cast<bool>(regErr);
  bytes::Bytes joined = Joined(answer);
  auto parsed = dec::NewRegisterReceiptResponse(joined);
  if (!parsed) {
    logger::Errorf(last ? "failed to parse last register receipt reponse: %+v"
                        : "failed to parse register receipt reponse: %+v",
                   parsed.error());
    return RpcError(parsed.error());
  }
  auto info = dec::NewSemiEncryptedReceiptInfo(**parsed);
  if (!info) {
    logger::Errorf(last ? "failed to decode last register receipt reponse: %+v"
                        : "failed to decode register receipt reponse: %+v",
                   info.error());
    return RpcError(info.error());
  }
  const uint64_t seq = (*info)->ReceiptSeq.ToLong();
  // Noted before the checks, so even a read-back that is then turned down raises the known last
  // sequence for later calls.
  NoteReceiptSeq(driveKey, seq);
  if (last) {
    // Both times are compared as their Short text. A read-back whose time differs is taken to be
    // an earlier receipt, and the client gets kTryLater.
    std::string want = timetext::Short(enc.receipt.Time);
    std::string got = timetext::Short((*info)->TransactionTime);
    if (want != got) {
      logger::Infof("receipt time [%v] != last register receipt time [%v],probably no receipt was registered", want,
                    got);
      return NewErrorRpc(kTryLater);
    }
    // A matching time is not enough. For example, with lastSeq 41, a read-back receipt 41 fails
    // this check and 42 passes; without a known lastSeq, only the time is checked.
    if (lastSeq && seq <= *lastSeq) {
      logger::Infof("receipt number %v is not newer than the last registered %v, probably no receipt was registered",
                    seq, *lastSeq);
      return NewErrorRpc(kTryLater);
    }
  }
  // Encrypted with the key from the drive's answer; the result is the body that the store keeps.
  auto body = codec::crypter::crypter0300::Encrypt(answer.key, enc.body);
  if (!body) {
    logger::Errorf("failed to encrypt encoded receipt: %+v", body.error());
    return RpcError(body.error());
  }
  errors::Error serr;
  {
    StepTimer t(timing.on(), timing.times.store);
    serr = storeNewFullReceiptFile(*s_.db, factoryID, answer.receiptInfo, *body, **info, s_.receiptSpool.get());
  }
  // A store failure does not fail the call, because the drive has already counted the receipt. The
  // failure is logged with hex dumps of header and body, and the client still gets its reply.
  if (serr) {
    logger::Errorf("failed to save receipt %v-%v file with: %+v", (*info)->TerminalID.String(),
                   (*info)->ReceiptSeq.String(), serr);
    logger::Errorf("receipt header dump: %x", answer.receiptInfo);
    logger::Errorf("receipt body dump: %x", *body);
  }
  // DateTime is the request receipt's own time as 14 digits, not the drive's transaction time.
  FillFromAnswer(s_.qrcodeGenerator.get(), **info, answer.fiscalSign, Digits14(enc.receipt.Time), reply);
  return nullptr;
}

// The lost answer took the link with it; the drive's count is read on a new pass, once the
// card is back, as a failed read-back does.
void Api::keepEncodedReceipt(const codec::FactoryID& factoryID, bytes::View body) {
  bool ran = false;
  // The version is not checked here, and the op always returns no error, so once it has run no
  // second pass follows.
  errors::Error err = ExecuteRetryingLostCard(factoryID, [&](smartcard::Card& card, uint16_t) -> errors::Error {
    saveEncodedFullReceipt(*s_.db, *a3::NewApplet(card), body, factoryID);
    return nullptr;
  }, s_.recoveryRetryWindow, ran);
  // When no pass reached the card, the last pass's error goes to the log next to the body dump.
  if (!ran) DumpEncodedReceipt(err, body);
}

void Api::NoteReceiptSeq(const std::string& driveKey, uint64_t seq) {
  // operator[] makes a 0 entry for a new key, and max keeps the known sequence from going down:
  // known 42 with seq 40 stays 42.
  uint64_t& known = lastReceiptSeq_[driveKey];
  known = std::max(known, seq);
}

errors::Error Api::SendSaleReceipt(const CallContext&, const dto::SendFullReceiptArgs& args,
                                   dto::SendFullReceiptReply& reply) {
  dto::RegisterReceiptReply r;
  // CopyReply runs even on error, so fields filled before the failure, such as the applet version,
  // still reach the caller.
  errors::Error err = registerReceipt(dto::RegisterReceiptArgs{args.Receipt, args.FactoryID}, r, true);
  CopyReply(r, reply);
  return err;
}

errors::Error Api::SendRefundReceipt(const CallContext&, const dto::SendFullReceiptArgs& args,
                                     dto::SendFullReceiptReply& reply) {
  dto::RegisterReceiptReply r;
  errors::Error err = registerReceipt(dto::RegisterReceiptArgs{args.Receipt, args.FactoryID}, r, false);
  CopyReply(r, reply);
  return err;
}

errors::Error Api::GetLastRegisteredReceipt(const CallContext&, const dto::GetLastRegisteredReceiptArgs& args,
                                            dto::SendFullReceiptReply& reply) {
  VK_TRY_ASSIGN(auto id, ChooseDrive(args.FactoryID));
  dto::RegisterReceiptReply r;
  errors::Error err = OnDrive(
      id, r.AppletVersion,
      [&](a3::Applet& applet, uint16_t) -> errors::Error {
        VK_TRY_ASSIGN(auto answer, applet.GetLastRegisteredReceipt());
        bytes::Bytes joined = Joined(answer);
        VK_TRY_ASSIGN(auto parsed, dec::NewRegisterReceiptResponse(joined));
        VK_TRY_ASSIGN(auto info, dec::NewSemiEncryptedReceiptInfo(*parsed));
        // A read-back also raises the known last sequence, which later registrations on this drive
        // compare against.
        NoteReceiptSeq(id.String(), info->ReceiptSeq.ToLong());
        // Here DateTime comes from the drive's transaction time, because there is no request
        // receipt.
        FillFromAnswer(s_.qrcodeGenerator.get(), *info, answer.fiscalSign, Digits14(info->TransactionTime), r);
        return nullptr;
      },
      [](uint16_t version) { return version >= kFirstReadBackVersion; });
  CopyReply(r, reply);
  return err;
}

}  // namespace varkoll::api
