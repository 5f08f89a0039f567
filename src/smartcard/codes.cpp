// PC/SC result codes and their standard names: the one place where a PC/SC code becomes an
// error. pcsc-lite's own texts are prose, the system's messages use the names.
#include <algorithm>
#include <iterator>
#include <utility>

#include "smartcard/pcsc.h"

namespace varkoll::smartcard {
namespace {

// One row of the name table: a PC/SC result code as the library returns it, cut to 32 bits, and
// its standard name.
struct Name {
  uint32_t code;
  std::string_view name;
};

// Each code appears once, but two codes, 0x8010001F and 0x80100022, carry the same name, so an
// error's text cannot tell them apart and callers that must distinguish them compare
// PCSCError::Code instead.
constexpr Name kNames[] = {
    {0x00000000, "SCARD_S_SUCCESS"},
    {0x80100001, "SCARD_F_INTERNAL_ERROR"},
    {0x80100002, "SCARD_E_CANCELLED"},
    {0x80100003, "SCARD_E_INVALID_HANDLE"},
    {0x80100004, "SCARD_E_INVALID_PARAMETER"},
    {0x80100005, "SCARD_E_INVALID_TARGET"},
    {0x80100006, "SCARD_E_NO_MEMORY"},
    {0x80100007, "SCARD_F_WAITED_TOO_LONG"},
    {0x80100008, "SCARD_E_INSUFFICIENT_BUFFER"},
    {0x80100009, "SCARD_E_UNKNOWN_READER"},
    {0x8010000A, "SCARD_E_TIMEOUT"},
    {0x8010000B, "SCARD_E_SHARING_VIOLATION"},
    {0x8010000C, "SCARD_E_NO_SMARTCARD"},
    {0x8010000D, "SCARD_E_UNKNOWN_CARD"},
    {0x8010000E, "SCARD_E_CANT_DISPOSE"},
    {0x8010000F, "SCARD_E_PROTO_MISMATCH"},
    {0x80100010, "SCARD_E_NOT_READY"},
    {0x80100011, "SCARD_E_INVALID_VALUE"},
    {0x80100012, "SCARD_E_SYSTEM_CANCELLED"},
    {0x80100013, "SCARD_F_COMM_ERROR"},
    {0x80100014, "SCARD_F_UNKNOWN_ERROR"},
    {0x80100015, "SCARD_E_INVALID_ATR"},
    {0x80100016, "SCARD_E_NOT_TRANSACTED"},
    {0x80100017, "SCARD_E_READER_UNAVAILABLE"},
    {0x80100018, "SCARD_P_SHUTDOWN"},
    {0x80100019, "SCARD_E_PCI_TOO_SMALL"},
    {0x8010001A, "SCARD_E_READER_UNSUPPORTED"},
    {0x8010001B, "SCARD_E_DUPLICATE_READER"},
    {0x8010001C, "SCARD_E_CARD_UNSUPPORTED"},
    {0x8010001D, "SCARD_E_NO_SERVICE"},
    {0x8010001E, "SCARD_E_SERVICE_STOPPED"},
    // pcsc-lite gives this code for an unsupported feature (the Windows name is
    // SCARD_E_UNEXPECTED); on this platform that is what it means.
    {0x8010001F, "SCARD_E_UNSUPPORTED_FEATURE"},
    {0x80100020, "SCARD_E_ICC_INSTALLATION"},
    {0x80100021, "SCARD_E_ICC_CREATEORDER"},
    {0x80100022, "SCARD_E_UNSUPPORTED_FEATURE"},
    {0x80100023, "SCARD_E_DIR_NOT_FOUND"},
    {0x80100024, "SCARD_E_FILE_NOT_FOUND"},
    {0x80100025, "SCARD_E_NO_DIR"},
    {0x80100026, "SCARD_E_NO_FILE"},
    {0x80100027, "SCARD_E_NO_ACCESS"},
    {0x80100028, "SCARD_E_WRITE_TOO_MANY"},
    {0x80100029, "SCARD_E_BAD_SEEK"},
    {0x8010002A, "SCARD_E_INVALID_CHV"},
    {0x8010002B, "SCARD_E_UNKNOWN_RES_MNG"},
    {0x8010002C, "SCARD_E_NO_SUCH_CERTIFICATE"},
    {0x8010002D, "SCARD_E_CERTIFICATE_UNAVAILABLE"},
    {0x8010002E, "SCARD_E_NO_READERS_AVAILABLE"},
    {0x8010002F, "SCARD_E_COMM_DATA_LOST"},
    {0x80100030, "SCARD_E_NO_KEY_CONTAINER"},
    {0x80100031, "SCARD_E_SERVER_TOO_BUSY"},
    {0x80100032, "SCARD_E_PIN_CACHE_EXPIRED"},
    {0x80100033, "SCARD_E_NO_PIN_CACHE"},
    {0x80100034, "SCARD_E_READ_ONLY_CARD"},
    {0x80100065, "SCARD_W_UNSUPPORTED_CARD"},
    {0x80100066, "SCARD_W_UNRESPONSIVE_CARD"},
    {0x80100067, "SCARD_W_UNPOWERED_CARD"},
    {0x80100068, "SCARD_W_RESET_CARD"},
    {0x80100069, "SCARD_W_REMOVED_CARD"},
    {0x8010006A, "SCARD_W_SECURITY_VIOLATION"},
    {0x8010006B, "SCARD_W_WRONG_CHV"},
    {0x8010006C, "SCARD_W_CHV_BLOCKED"},
    {0x8010006D, "SCARD_W_EOF"},
    {0x8010006E, "SCARD_W_CANCELLED_BY_USER"},
    {0x8010006F, "SCARD_W_CARD_NOT_AUTHENTICATED"},
};

}  // namespace

// Looks the code up by linear search and takes the first matching row, which is the only one
// because codes do not repeat; kErrNoSmartcard finds its row, while 0x80100040 finds none.
std::string_view CodeName(uint32_t code) {
  auto it =
      std::find_if(std::begin(kNames), std::end(kNames), [code](const Name& n) { return n.code == code; });
  // A code outside the table gets the fixed text, not its number, so the numeric value survives
  // only in the error node.
  return it == std::end(kNames) ? std::string_view("Unknown error") : it->name;
}

// Built on each call from the lead-in and the code's name; lead-in "can't list readers" with
// kErrNoReadersAvailable gives "can't list readers: SCARD_E_NO_READERS_AVAILABLE".
std::string PCSCError::Text() const { return lead_in_ + ": " + std::string(CodeName(code_)); }

// Wraps a PCSCError node in the shared error type; the code stays reachable through the node's
// Code accessor for callers that branch on it.
errors::Error NewPCSCError(std::string lead_in, uint32_t code) {
  return errors::Error(std::make_shared<PCSCError>(std::move(lead_in), code));
}

}  // namespace varkoll::smartcard
