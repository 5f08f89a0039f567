/*
 * FakePCSC stands in for the PC/SC library: each method first appends a text line to calls, then
 * returns a scripted error code or serves the request from the readers list. Card handles are
 * positions in handles_ plus one, recorded at Connect; byHandle finds the reader again by its
 * name. open_contexts and open_cards count successful opens against every close, so a test can see
 * whether both balance out.
 */
#include "rig/fake_pcsc.h"

#include <algorithm>

#include "hex/hex.h"

namespace varkoll::rig {

// The FiscalCard sits in a shared_ptr captured by respond, so copies of this FakeCard share one
// card, and its state carries over from command to command.
FakeCard FakeCard::Fiscal(CardProfile profile) {
  FakeCard c;
  c.atr = profile.atr;
  auto card = std::make_shared<FiscalCard>(std::move(profile));
  c.respond = [card](bytes::View cmd) { return card->Process(cmd); };
  return c;
}

FakeReader& FakePCSC::AddReader(std::string name) {
  // The returned reference holds only until the next AddReader, since push_back may move the
  // vector's elements.
  readers.push_back(FakeReader{std::move(name), smartcard::kStatePresent, 0, std::nullopt});
  return readers.back();
}

FakeReader* FakePCSC::Find(const std::string& name) {
  auto it = std::find_if(readers.begin(), readers.end(), [&](const FakeReader& r) { return r.name == name; });
  return it == readers.end() ? nullptr : &*it;
}

std::vector<std::string> FakePCSC::Transmitted() const {
  std::vector<std::string> out;
  for (auto& c : calls) {
    // Strips the 9-character "transmit " prefix: "transmit A 00A4" gives "A 00A4".
    if (c.rfind("transmit ", 0) == 0) out.push_back(c.substr(9));
  }
  return out;
}

uint32_t FakePCSC::EstablishContext(uint32_t, smartcard::Handle* context) {
  calls.push_back("establish");
  if (establish_error) return establish_error;
  // Counted only on success, while ReleaseContext decrements whatever happens.
  ++open_contexts;
  *context = 77;
  return 0;
}

uint32_t FakePCSC::ReleaseContext(smartcard::Handle) {
  calls.push_back("release");
  --open_contexts;
  return release_error;
}

uint32_t FakePCSC::ListReaders(smartcard::Handle, std::vector<std::string>* names) {
  calls.push_back("list");
  if (list_error) return list_error;
  // With no readers this fails even when list_error is 0.
  if (readers.empty()) return smartcard::kErrNoReadersAvailable;
  for (auto& r : readers) names->push_back(r.name);
  return 0;
}

uint32_t FakePCSC::GetStatusChange(smartcard::Handle, uint32_t, std::span<smartcard::ReaderState> states) {
  calls.push_back("status");
  if (status_error) return status_error;
  for (auto& s : states) {
    auto* r = Find(s.reader);
    // A reader name that is not in readers reports event state 0.
    s.event_state = r ? r->state : 0;
  }
  return 0;
}

uint32_t FakePCSC::Connect(smartcard::Handle, const std::string& reader, uint32_t, uint32_t,
                           smartcard::Handle* card, uint32_t* active_protocol) {
  calls.push_back("connect " + reader);
  auto* r = Find(reader);
  if (!r) return 0x80100009;  // SCARD_E_UNKNOWN_READER
  if (r->connect_error) return r->connect_error;
  if (!r->card) return smartcard::kErrNoSmartcard;
  // The first connect gives handle 1; handles are never reused, and 0 matches no reader.
  handles_.push_back(reader);
  *card = smartcard::Handle(handles_.size());
  *active_protocol = r->card->protocol;
  ++open_cards;
  return 0;
}

FakeReader* FakePCSC::byHandle(smartcard::Handle card) {
  if (card < 1 || size_t(card) > handles_.size()) return nullptr;
  return Find(handles_[size_t(card) - 1]);
}

uint32_t FakePCSC::Disconnect(smartcard::Handle card, uint32_t disposition) {
  auto* r = byHandle(card);
  calls.push_back("disconnect " + (r ? r->name : "?") + " " + std::to_string(disposition));
  // Decremented even for a handle that matches no reader.
  --open_cards;
  return r && r->card ? r->card->disconnect_error : 0;
}

uint32_t FakePCSC::Transmit(smartcard::Handle card, uint32_t, bytes::View command, std::span<uint8_t> answer,
                            size_t* received) {
  auto* r = byHandle(card);
  calls.push_back("transmit " + (r ? r->name : "?") + " " + hex::EncodeUpper(command));
  *received = 0;
  if (!r || !r->card) return 0x80100003;  // SCARD_E_INVALID_HANDLE
  if (r->card->transmit_error) return r->card->transmit_error;
  // A card without respond answers 6D00 to every command.
  bytes::Bytes out = r->card->respond ? r->card->respond(command) : bytes::Bytes{0x6D, 0x00};
  // If the answer does not fit, received stays 0 and nothing is copied.
  if (out.size() > answer.size()) return 0x80100008;  // SCARD_E_INSUFFICIENT_BUFFER
  std::copy(out.begin(), out.end(), answer.begin());
  *received = out.size();
  return 0;
}

uint32_t FakePCSC::GetAttrib(smartcard::Handle card, uint32_t, bytes::Bytes* value) {
  auto* r = byHandle(card);
  calls.push_back("attrib " + (r ? r->name : "?"));
  if (!r || !r->card) return 0x80100003;
  if (r->card->attrib_error) return r->card->attrib_error;
  *value = r->card->atr;
  return 0;
}

uint32_t FakePCSC::Status(smartcard::Handle card, bytes::Bytes* atr) {
  auto* r = byHandle(card);
  calls.push_back("cardstatus " + (r ? r->name : "?"));
  if (!r || !r->card) return 0x80100003;
  if (r->card->status_error) return r->card->status_error;
  *atr = r->card->atr;
  return 0;
}

}  // namespace varkoll::rig
