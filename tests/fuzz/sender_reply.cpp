// The sender reading a fiscal server's reply: the input is the reply frame the server sends
// back to one delivery cycle over three pending files of one terminal (and then to a
// fiscal-sign query). The cycle reads the frame, checks and decodes the reply and turns its
// acknowledgements into stored ones and file states, in a store emptied for each input. Nothing
// crashes, and whatever the reply says, every acknowledgement stored belongs to a file that
// was sent, and no file is lost.
#include <set>

#include "codec/bcd/bcd.h"
#include "codec/stream.h"
#include "codec/terminal_id.h"
#include "fuzz.h"
#include "quiet.h"
#include "sender/sender.h"
#include "sqlite_alloc.h"
#include "storage/sqlite.h"
#include "storage/storage.h"

using namespace varkoll;
namespace m5 = codec::message::message5;

namespace {

const char kTerminal[] = "UZ000000000001";
const char kFactory[] = "00112233445566778899aabbccddeeff0011";
constexpr storage::FileType kSent[] = {storage::kFullReceipt, storage::kZReport, storage::kReceipt};

// One store for the whole run, emptied before each input through a second connection, as
// reopening it for every input would cost most of the time.
struct Store {
  std::shared_ptr<storage::DB> db;
  storage::sqlite::Connection editor;
};

std::shared_ptr<storage::DB> EmptyStore() {
  static Store* s = [] {
    fuzz::UseLibcAllocatorForSQLite();
    const std::string path = fuzz::ScratchDir() + "/sender.db";
    auto db = storage::NewKeyValueStorage(path);
    if (!db) std::abort();
    auto editor = storage::sqlite::Connection::Open(path, SQLITE_OPEN_READWRITE);
    if (!editor) std::abort();
    return new Store{*db, std::move(*editor)};
  }();
  if (s->editor.Exec("DELETE FROM rec_data; DELETE FROM rec; DELETE FROM arch; DELETE FROM bucket;")) std::abort();
  return s->db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    fuzz::QuietLog();
    return true;
  }();
  (void)quiet;

  std::shared_ptr<storage::DB> db = EmptyStore();
  std::map<storage::FileType, std::string> sent;
  for (storage::FileType t : kSent) {
    storage::File f;
    f.Type = t;
    f.Version = 1;
    f.FactoryID = kFactory;
    f.TerminalID = kTerminal;
    f.AppletVersion = "0300";
    f.ReceiptSeq = "7";
    f.CloseTime = "2026-12-15 10:00:00";
    f.CreateTime = "2026-12-15 10:00:01";
    f.Header = {1, 2, 3};
    f.Body = {4, 5, 6};
    VK_FUZZ_CHECK(!db->NewFile(f));
    sent[t] = f.RecID;
  }

  auto s = sender::NewTCPSender({"fiscal-server:1"}, std::chrono::seconds(1), db, 1, 1, 1, "fuzz", std::nullopt);
  VK_FUZZ_CHECK(s.has_value());
  // The reply is read from the input as send reads it from the socket.
  (*s)->SetTransport([&](const std::string&, const codec::message::Message& request)
                         -> tl::expected<codec::message::Message, errors::Error> {
    codec::BytesReader r(fuzz::Bytes(data, size));
    codec::message::Message reply;
    reply.Version = request.Version;
    codec::IOResult rd = reply.Read(r, -1, false);
    if (rd.err) return tl::unexpected(rd.err);
    return reply;
  });
  (void)(*s)->Sync(true);

  // Every file is still there, and every acknowledgement is one of a file sent.
  for (storage::FileType t : kSent) {
    auto files = db->ListFiles({t});
    VK_FUZZ_CHECK(files.has_value() && files->size() == 1 && (*files)[0].RecID == sent[t]);
    auto acks = db->ListFiles({storage::FileTypeToAckType(t)});
    VK_FUZZ_CHECK(acks.has_value() && acks->size() <= 1);
    if (!acks->empty()) VK_FUZZ_CHECK((*acks)[0].RecID == sent[t] && (*files)[0].State == storage::kStateSent);
  }

  std::tm when{};
  when.tm_year = 126;
  when.tm_mon = 11;
  when.tm_mday = 15;
  (void)(*s)->VerifyFiscalSign(*codec::NewTerminalIDFromString(kTerminal), *codec::bcd::NewBCD8fromLong(7), when,
                               bytes::Bytes{1, 2, 3, 4, 5, 6});
  (void)(*s)->Stats();
  return 0;
}
