// The test receipt server's request processing: the input is what a cash-register service
// sends on one connection. The server reads the frame, checks and decodes the request and,
// when it is well formed, processes its files and builds the reply. Nothing crashes; every
// input but an empty one is answered with a request or a status; a reply frames and reads
// back as the same reply.
#include <filesystem>

#include "codec/message/message.h"
#include "codec/stream.h"
#include "codec/tlv/tlv.h"
#include "fuzz.h"
#include "quiet.h"
#include "test_receipt_server/key_service.h"
#include "test_receipt_server/keys.h"
#include "test_receipt_server/registry.h"
#include "test_receipt_server/server.h"

using namespace varkoll;
using namespace varkoll::test_receipt_server;
namespace m5 = codec::message::message5;

namespace {

struct World {
  std::string receipts, errorsDir;
  std::unique_ptr<Server> server;
};

World& TheWorld() {
  static World* w = [] {
    fuzz::QuietLog();
    auto* world = new World;
    world->receipts = fuzz::ScratchDir() + "/receipts";
    world->errorsDir = fuzz::ScratchDir() + "/errors";
    std::filesystem::create_directories(world->receipts);
    const KeySet& keys = DefaultKeySet();
    auto s = NewServer("127.0.0.1:0", std::chrono::seconds(30), 16 << 20,
                       std::make_shared<MockStorage>(0, keys.CardPublic, keys.P256CardPublic),
                       std::make_shared<MockKeyService>(keys), std::make_shared<MockSender>(), world->receipts,
                       std::make_shared<MockStatService>(world->errorsDir), {}, false, false, false);
    if (!s) std::abort();
    world->server = std::move(*s);
    return world;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  // The copies of accepted receipts would fill the scratch directory over a long run.
  static size_t runs = 0;
  if (++runs % 1024 == 0) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(w.receipts, ec)) std::filesystem::remove_all(e, ec);
  }

  codec::BytesReader in(fuzz::Bytes(data, size));
  Server::ReadOutcome got = w.server->readRequestFrom(in, "127.0.0.1:1");
  VK_FUZZ_CHECK(!got.timedOut);
  VK_FUZZ_CHECK(got.request.has_value() != got.status.has_value() || size == 0);
  if (got.status) {
    VK_FUZZ_CHECK(StatusFrame(*got.status).has_value());
    return 0;
  }
  if (!got.request) return 0;

  auto resp = w.server->handleRequest(*got.request);
  if (!resp) return 0;
  codec::message::Message framed;
  auto frame = ResponseFrame(*resp, &framed);
  VK_FUZZ_CHECK(frame.has_value());

  // The reply as the cash-register service reads it.
  codec::BytesReader back(*frame);
  codec::message::Message m;
  m.Version = m5::kVersion;
  VK_FUZZ_CHECK(!m.Read(back, -1, false).err && back.Remaining() == 0);
  VK_FUZZ_CHECK(m.TlvTag == m5::kResponseTag && m.TlvBody == framed.TlvBody);
  auto tree = codec::tlv::Decode(*codec::tlv::Encode(m.TlvTag, m.TlvBody));
  VK_FUZZ_CHECK(!tree.err && tree.tvs.size() == 1);
  m5::Response decoded;
  VK_FUZZ_CHECK(!decoded.Decode(tree.tvs[0]->TVs));
  VK_FUZZ_CHECK(decoded.Validate().empty());
  auto again = decoded.Encode();
  VK_FUZZ_CHECK(again.has_value() && *again == framed.TlvBody);
  return 0;
}
