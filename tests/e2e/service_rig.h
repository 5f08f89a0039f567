// The fixture of the whole service: the card rig with emulated drives whose records the test
// server accepts, the TLS directory and a client certificate made by the utility modes, the
// test receipt server and the API service delivering to it, all as child processes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/support.h"
#include "rig/rig.h"

namespace varkoll::e2e {

// The factory id of a CPLC text (its first 18 bytes), lower case.
inline std::string FactoryIDOf(const std::string& cplc) {
  std::string id = cplc.substr(0, 36);
  for (auto& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

// A second drive: the rig's CPLC with another batch number, and another terminal id.
inline const std::string kSecondCPLC = "1234" + rig::kCPLC.substr(4);
inline const std::string kSecondTerminalID = "555A000000005678";

// A receipt time that the drive and the server take as now, in the process's zone.
std::string Now();

// A JSON number or text as text ("" when absent).
std::string Text(const Json& v);
// The key of a receipt copy at the test server (same form as ReceiptKey).
std::string CopyKey(const Json& copy);

// A sale or refund reply's key: terminal id and receipt sequence number.
std::string ReceiptKey(const Json& result);

class ServiceRig : public rig::DriveRig {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Inserts the signing drive into slot (its emulator options: version, extra arguments).
  rig::Emulator& Drive(int slot = 0, const std::string& version = "", std::vector<std::string> extra = {});
  // Starts the test server and the service (drive = factory id of slot 0's drive unless set).
  void StartAll(ApiConfig c = {});
  std::unique_ptr<Register> Client(std::chrono::seconds timeout = 60s) const;
  // Waits until every stored file (tables 1 to 9) is in state want, and returns the rows; fails
  // when limit passes with no more file reaching it.
  std::vector<StoreRow> WaitFiles(const std::string& want, std::chrono::milliseconds limit = 60s);
  // Waits until the drive reports no unacknowledged receipt; the last GetInfo answer. Fails
  // when limit passes with the count not going down.
  Json ExpectDriveAcknowledged(std::chrono::milliseconds limit = 60s);
  // Asks for a synchronisation pass now.
  void Sync() const;

  std::string dir_;
  Pki pki_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<ApiService> api_;
  std::string factoryID_;
};

// The settings that make the loops quick in a test.
inline const char kQuickLoops[] =
    "[sender]\nsync_interval = 1\nconnect_timeout = 2\n[storage]\nclean_interval = 1000\n";

}  // namespace varkoll::e2e
