/*
 * Lends the local card to a remote registry over one connection. Serve decodes one CardRequest
 * record at a time, Answer builds the matching CardResponse from the card, and the encoder writes
 * it back before the next request is read. The decoder and encoder share the connection, so
 * requests are answered strictly in order.
 */
#include "sc_registry_client/sc_registry_client.h"

namespace varkoll::sc_registry_client {

// The field order is the order in which Serve reads values: the bool at index 0, then the bytes at
// index 1.
const gob::Type kCardRequestType{
    "CardRequest", 65, {{"ATR", gob::Kind::kBool}, {"Command", gob::Kind::kBytes}}};
const gob::Type kCardResponseType{
    "CardResponse", 66, {{"Response", gob::Kind::kBytes}, {"ErrorMessage", gob::Kind::kString}}};

namespace {

class client final : public SmartcardRegistryClient {
 public:
  client(smartcard::Card& card, gob::ReadWriter& conn) : card_(card), dec_(conn), enc_(conn) {}
  errors::Error Serve() override;

 private:
  CardResponse Answer(const CardRequest& req);

  smartcard::Card& card_;
  gob::Decoder dec_;
  gob::Encoder enc_;
};

CardResponse client::Answer(const CardRequest& req) {
  CardResponse resp;
  // An ATR request ignores Command entirely.
  if (req.ATR) {
    resp.Response = card_.ATR().bytes;
    return resp;
  }
  // The registry speaks to the card itself: the command goes out unchanged and the answer
  // comes back whole, status bytes included.
  auto answer = card_.Transmit(req.Command);
  if (answer) {
    resp.Response = std::move(*answer);
  } else {
    // On failure Response stays empty and only the error text goes back.
    resp.ErrorMessage = answer.error().Text();
  }
  return resp;
}

errors::Error client::Serve() {
  for (;;) {
    auto rec = dec_.Decode(kCardRequestType);
    if (!rec) {
      // A clean end of stream ends Serve without an error. Any other decode failure, or any encode
      // failure, is returned and stops serving.
      if (errors::Is(rec.error(), errors::ErrEOF)) return nullptr;
      return rec.error();
    }
    CardRequest req{std::get<bool>((*rec)[0]), std::get<bytes::Bytes>((*rec)[1])};
    CardResponse resp = Answer(req);
    if (auto err = enc_.Encode(kCardResponseType, {std::move(resp.Response), std::move(resp.ErrorMessage)})) {
      return err;
    }
  }
}

}  // namespace

std::unique_ptr<SmartcardRegistryClient> NewSmartcardRegistryClient(smartcard::Card& card,
                                                                    gob::ReadWriter& conn) {
  return std::make_unique<client>(card, conn);
}

}  // namespace varkoll::sc_registry_client
