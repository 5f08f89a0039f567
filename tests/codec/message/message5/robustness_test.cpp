// Mutated frames through every decoder of the exchange: each must fail cleanly or decode,
// never read outside its input (the sanitizers watch).
#include <gtest/gtest.h>

#include <random>

#include "codec/bcd/bcd.h"
#include "codec/message/message.h"
#include "codec/message/message5/message5.h"
#include "codec/terminal_id.h"
#include "codec/tlv/tlv.h"

namespace varkoll::codec::message::message5 {
namespace {

bytes::Bytes SeedFrame() {
  Request r;
  r.TerminalID = NewTerminalIDFromString("AB012345678901").value();
  r.LocalTime = std::chrono::system_clock::from_time_t(1688530087);
  r.SenderInfo = SenderInfo{{}, "kassa", "sn", "1"};
  for (int i = 0; i < 3; ++i) {
    File f;
    f.Type = 1;
    f.Version = 10;
    f.Header = bytes::Bytes(20, static_cast<uint8_t>(i));
    f.Body = bytes::Bytes(30, 0x8F);
    f.Tag = {static_cast<uint8_t>(i)};
    r.Files.push_back(f);
  }
  Message m;
  m.Version = 5;
  m.TlvTag = kRequestTag;
  m.TlvBody = r.Encode().value();
  BufferWriter out;
  m.Write(out);
  return out.Take();
}

// Runs every decoder on one input and throws all results away, so only a crash or a sanitizer
// report can fail the test: the frame reader first, then TLV, Request and Response decoding of
// both the frame body and the whole raw input, then the BCD and terminal ID parsers at every fifth
// offset.
void Exercise(const bytes::Bytes& wire) {
  Message m;
  m.Version = 5;
  BytesReader in(wire);
  (void)m.Read(in, 0, false);
  // The body is decoded even when the frame failed, as a peer's garbage would be.
  for (const bytes::Bytes* data : {static_cast<const bytes::Bytes*>(&m.TlvBody), &wire}) {
    auto d = tlv::Decode(*data);
    std::map<std::string, int> counters{{"8a.8f", 0}};
    (void)d.tvs.String();
    (void)d.tvs.TagList();
    (void)d.tvs.Values(counters);
    Request req;
    (void)req.Decode(d.tvs);
    (void)fmt::Sprintf("%v", req);
    Response resp;
    (void)resp.Decode(d.tvs);
    (void)fmt::Sprintf("%v", resp);
  }
  // Stepping by 5 makes each parser start at many different offsets, down to the last few bytes of
  // the input.
  for (size_t at = 0; at < wire.size(); at += 5) {
    bytes::View rest = bytes::View(wire).subspan(at);
    (void)bcd::UnpackTime(rest);
    (void)bcd::NewBCD8(errors::Limit(rest, 8));
    (void)bcd::BuftoBCD8toLong(rest);
    (void)NewTerminalID(errors::Limit(rest, 8));
  }
}

TEST(Robustness, MutatedFramesNeverCrash) {
  const bytes::Bytes seed = SeedFrame();
  std::mt19937 rng(20261215);
  for (int round = 0; round < 3000; ++round) {
    bytes::Bytes wire = seed;
    // Each round makes one to six edits. An edit either flips a bit, overwrites a byte, truncates
    // the frame or inserts a byte.
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          wire[rng() % wire.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          wire[rng() % wire.size()] = static_cast<uint8_t>(rng());
          break;
        case 2:
          // The new size is 1 to size, so the wire never becomes empty and the later rng() %
          // wire.size() never divides by zero.
          wire.resize(1 + rng() % wire.size());
          break;
        default:
          wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(rng() % wire.size()),
                      static_cast<uint8_t>(rng()));
      }
    }
    Exercise(wire);
  }
  for (int round = 0; round < 500; ++round) {
    // Noise runs from 0 to 299 bytes. A first byte of 5 gets past the version check, so the deeper
    // decode paths are reached. Empty noise takes the plain EOF path.
    bytes::Bytes noise(rng() % 300);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    if (!noise.empty()) noise[0] = 5;
    Exercise(noise);
  }
}

}  // namespace
}  // namespace varkoll::codec::message::message5
