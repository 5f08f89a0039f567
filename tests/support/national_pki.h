// Certificates for tests of the national algorithms in OpenSSL: national keys on the named
// sets, roots they sign, RSA leaves under them, and the edits that break such a chain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "openssl/openssl.h"

namespace varkoll::testing::pki {

namespace sig = crypto::uzdst::signature::uzdst10922009a2;

// A fresh national private key on the named set.
sig::PrivateKey NationalKey(std::string_view set);
openssl::PKey NationalPKey(std::string_view set);
openssl::PKey RSAKey();

struct Leaf {
  std::string cn;
  std::vector<std::string> ips;  // subject alternative names
  bool client = false;           // client or server authentication
};

// A self-signed CA certificate of key, signed with the digest of hashID (20 or 21).
openssl::X509Ptr Root(EVP_PKEY* key, int hashID, std::string_view cn = "national root");
// A leaf certificate of key issued and signed by issuer.
openssl::X509Ptr Issue(EVP_PKEY* key, const X509* issuer, EVP_PKEY* issuerKey, int hashID, const Leaf& leaf);

// A root on set A signing with digest 21, an RSA leaf under it, and that leaf with one bit of
// its signature flipped.
struct Chain {
  openssl::PKey rootKey, leafKey;
  openssl::X509Ptr root, leaf, broken;
};
Chain NationalChain(const Leaf& leaf);

// DER and back, as a peer reads it.
std::vector<uint8_t> DER(const X509* cert);
openssl::X509Ptr FromDER(const std::vector<uint8_t>& der);
std::string PEM(const X509* cert);
std::string KeyPEM(EVP_PKEY* key);

// A national private key as a national key file made elsewhere holds it: a PKCS#8
// "PRIVATE KEY" PEM block with the algorithm identifier its public key pub carries and the
// raw scalar as an OCTET STRING. Our OpenSSL layer has no private-key decoder for it.
std::string NationalKeyPKCS8PEM(const sig::PrivateKey& key, EVP_PKEY* pub);

// The certificate with one bit of its signature value flipped.
openssl::X509Ptr FlipSignatureBit(const X509* cert);
// The certificate with every occurrence of the DER bytes from replaced by to (same length).
openssl::X509Ptr ReplaceBytes(const X509* cert, const std::vector<uint8_t>& from,
                              const std::vector<uint8_t>& to);
// The certificate with its national key's BIT STRING declaring six unused bits (03 43 06 04
// 40 ...), some of them set in the key's last byte; its signature no longer matches.
openssl::X509Ptr SetKeyPaddingBits(const X509* cert);
// The DER content bytes of a dotted object identifier, with its tag and length.
std::vector<uint8_t> OIDBytes(std::string_view dotted);

// X509_verify_cert of leaf against the single trusted root, with intermediates; the
// verification error code (X509_V_OK when accepted).
int Verify(const X509* root, const X509* leaf, const std::vector<const X509*>& chain = {});

// Our own TLS client, with the national algorithms loaded (curl does not know them): posts
// body to /rpc/api on 127.0.0.1:port with cert and key, trusting the server by caFile, and
// gives the whole answer, or empty when the handshake or the exchange failed.
std::string PostWithOpenSSL(int port, const std::string& caFile, X509* cert, EVP_PKEY* key,
                            const std::string& body);

}  // namespace varkoll::testing::pki
