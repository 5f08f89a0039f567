/*
 * Builds the store records for each kind of receipt, and keeps full receipts that the store
 * refused in a folder of JSON files until a later Flush hands them over. storeNewFullReceiptFile
 * fills a record, asks the store for it and files the archive entry. On a store error it calls
 * ReceiptSpool::Put, which serializes the record and writes it durably under its archive name.
 * Flush reads each such file back through Parse, gives it to the store and deletes it once taken.
 * Put, Count and Flush share the folder under one mutex, so within one spool a flush never runs
 * beside a write.
 */
#include "api/receipt_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fileio/fileio.h"
#include "hex/hex.h"
#include "logger/logger.h"

namespace varkoll::api {

namespace {

// Stored as Version in every record this file builds; Parse later reads Version back through
// ByteField, so it must stay from 0 to 255.
constexpr uint8_t kReceiptFileVersion = 10;

std::string NowText() { return timetext::Short(std::chrono::system_clock::now()); }

std::string VersionText(uint16_t v) { return fmt::Sprintf("%04x", v); }

// Accepts only non-empty names of ASCII letters, digits and '-'. A dot fails, so "x.tmp" and
// "x.bad" files are never counted or flushed as receipts, and no name can be "..". For example,
// "AB12-0323-5" passes and "a_b" fails.
bool SafeName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// it.
errors::Error SysError(const std::string& what, const std::string& path) {
  return errors::Errorf("%v %v: %v", what, path, std::strerror(errno));
}

// Writes text to path through a temporary file that is synced and renamed, then syncs the
// folder so that the rename itself lasts; a folder that cannot be synced still has the file.
errors::Error WriteDurably(const std::string& path, const std::string& text) {
  // Mode 0600 leaves the spooled receipt readable by its owner only. Every failure except the
  // folder sync is reported with its step and the temporary path, and the first step is named
  // "create".
  return fileio::ReplaceFile(path, bytes::AsView(text), {.mode = 0600, .wrap = [](const fileio::Failure& f) {
                               if (f.step == fileio::Step::kSyncFolder) return errors::Error();
                               const char* what = f.step == fileio::Step::kCreate ? "create" : fileio::StepOp(f.step);
                               return errors::Errorf("cannot %v %v: %v", what, f.temp, std::strerror(f.errnum));
                             }});
}

}  // namespace

// For example, "data/store" gives "data/store.unsaved".
std::string ReceiptSpool::FolderOf(const std::string& storePath) { return storePath + ".unsaved"; }

ReceiptSpool::ReceiptSpool(std::string folder) : folder_(std::move(folder)) {}

// ordered_json keeps the keys in the order they are written, so the same record always gives the
// same text. Header and Body go as hex strings, and Type as its one-byte number, which is the form
// Parse reads back through ByteField.
std::string ReceiptSpool::Serialize(const storage::File& f) {
  nlohmann::ordered_json j;
  j["Type"] = static_cast<uint8_t>(f.Type);
  j["Version"] = f.Version;
  j["FactoryID"] = f.FactoryID;
  j["TerminalID"] = f.TerminalID;
  j["AppletVersion"] = f.AppletVersion;
  j["ReceiptSeq"] = f.ReceiptSeq;
  j["CloseTime"] = f.CloseTime;
  j["CreateTime"] = f.CreateTime;
  j["Header"] = hex::Encode(f.Header);
  j["Body"] = hex::Encode(f.Body);
  j["CryptoParamSet"] = f.CryptoParamSet;
  return j.dump();
}

namespace {

// A one-byte field: an unsigned integer up to 255, as Serialize writes it. A cast would take
// 257 for 1 and turn 1e48 into undefined behaviour.
errors::Result<uint8_t> ByteField(const nlohmann::json& j, const char* key) {
  // at() throws on a missing key; Parse catches the exception and turns it into an error.
  const nlohmann::json& v = j.at(key);
  // is_number_unsigned is false for negative and fractional numbers, so -1 and 1.5 fail as 300
  // does, while 255 passes.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFF)
    return tl::unexpected(errors::Errorf("bad %v: not a number from 0 to 255", key));
  return static_cast<uint8_t>(v.get<uint64_t>());
}

}  // namespace

// Every field must be present and of the right JSON type, because at() and get() throw otherwise
// and the catch below turns the exception text into an error. Type is checked only after all other
// fields, so a broken record of another type reports its broken field first. Only full receipts
// pass, which matches what storeNewFullReceiptFile spools.
errors::Result<storage::File> ReceiptSpool::Parse(std::string_view text) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    storage::File f;
    VK_TRY_ASSIGN(const uint8_t type, ByteField(j, "Type"));
    VK_TRY_ASSIGN(f.Version, ByteField(j, "Version"));
    f.Type = type;
    f.FactoryID = j.at("FactoryID").get<std::string>();
    f.TerminalID = j.at("TerminalID").get<std::string>();
    f.AppletVersion = j.at("AppletVersion").get<std::string>();
    f.ReceiptSeq = j.at("ReceiptSeq").get<std::string>();
    f.CloseTime = j.at("CloseTime").get<std::string>();
    f.CreateTime = j.at("CreateTime").get<std::string>();
    // Both are decoded before either is checked; when both fail, the header error is reported.
    auto header = hex::Decode(j.at("Header").get<std::string>());
    auto body = hex::Decode(j.at("Body").get<std::string>());
    if (!header) return tl::unexpected(errors::Errorf("bad header: %v", header.error()));
    if (!body) return tl::unexpected(errors::Errorf("bad body: %v", body.error()));
    f.Header.assign(header->begin(), header->end());
    f.Body.assign(body->begin(), body->end());
    VK_TRY_ASSIGN(f.CryptoParamSet, ByteField(j, "CryptoParamSet"));
    if (f.Type != storage::kFullReceipt) return tl::unexpected(errors::New("not a full receipt"));
    return f;
  } catch (const std::exception& e) {
    return tl::unexpected(errors::New(e.what()));
  }
}

// The name is checked before the lock is taken, so a bad name fails without waiting. The folder is
// made with mode 0700 on every call, EEXIST counts as success, and the write goes to
// "<folder>/<name>".
errors::Error ReceiptSpool::Put(const std::string& name, const storage::File& file) {
  if (!SafeName(name)) return errors::Errorf("bad spool file name %q", name);
  std::lock_guard l(mu_);
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return SysError("cannot make", folder_);
  return WriteDurably(folder_ + "/" + name, Serialize(file));
}

// Counts only regular files whose names pass SafeName, so ".tmp" and ".bad" files are left out; a
// missing folder sets ec, the iterator ends at once, and the count is 0.
size_t ReceiptSpool::Count() const {
  std::lock_guard l(mu_);
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && SafeName(name)) ++n;
  }
  return n;
}

// Runs under the lock: it collects the names, sorts them, then reads, parses, stores and deletes
// each one. A file the store refuses stays for the next Flush. A file that fails to parse becomes
// "<name>.bad" and is skipped from then on, because the dot fails SafeName. A missing folder gives
// 0.
size_t ReceiptSpool::Flush(storage::DB& db) {
  std::lock_guard l(mu_);
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file()) continue;
    if (SafeName(name)) {
      names.push_back(name);
    } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      // A write that a crash cut short: its receipt was never handed over as kept, and the
      // writes run under this lock, so none is in progress now.
      ::unlink(e.path().c_str());
    }
  }
  // Sorting gives the same order from one flush to the next, rather than the directory's order.
  std::sort(names.begin(), names.end());
  size_t stored = 0;
  for (const std::string& name : names) {
    std::string path = folder_ + "/" + name;
    std::string text;
    {
      // Read in binary, in chunks of 8 KiB; a file that cannot be opened is logged and left in
      // place for the next flush.
      FILE* in = std::fopen(path.c_str(), "rb");
      if (in == nullptr) {
        logger::Errorf("cannot open unsaved receipt %v: %v", path, std::strerror(errno));
        continue;
      }
      char buf[8192];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
      std::fclose(in);
    }
    auto file = Parse(text);
    if (!file) {
      logger::Errorf("bad unsaved receipt %v: %v", path, file.error());
      std::rename(path.c_str(), (path + ".bad").c_str());
      continue;
    }
    // A refused receipt keeps its file and the loop goes on with the next one, so one refusal does
    // not hold back the rest.
    if (errors::Error err = db.NewFile(*file)) {
      logger::Errorf("failed to store unsaved receipt %v: %+v", name, err);
      continue;
    }
    logger::Infof("stored unsaved receipt %v", name);
    ::unlink(path.c_str());
    ++stored;
  }
  return stored;
}

// For example, terminal id "AB12" and applet version "0323" give "AB12-0323-" followed by the
// receipt sequence in a field of width 16.
std::string FullReceiptArchiveName(const storage::File& f) {
  return fmt::Sprintf("%v-%v-%016v", f.TerminalID, f.AppletVersion, f.ReceiptSeq);
}

errors::Error storeNewFullReceiptFile(storage::DB& db, const codec::FactoryID& factoryID, bytes::View header,
                                      bytes::View encryptedBody,
                                      const codec::decoder::decoder0300::SemiEncryptedReceiptInfo& info,
                                      ReceiptSpool* spool) {
  storage::File f;
  f.Type = storage::kFullReceipt;
  f.Version = kReceiptFileVersion;
  f.FactoryID = factoryID.String();
  f.TerminalID = info.TerminalID.String();
  f.AppletVersion = VersionText(info.Version);
  f.ReceiptSeq = info.ReceiptSeq.String();
  f.CreateTime = NowText();
  f.Header.assign(header.begin(), header.end());
  f.Body.assign(encryptedBody.begin(), encryptedBody.end());
  std::string name = FullReceiptArchiveName(f);
  // The store is asked first and its error is kept; the archive entry is filed after that,
  // whatever the error was.
  errors::Error err = db.NewFile(f);
  db.ArchiveFile(name, f.Header, f.Body);
  // Spooled only when the store refused and a spool was given. A spool failure is only logged,
  // because the caller already gets the store's error.
  if (err && spool != nullptr) {
    if (errors::Error serr = spool->Put(name, f)) {
      logger::Errorf("failed to keep unsaved receipt %v: %+v", name, serr);
    } else {
      logger::Warnf("receipt %v kept in %v until the store takes it", name, spool->folder());
    }
  }
  return err;
}

errors::Error storeNewFullReceiptEncodedBodyFile(storage::DB& db, const codec::FactoryID& factoryID,
                                                 const applet::applet0300::Info& info, bytes::View body) {
  storage::File f;
  f.Type = storage::kEncodedFullReceiptBody;
  f.Version = kReceiptFileVersion;
  f.FactoryID = factoryID.String();
  f.TerminalID = info.TerminalID().String();
  f.AppletVersion = VersionText(info.Version());
  f.ReceiptSeq = info.CurrentReceiptSeq().String();
  f.CreateTime = NowText();
  // Header holds the drive's current receipt sequence as bytes, not a register answer header.
  f.Header = info.CurrentReceiptSeq().Bytes();
  f.Body.assign(body.begin(), body.end());
  return db.NewFile(f);
}

errors::Error storeNewOtherReceiptEncodedBodyFile(storage::DB& db, const codec::FactoryID& factoryID,
                                                  const codec::TerminalID& terminalID, uint16_t appletVersion,
                                                  timetext::Time receiptTime, bytes::View body,
                                                  uint8_t receiptType) {
  storage::File f;
  // Type is chosen before the check: 1 gives advance and any other value gives credit. Then any
  // value other than 1 or 2 returns before the store is called; for example, 3 gives "receipt type
  // 3 has no file type". ReceiptSeq and Header stay empty.
  f.Type = receiptType == 1 ? storage::kAdvanceReceipt : storage::kCreditReceipt;
  if (receiptType != 1 && receiptType != 2) {
    return errors::Errorf("receipt type %v has no file type", static_cast<int>(receiptType));
  }
  f.Version = kReceiptFileVersion;
  f.FactoryID = factoryID.String();
  f.TerminalID = terminalID.String();
  f.AppletVersion = VersionText(appletVersion);
  f.CreateTime = timetext::Short(receiptTime);
  f.Body.assign(body.begin(), body.end());
  return db.NewFile(f);
}

void saveEncodedFullReceipt(storage::DB& db, applet::applet0300::Applet& applet, bytes::View body,
                            const codec::FactoryID& factoryID) {
  logger::Infof("saving encoded receipt");
  // Asks the drive on the card at hand for its current sequence. When that fails, or when the
  // store refuses, the body goes to the log in hex as the last copy.
  auto info = applet.GetInfo();
  if (!info) {
    logger::Errorf("failed to get info: %+v", info.error());
    logger::Errorf("dump of encoded receipt: %x", body);
    return;
  }
  if (errors::Error err = storeNewFullReceiptEncodedBodyFile(db, factoryID, **info, body)) {
    logger::Errorf("failed to save receipt body: %+v", err);
    logger::Errorf("dump of encoded receipt: %x", body);
  }
}

}  // namespace varkoll::api
