// A PC/SC layer without readers, so that the drive methods of a fuzz target find no card at
// once instead of reaching out for a daemon.
#pragma once

#include "smartcard/pcsc.h"

namespace varkoll::fuzz {

class NoReaders final : public smartcard::Library {
 public:
  uint32_t EstablishContext(uint32_t, smartcard::Handle* context) override {
    *context = 1;
    return smartcard::kSuccess;
  }
  uint32_t ReleaseContext(smartcard::Handle) override { return smartcard::kSuccess; }
  uint32_t ListReaders(smartcard::Handle, std::vector<std::string>* names) override {
    names->clear();
    return smartcard::kErrNoReadersAvailable;
  }
  uint32_t GetStatusChange(smartcard::Handle, uint32_t, std::span<smartcard::ReaderState>) override {
    return smartcard::kErrNoReadersAvailable;
  }
  uint32_t Connect(smartcard::Handle, const std::string&, uint32_t, uint32_t, smartcard::Handle*,
                   uint32_t*) override {
    return smartcard::kErrNoSmartcard;
  }
  uint32_t Disconnect(smartcard::Handle, uint32_t) override { return smartcard::kSuccess; }
  uint32_t Transmit(smartcard::Handle, uint32_t, bytes::View, std::span<uint8_t>, size_t*) override {
    return smartcard::kErrNoSmartcard;
  }
  uint32_t GetAttrib(smartcard::Handle, uint32_t, bytes::Bytes*) override { return smartcard::kErrNoSmartcard; }
  uint32_t Status(smartcard::Handle, bytes::Bytes*) override { return smartcard::kErrNoSmartcard; }
};

}  // namespace varkoll::fuzz
