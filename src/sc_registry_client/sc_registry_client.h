// Package sc_registry_client: lends one local card to a remote card registry. The registry
// sends card requests (the ATR, or one raw command) over a connection and the client
// answers each in order with the card's response, until the registry ends the stream.
#pragma once

#include <memory>
#include <string>

#include "bytes/bytes.h"
#include "errors/errors.h"
#include "sc_registry_client/gob/gob.h"
#include "smartcard/smartcard.h"

namespace varkoll::sc_registry_client {

// Registry to client. The record and field names travel on the wire.
struct CardRequest {
  bool ATR = false;      // answer with the card's ATR; otherwise send Command
  bytes::Bytes Command;  // a raw command APDU
};

// Client to registry.
struct CardResponse {
  bytes::Bytes Response;     // the ATR or the card's raw answer; empty when the command failed
  std::string ErrorMessage;  // the failure's plain text when sending Command failed
};

// The wire types of the two records, under the ids a Go registry gives them.
extern const gob::Type kCardRequestType;
extern const gob::Type kCardResponseType;

class SmartcardRegistryClient {
 public:
  virtual ~SmartcardRegistryClient() = default;
  // Answers requests until the registry ends the stream (no error) or the stream fails.
  virtual errors::Error Serve() = 0;
};

// Card and connection must outlive the client.
std::unique_ptr<SmartcardRegistryClient> NewSmartcardRegistryClient(smartcard::Card& card,
                                                                    gob::ReadWriter& conn);

}  // namespace varkoll::sc_registry_client
