#include "test_receipt_server/server_fixture.h"

#include <sys/socket.h>

#include <filesystem>

#include "codec/tlv/tlv.h"

namespace varkoll::test_receipt_server::testing {

bytes::Bytes Frame(uint8_t tag, bytes::View body, uint8_t version) {
  codec::message::Message m;
  m.Version = version;
  m.TlvTag = tag;
  m.TlvSize = static_cast<int32_t>(body.size());
  m.TlvBody.assign(body.begin(), body.end());
  codec::BufferWriter out;
  EXPECT_FALSE(m.Write(out).err);
  return out.Take();
}

bytes::Bytes RequestBody(const m5::Request& r) {
  auto body = r.Encode();
  EXPECT_TRUE(body.has_value());
  return body.value_or(bytes::Bytes{});
}

bytes::Bytes RequestFrame(const m5::Request& r) { return Frame(m5::kRequestTag, RequestBody(r)); }

m5::Request NewRequest(const std::string& tid, std::vector<m5::File> files) {
  m5::Request r;
  r.TerminalID = codec::NewTerminalIDFromString(tid).value();
  r.LocalTime = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  r.Files = std::move(files);
  return r;
}

Reply ReadReply(int fd) {
  Reply reply;
  netio::SocketReader reader(fd, netio::After(std::chrono::seconds(40)));
  codec::message::Message m;
  m.Version = 5;
  auto res = m.Read(reader, -1, false);
  if (res.err) {
    EXPECT_EQ(res.n, 0u) << "a partial reply: " << res.err.Text();
    return reply;
  }
  reply.replied = true;
  EXPECT_EQ(m.TlvTag, m5::kResponseTag);
  auto tree = codec::tlv::Decode(bytes::Concat(codec::tlv::Encode(m.TlvTag, m.TlvBody).value()));
  EXPECT_FALSE(tree.err);
  if (!tree.err && tree.tvs.size() == 1) {
    EXPECT_FALSE(reply.response.Decode(tree.tvs[0]->TVs));
  }
  // nothing follows the reply
  uint8_t extra;
  EXPECT_EQ(reader.Read(std::span<uint8_t>(&extra, 1)).n, 0u);
  return reply;
}

Reply Exchange(uint16_t port, bytes::View data, bool closeSend) {
  auto fd = netio::Dial("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  EXPECT_TRUE(fd.has_value());
  if (!fd) return {};
  netio::SocketWriter w(fd->Get(), netio::After(std::chrono::seconds(10)));
  if (!data.empty()) {
    EXPECT_FALSE(w.Write(data).err);
  }
  if (closeSend) ::shutdown(fd->Get(), SHUT_WR);
  return ReadReply(fd->Get());
}

void ServerTest::Start(Options o) {
  receipts_ = o.receiptsDir.empty() ? dir_ / "receipts" : o.receiptsDir;
  std::filesystem::create_directories(receipts_);
  stats_ = std::make_shared<MockStatService>(dir_ / "errors");
  auto store = o.store ? o.store : std::make_shared<MockStorage>(o.alg, o.keys.CardPublic, o.keys.P256CardPublic);
  auto s = NewServer("127.0.0.1:0", o.idle, 16 << 20, store, std::make_shared<MockKeyService>(o.keys), sender_,
                     receipts_, stats_, {}, o.replyLocked, o.replyError, o.rejectReceipt, o.maxConnections);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  server_ = std::move(*s);
  auto port = server_->Listen();
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  port_ = *port;
  serving_ = std::thread([this] { server_->Serve(); });
}

void ServerTest::Stop() {
  if (server_) server_->Shutdown();
  if (serving_.joinable()) serving_.join();
  server_.reset();
  if (stats_) stats_->Flush();
}

bool ServerTest::WaitLogFor(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (log_.Text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<std::string> ServerTest::ReceiptFiles() const {
  std::vector<std::string> out;
  if (!std::filesystem::exists(receipts_)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(receipts_)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), receipts_).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace varkoll::test_receipt_server::testing
