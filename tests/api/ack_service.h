// The API service as the cash register meets it, for the receipt queue and the
// acknowledgement tests: the real executable (`varkoll -mode=api -no-tls`) started as a child
// inside the rig's namespaces, its store file on disk, the test fiscal server answering with
// acknowledgements the emulated drives take, and JSON-RPC over HTTP on "/rpc/api".
//
//   class MyTest : public apitest::AckService {};
//   TEST_F(MyTest, Example) {
//     auto& drive = Drive(0, {"--hold", "1F"});
//     StartService({});                           // waits for the first pass of the loop
//     Sale();                                     // Api.SendSaleReceipt, one item
//     Pass();                                     // Api.ResendUnsent, waits for the loop
//     EXPECT_EQ(Row(storage::kReceipt, "1").state, "ack");
//   }
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fiscal_server/fiscal_server.h"
#include "rig/rig.h"
#include "storage/storage.h"

namespace varkoll::apitest {

using Json = nlohmann::ordered_json;

// The second drive: its own factory id and terminal id.
inline const char kFactoryID[] = "479050324790503200001122334455667788";
inline const char kTerminalID[] = "UZ000000001234";
inline const char kFactoryID2[] = "4790503247905032000011223344556677aa";
inline const char kTerminalID2[] = "UZ000000005678";

struct ServiceOptions {
  uint32_t ackReceiptsLimit = 32;
  uint32_t ackZReportsLimit = 16;
  bool fixCount = true;  // the receipt count repair
  bool fixDup = true;    // the duplicate receipt repair
  std::string server;    // fiscal server address; the fixture's server when empty
  uint32_t zreportsLimit = 3;  // Z-reports a close stores for sending
  std::string zone;            // TZ of the service; the test's own when empty
};

// One row of the store file, read with the sqlite3 tool.
struct StoreRow {
  int type = 0;
  std::string id, state, notice, seq;
};

class AckService : public rig::DriveRig {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An emulated drive with the fiscal applet in slot 0 (the configured drive) or 1 (the
  // second terminal); extra emulator options follow.
  rig::Emulator& Drive(int slot, std::vector<std::string> extra = {});
  // Starts the service and waits for the loop's first pass.
  void StartService(const ServiceOptions& o = {});
  // SIGKILL, then reaped.
  void KillService();

  // A JSON-RPC call; the whole answer ("result" or "error").
  Json Call(const std::string& method, const Json& params = Json::object());
  // The result of a call that must succeed.
  Json Ok(const std::string& method, const Json& params = Json::object());
  // One sale of one item on the drive (factory id empty: the configured drive).
  void Sale(const std::string& factoryID = "");
  // ResendUnsent, then waits until the loop has ended one more pass.
  void Pass();
  // Waits until the service log holds the text at least n times.
  bool WaitLog(const std::string& text, size_t n = 1, std::chrono::seconds timeout = std::chrono::seconds(30));
  size_t LogCount(const std::string& text) const;
  std::string Log() const;

  // Every record of the store file, or those of one type.
  std::vector<StoreRow> Rows(int type = -1) const;
  // How many files of one type the store ever took (its table sequence; cleaning keeps it).
  uint64_t StoredCount(int type) const;
  // The states of one type's records in id order.
  std::vector<std::string> States(int type) const;
  // The status words the drive answered to one instruction, in order ("9000", "9008").
  static std::vector<std::string> Answers(const rig::Emulator& drive, const std::string& ins);
  // Unacknowledged receipts on the drive, through GetInfo.
  uint64_t DriveReceiptCount(const std::string& factoryID = "");
  // Makes the loop's next pass fail at the drive (unplugged), so that the acknowledgements
  // the delivery stores stay "new"; then the drive is back.
  void DeliverWithDriveAway(rig::Emulator& drive, int slot);

  std::string dir_, db_, log_;
  int port_ = 0;
  std::unique_ptr<fiscalserver::FiscalServer> server_;
  rig::Process service_;
};

// A free loopback port: bound, read back, released.
int FreePort();

}  // namespace varkoll::apitest
