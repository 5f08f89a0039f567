// A store file in a temporary directory of its own, with a clock the test sets and a raw
// SQLite connection beside the store for looking into the file and for arming faults.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "storage/key_value_db.h"
#include "storage/sqlite.h"
#include "storage/storage.h"
#include "support/local_time.h"

namespace varkoll::storage::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A test clock: a fixed local time until the test moves it.
class TestClock {
 public:
  TestClock() : now_(testsupport::LocalTime(2024, 3, 5, 14, 7, 9)) {}
  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard l(mu_);
    now_ = t;
  }
  std::chrono::system_clock::time_point Now() {
    std::lock_guard l(mu_);
    return now_;
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    path_ = dir_.File("storage.db");
    Open();
  }

  void Open() {
    db_.reset();
    Options o;
    o.Clock = [this] { return clock_.Now(); };
    auto db = NewKeyValueStorage(path_, o);
    ASSERT_TRUE(db.has_value()) << fmt::Sprintf("%+v", db.error());
    db_ = *db;
  }

  // A connection of the test's own to the same file.
  sqlite::Connection& Raw() {
    if (raw_.get() == nullptr) {
      auto c = sqlite::Connection::Open(path_, SQLITE_OPEN_READWRITE);
      if (!c) throw std::runtime_error(c.error().Text());
      raw_ = std::move(*c);
      sqlite3_busy_timeout(raw_.get(), 5000);
      raw_.Exec("PRAGMA foreign_keys = ON");
    }
    return raw_;
  }
  void Exec(const std::string& sql) {
    auto err = Raw().Exec(sql);
    ASSERT_FALSE(err) << err.Text() << " in " << sql;
  }
  // The first column of every row, as text ("NULL" for an absent value).
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto st = Raw().Prepare(sql);
    if (!st) throw std::runtime_error(st.error().Text());
    for (;;) {
      auto row = st->Step();
      if (!row) throw std::runtime_error(row.error().Text());
      if (!*row) return out;
      out.push_back(st->IsNull(0) ? "NULL" : st->Text(0));
    }
  }
  std::string One(const std::string& sql) {
    auto v = Column(sql);
    return v.empty() ? "(none)" : v[0];
  }

  // A file as the writers make it.
  static File MakeFile(FileType type, const std::string& terminal = "UZ191211501001", std::string recID = {}) {
    File f;
    f.RecID = std::move(recID);
    f.Type = type;
    f.Version = 3;
    f.FactoryID = "0a1b2c3d4e5f60718293a4b5c6d7e8f90011";
    f.TerminalID = terminal;
    f.AppletVersion = "0300";
    f.ReceiptSeq = "42";
    f.CreateTime = "2024-03-05 14:07:09";
    f.Header = bytes::Bytes{1, 2, 3};
    f.Body = bytes::Bytes{4, 5, 6, 7};
    f.CryptoParamSet = 1;
    return f;
  }

  std::string AddFile(FileType type, const std::string& terminal = "UZ191211501001") {
    File f = MakeFile(type, terminal);
    auto err = db_->NewFile(f);
    EXPECT_FALSE(err) << fmt::Sprintf("%+v", err);
    return f.RecID;
  }

  std::string State(FileType type, const std::string& id) {
    return One(fmt::Sprintf("SELECT f1 FROM rec WHERE tbl = %d AND id = CAST('%s' AS BLOB)", int(type), id));
  }

  TempDir dir_;
  std::string path_;
  TestClock clock_;
  std::shared_ptr<DB> db_;
  sqlite::Connection raw_;
};

inline std::vector<std::string> Ids(const std::vector<File>& files) {
  std::vector<std::string> ids;
  for (const auto& f : files) ids.push_back(f.RecID);
  return ids;
}

}  // namespace varkoll::storage::testing
