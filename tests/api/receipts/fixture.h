// The fixture of the receipt-method tests: the emulated drive behind the rig's pcscd, a real
// store on disk in a folder of the test, and the real Api served over loopback HTTP; calls
// go through an HTTP client as a cash register's would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/harness.h"
#include "api/receipt_files.h"
#include "api/refusing_store.h"
#include "rig/rig.h"
#include "storage/storage.h"

namespace varkoll::api::receipttest {

using Json = nlohmann::ordered_json;

inline constexpr char kFactoryID[] = "479050324790503200001122334455667788";
inline constexpr char kTerminalID[] = "UZ000000001234";

// One item of the given price (hundredths) and name.
Json Item(uint64_t price, const std::string& name = "bread");
// A sale of one item paid in cash.
Json SaleReceipt(const std::string& time = "2026-12-15 10:20:30");
// A sale of n items paid in cash.
Json SaleOf(size_t n, const std::string& time = "2026-12-15 10:20:30");
// Refund information naming a receipt of the emulated drive.
Json RefundInfoOf(const std::string& seq, const std::string& dateTime = "20261215102030",
                  const std::string& sign = "102030400001");

// What the Api of a test is made with.
struct ApiOptions {
  bool threeStep = true;
  bool simulateRegisterError = false;
  std::string qrFormat = "";  // "": no image; "png"
  std::shared_ptr<FiscalSignVerifier> verifier = nullptr;
  std::shared_ptr<storage::DB> db = nullptr;  // the real store when empty
  std::shared_ptr<ReceiptSpool> spool = nullptr;
  // Longer than the service's 2 s: under a loaded test machine pcscd can take that long to
  // see a dropped link come back.
  std::chrono::milliseconds recoveryRetryWindow = std::chrono::seconds(10);
};

class ReceiptRig : public rig::DriveRig {
 protected:
  void SetUp() override;
  void TearDown() override;

  void MakeApi(ApiOptions s = {});
  // One JSON-RPC call over HTTP; the parsed answer.
  Json Call(const std::string& method, const Json& params) const;
  // The emulated drive with the fiscal applet in slot 0.
  rig::Emulator& Drive(const std::string& version, std::vector<std::string> extra = {});
  // The instruction bytes of the commands the drive saw, in order.
  static std::vector<std::string> Inses(const rig::Emulator& drive);
  // The pending files of a table.
  std::vector<storage::File> Files(storage::FileType t);
  // Every stored file of the receipt tables.
  size_t StoredFiles();
  api::Api& api() { return service_->api(); }

  std::string dir_;
  std::shared_ptr<storage::DB> db_;
  std::unique_ptr<apitest::Service> service_;
};

}  // namespace varkoll::api::receipttest
