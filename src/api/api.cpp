/*
 * Implements the shared parts of Api. The lock message is guarded by its own mutex, and a drive is
 * chosen from its factory-id text. The OnDrive frame runs one operation on a drive under the drive
 * lock. Drive command data is decoded from hex with a length limit.
 */
#include "api/api.h"

#include "applet/applet0300/record.h"
#include "hex/hex.h"
#include "logger/logger.h"
#include "terminal/terminal.h"

namespace varkoll::api {

Api::Api(ApiSettings s) : s_(std::move(s)), startTime_(std::chrono::system_clock::now()) {}

tl::expected<std::unique_ptr<Api>, errors::Error> NewApi(ApiSettings s) {
  // Always yields an Api; no path returns an error.
  return std::make_unique<Api>(std::move(s));
}

void Api::ApplyLock(const std::string& message) {
  // This mutex is separate from the drive lock, so the message can be read or changed while a
  // drive transaction is running.
  std::lock_guard<std::mutex> lock(lockMessageMu_);
  lockMessage_ = message;
}

void Api::ApplyUnlock() {
  std::lock_guard<std::mutex> lock(lockMessageMu_);
  lockMessage_.clear();
}

std::string Api::LockMessage() const {
  std::lock_guard<std::mutex> lock(lockMessageMu_);
  return lockMessage_;
}

tl::expected<codec::FactoryID, errors::Error> Api::ChooseDrive(std::string_view text) const {
  // An empty text picks the configured drive without parsing anything.
  if (text.empty()) return s_.factoryID;
  auto id = codec::NewFactoryID2(text);
  if (!id)
    return tl::unexpected(
        NewErrorRpc(kIllegalArgument, fmt::Sprintf("illegal factory id value: %+v", id.error())));
  return *id;
}

bool Api::DefaultVersionTest(uint16_t version) { return applet::applet0300::IsSupportedVersion(version); }

errors::Error Api::OnDrive(const codec::FactoryID& id, std::string& appletVersion, const DriveOperation& op,
                           const std::function<bool(uint16_t)>& supported) const {
  // mutex_ is the non-recursive drive lock, so op must not call OnDrive or lock DriveLock again.
  // The version text is set before supported is asked, so the reply shows even a refused version.
  std::lock_guard<std::mutex> lock(mutex_);
  errors::Error err = terminal::Execute(id, [&](smartcard::Card& card, uint16_t version) -> errors::Error {
    appletVersion = fmt::Sprintf("%04x", version);
    if (!supported(version)) return NewErrorRpc(kUnsupportedAppletVersion);
    auto applet = applet::applet0300::NewApplet(card);
    return op(*applet, version);
  });
  // Errors from the terminal, the version test and op all pass through RpcError.
  if (err) return RpcError(err);
  return nullptr;
}

// The drive commands carry their data with a one-byte length.
constexpr size_t kMaxCommandData = 255;

tl::expected<bytes::Bytes, errors::Error> DecodeCommandHex(std::string_view text) {
  auto data = hex::Decode(text);
  if (!data) {
    logger::Errorf("failed to decode server message: %v", data.error());
    return tl::unexpected(NewErrorRpc(kIllegalArgument, data.error()));
  }
  // For example, 512 hex characters decode to 256 bytes and are refused, while 510 give 255 bytes
  // and pass.
  if (data->size() > kMaxCommandData) {
    std::string why = fmt::Sprintf("data of %v bytes is longer than %v bytes", data->size(), kMaxCommandData);
    logger::Errorf("failed to decode server message: %v", why);
    return tl::unexpected(NewErrorRpc(kIllegalArgument, why));
  }
  return std::move(*data);
}

}  // namespace varkoll::api
