// The receipt files that the registration methods keep in the store: full receipts (with
// their archive entry), encoded full-receipt bodies whose register answer was lost, and
// advance and credit receipts. Also the spool of full receipts that the drive registered but
// the store refused, so that none is lost: one file per receipt in "<store file>.unsaved/".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "applet/applet0300/applet_v0300.h"
#include "applet/applet0300/info.h"
#include "bytes/bytes.h"
#include "codec/decoder/decoder0300/decoder.h"
#include "codec/factory_id.h"
#include "codec/terminal_id.h"
#include "errors/errors.h"
#include "storage/storage.h"
#include "timetext/timetext.h"

namespace varkoll::api {

// Full receipts that wait for the store, kept on disk beside it. Each is written to a
// temporary file, synced and renamed into place (mode 0600); it leaves the folder only once
// the store took it. Safe to use from several threads.
class ReceiptSpool {
 public:
  // The folder of a store file: "<store file>.unsaved".
  static std::string FolderOf(const std::string& storePath);
  explicit ReceiptSpool(std::string folder);

  const std::string& folder() const { return folder_; }
  // Writes file under name (letters, digits and minus signs only); the folder is made on
  // first use.
  errors::Error Put(const std::string& name, const storage::File& file);
  // How many receipts wait.
  size_t Count() const;
  // Hands every waiting receipt to the store; the ones it took are removed, the others stay.
  // A file that cannot be read back is logged and renamed "<name>.bad". Returns how many
  // the store took.
  size_t Flush(storage::DB& db);

  // The file's fields as ordered JSON with the bytes in hexadecimal, and back.
  static std::string Serialize(const storage::File& file);
  static errors::Result<storage::File> Parse(std::string_view text);

 private:
  std::string folder_;
  mutable std::mutex mu_;
};

// The archive name of a full receipt: "<terminal id>-<applet version>-<seq, 16 digits>".
std::string FullReceiptArchiveName(const storage::File& file);

// Type 1: the register answer's header and the encrypted body, with its archive entry, which
// is filed even when the store refused the file. When the store refused it and a spool is
// given, the file is spooled too. Returns the store's error.
errors::Error storeNewFullReceiptFile(storage::DB& db, const codec::FactoryID& factoryID, bytes::View header,
                                      bytes::View encryptedBody,
                                      const codec::decoder::decoder0300::SemiEncryptedReceiptInfo& info,
                                      ReceiptSpool* spool = nullptr);

// Type 9: the padded body in the clear, under the drive's current receipt sequence.
errors::Error storeNewFullReceiptEncodedBodyFile(storage::DB& db, const codec::FactoryID& factoryID,
                                                 const applet::applet0300::Info& info, bytes::View body);

// Type 4 (receipt type 1, advance) or 5 (receipt type 2, credit): the padded body in the
// clear, created at the receipt's own time.
errors::Error storeNewOtherReceiptEncodedBodyFile(storage::DB& db, const codec::FactoryID& factoryID,
                                                  const codec::TerminalID& terminalID, uint16_t appletVersion,
                                                  timetext::Time receiptTime, bytes::View body,
                                                  uint8_t receiptType);

// After a failed recovery: keeps the encoded receipt as a type-9 file, or at least its dump in
// the log. Reports nothing; the registration answers with its own error.
void saveEncodedFullReceipt(storage::DB& db, applet::applet0300::Applet& applet, bytes::View body,
                            const codec::FactoryID& factoryID);

}  // namespace varkoll::api
