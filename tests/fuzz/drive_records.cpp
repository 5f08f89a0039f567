// The drive's records and answers: every parser, its text and its dump; then the signed-record
// decrypters under a fixed key with a verifier that accepts, so that the deciphered records
// are parsed too. The first input byte picks the parser.
#include "applet/applet0300/decrypter.h"
#include "applet/applet0300/info.h"
#include "applet/applet0300/receipt_info.h"
#include "codec/decoder/decoder0300/decoder.h"
#include "fuzz.h"

using namespace varkoll;
using namespace varkoll::applet::applet0300;
namespace decoder = varkoll::codec::decoder::decoder0300;

namespace {

// Accepts every signature and reports a fixed 64-byte key, so DecryptVerify goes on to parse the
// deciphered record.
class AcceptAll final : public codec::crypter::crypter0300::SignatureVerifier {
 public:
  bytes::Bytes Raw() const override { return bytes::Bytes(64, 0x11); }
  tl::expected<bool, errors::Error> VerifyMessage(bytes::View, bytes::View) const override { return true; }
};

// One fixed 32-byte key is used by both decrypters.
const bytes::Bytes kKey(32, 0x5A);

// Runs every text path of a parsed record: String, Dump, and Sprintf's %2v and %q, which reach the
// record's own formatting.
template <class P>
void Print(const P& p) {
  (void)p->String();
  (void)p->Dump("  ");
  (void)fmt::Sprintf("%2v|%q", *p, *p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Empty inputs are skipped because the first byte picks the parser; the remaining bytes are the
  // input.
  if (size == 0) return 0;
  const auto in = fuzz::Bytes(data + 1, size - 1);
  AcceptAll verifier;
  // data[0] % 9 maps every byte value to one of the nine cases.
  switch (data[0] % 9) {
    case 0:
      if (auto r = NewInfo(in)) Print(*r);
      break;
    case 1:
      if (auto r = NewFiscalMemoryInfo(in)) Print(*r);
      break;
    case 2:
      if (auto r = NewReceiptInfo(in)) Print(*r);
      break;
    case 3:
      if (auto r = NewZReportInfo(in)) Print(*r);
      break;
    case 4:
      // Both header parsers see the same bytes.
      if (auto r = NewReceiptInfoHeader(in)) (void)(*r)->String();
      if (auto r = NewZReportInfoHeader(in)) (void)(*r)->String();
      break;
    case 5:
      if (auto d = NewReceiptInfoDecrypter(in)) {
        (void)(*d)->String();
        (void)(*d)->Dump(" ");
        if (auto r = (*d)->DecryptVerify(kKey, verifier)) Print(*r);
      }
      break;
    case 6:
      if (auto d = NewZReportInfoDecrypter(in)) {
        (void)(*d)->String();
        (void)(*d)->Dump(" ");
        if (auto r = (*d)->DecryptVerify(kKey, verifier)) Print(*r);
      }
      break;
    case 7:
      // The register-receipt answer feeds the semi-encrypted parser, whose result, together with
      // the original bytes, feeds the decrypted parser. Each stage runs only if the one before it
      // succeeded.
      if (auto a = decoder::NewRegisterReceiptResponse(in)) {
        (void)(*a)->Dump(" ");
        if (auto s = decoder::NewSemiEncryptedReceiptInfo(**a)) {
          (void)(*s)->Dump(" ");
          if (auto r = decoder::NewDecryptedReceiptInfo(in, **s)) (void)fmt::Sprintf("%+v", **r);
        }
      }
      break;
    case 8:
      // Only the answer part of the decoded header is dumped.
      if (auto h = decoder::DecodeFullReceiptHeaderOnly(in)) (void)h->answer->Dump(" ");
      break;
  }
  return 0;
}
