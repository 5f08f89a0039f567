// The real PC/SC library: pcsc-lite, linked directly.
#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "smartcard/pcsc.h"

namespace varkoll::smartcard {
namespace {

// The build fails if pcsc-lite's handle does not fit in Handle or its constants differ from
// pcsc.h, so values pass through without translation.
static_assert(sizeof(SCARDHANDLE) <= sizeof(Handle));
static_assert(SCARD_PROTOCOL_T0 == kProtocolT0 && SCARD_PROTOCOL_T1 == kProtocolT1);
static_assert(SCARD_STATE_PRESENT == kStatePresent && SCARD_STATE_MUTE == kStateMute);
static_assert(SCARD_ATTR_ATR_STRING == kAttrATRString);

// Keeps the low 32 bits of the LONG result, so each code equals the constants in pcsc.h and the
// rows of the name table.
uint32_t Code(LONG rv) { return static_cast<uint32_t>(rv); }

class PCSCLite final : public Library {
 public:
  // *context is written even when the call fails, holding 0 unless pcsc-lite set it.
  uint32_t EstablishContext(uint32_t scope, Handle* context) override {
    SCARDCONTEXT ctx = 0;
    LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &ctx);
    *context = static_cast<Handle>(ctx);
    return Code(rv);
  }

  uint32_t ReleaseContext(Handle context) override { return Code(SCardReleaseContext(context)); }

  // Asks for the size with no buffer, then fills a buffer of that size; names is cleared first, so
  // a failure leaves it empty.
  uint32_t ListReaders(Handle context, std::vector<std::string>* names) override {
    names->clear();
    DWORD size = 0;
    LONG rv = SCardListReaders(context, nullptr, nullptr, &size);
    if (rv != SCARD_S_SUCCESS) return Code(rv);
    std::string buf(size, '\0');
    rv = SCardListReaders(context, nullptr, buf.data(), &size);
    if (rv != SCARD_S_SUCCESS) return Code(rv);
    // The second call may report fewer bytes than the first; the buffer is trimmed to that, never
    // grown.
    buf.resize(std::min<size_t>(size, buf.size()));
    // A list of texts, each ending in NUL, the list ending in one more NUL.
    for (size_t pos = 0; pos < buf.size() && buf[pos] != '\0';) {
      // For A NUL B NUL NUL: pos 0 ends at 1 and adds A, pos 2 ends at 3 and adds B, pos 4 meets
      // the final NUL and the loop stops.
      size_t end = buf.find('\0', pos);
      // A last text without its NUL runs to the end of the buffer.
      if (end == std::string::npos) end = buf.size();
      names->push_back(buf.substr(pos, end - pos));
      pos = end + 1;
    }
    return kSuccess;
  }

  uint32_t GetStatusChange(Handle context, uint32_t timeout_ms, std::span<ReaderState> states) override {
    // szReader points into the callers' strings, which must stay unchanged until the call returns;
    // event_state is copied back even on failure or time-out.
    std::vector<SCARD_READERSTATE> rs(states.size());
    for (size_t i = 0; i < states.size(); ++i) {
      rs[i] = SCARD_READERSTATE{};
      rs[i].szReader = states[i].reader.c_str();
      rs[i].dwCurrentState = states[i].current_state;
    }
    LONG rv = SCardGetStatusChange(context, timeout_ms, rs.data(), static_cast<DWORD>(rs.size()));
    for (size_t i = 0; i < states.size(); ++i)
      states[i].event_state = static_cast<uint32_t>(rs[i].dwEventState);
    return Code(rv);
  }

  uint32_t Connect(Handle context, const std::string& reader, uint32_t share_mode, uint32_t protocols,
                   Handle* card, uint32_t* active_protocol) override {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    LONG rv = SCardConnect(context, reader.c_str(), share_mode, protocols, &h, &proto);
    *card = static_cast<Handle>(h);
    *active_protocol = static_cast<uint32_t>(proto);
    return Code(rv);
  }

  uint32_t Disconnect(Handle card, uint32_t disposition) override {
    return Code(SCardDisconnect(card, disposition));
  }

  uint32_t Transmit(Handle card, uint32_t protocol, bytes::View command, std::span<uint8_t> answer,
                    size_t* received) override {
    // Any protocol other than kProtocolT0 uses the T1 control block.
    const SCARD_IO_REQUEST* pci = protocol == kProtocolT0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    DWORD len = static_cast<DWORD>(answer.size());
    LONG rv = SCardTransmit(card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                            answer.data(), &len);
    *received = rv == SCARD_S_SUCCESS ? std::min<size_t>(len, answer.size()) : 0;
    return Code(rv);
  }

  uint32_t GetAttrib(Handle card, uint32_t attribute, bytes::Bytes* value) override {
    DWORD len = 0;
    LONG rv = SCardGetAttrib(card, attribute, nullptr, &len);
    if (rv != SCARD_S_SUCCESS) return Code(rv);
    value->assign(len, 0);
    rv = SCardGetAttrib(card, attribute, value->data(), &len);
    if (rv != SCARD_S_SUCCESS) return Code(rv);
    value->resize(std::min<size_t>(len, value->size()));
    return kSuccess;
  }

  uint32_t Status(Handle card, bytes::Bytes* atr) override {
    DWORD reader_len = 0, state = 0, proto = 0;
    // The ATR goes into a fixed buffer of the largest ATR size; the reader name is not fetched.
    BYTE buf[MAX_ATR_SIZE];
    DWORD atr_len = sizeof buf;
    LONG rv = SCardStatus(card, nullptr, &reader_len, &state, &proto, buf, &atr_len);
    if (rv != SCARD_S_SUCCESS) return Code(rv);
    atr->assign(buf, buf + std::min<DWORD>(atr_len, sizeof buf));
    return kSuccess;
  }
};

// Guards the installed library; Real builds one PCSCLite on first use.
std::mutex library_mu;
std::shared_ptr<Library>& Installed() {
  static std::shared_ptr<Library> lib;
  return lib;
}
std::shared_ptr<Library> Real() {
  static std::shared_ptr<Library> lib = std::make_shared<PCSCLite>();
  return lib;
}

}  // namespace

std::shared_ptr<Library> CurrentLibrary() {
  std::lock_guard lock(library_mu);
  return Installed() ? Installed() : Real();
}

std::shared_ptr<Library> SetLibrary(std::shared_ptr<Library> lib) {
  std::lock_guard lock(library_mu);
  // With nothing installed this returns the real library, so handing it back later installs it
  // explicitly, which acts like null.
  auto old = Installed() ? Installed() : Real();
  Installed() = std::move(lib);
  return old;
}

}  // namespace varkoll::smartcard
