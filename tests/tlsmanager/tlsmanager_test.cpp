#include "tlsmanager/tlsmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "support/local_time.h"
#include "tlsmanager/akey.h"
#include "tlsmanager/support.h"

namespace varkoll::tlsmanager {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tlstest::Full;
using tlstest::Sh;
using tlstest::Slurp;
using tlstest::Spit;
using tlstest::TempDir;

std::string Str(bytes::View v) { return std::string(bytes::AsString(v)); }
bytes::Bytes B(const std::string& s) { return bytes::FromString(s); }

X509Ptr ParsePEM(const std::string& pem) {
  openssl::Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The subject's entries as "short name=value", in order.
std::vector<std::string> Subject(const X509* x) {
  std::vector<std::string> out;
  const X509_NAME* name = X509_get_subject_name(x);
  for (int i = 0; i < X509_NAME_entry_count(name); i++) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)))) + "=" +
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s))));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::tm NotAfter(const X509* x) {
  std::tm t{};
  ASN1_TIME_to_tm(X509_get0_notAfter(x), &t);
  return t;
}
int64_t Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return int64_t(timegm(&tm));
}

// A manager in a fresh folder with its printing captured and a clock the test may set.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    tls_ = dir_ / "tls";
    Options o;
    o.print = [this](std::string_view s) { printed_ += s; };
    o.now = [this] { return now_ ? *now_ : std::chrono::system_clock::now(); };
    auto m = NewTLSManager(tls_, o);
    ASSERT_TRUE(m) << Full(m.error());
    m_ = std::move(*m);
  }

  // Makes and saves a root; its PEM texts stay in root_.
  void MakeRoot() {
    auto root = m_->GenerateTlsRoot("Test Root", "Varkoll", 10);
    ASSERT_TRUE(root) << Full(root.error());
    root_ = std::move(*root);
    ASSERT_FALSE(m_->SaveRootCertKey(root_.cert, root_.key));
  }
  CertKey LoadRoot() {
    auto r = m_->LoadRootCertKey();
    EXPECT_TRUE(r) << Full(r.error());
    return r ? std::move(*r) : CertKey{};
  }
  std::string Write(const std::string& name, bytes::View data) {
    std::string p = dir_ / name;
    Spit(p, Str(data));
    return p;
  }
  std::string Text(const std::string& certPath) {
    auto out = Sh("openssl x509 -noout -text -in " + certPath);
    EXPECT_EQ(out.status, 0) << out.text;
    return out.text;
  }

  TempDir dir_;
  std::string tls_;
  std::string printed_;
  std::optional<TimePoint> now_;
  std::unique_ptr<TLSManager> m_;
  PemPair root_;
};

TEST(NewTLSManager, MakesTheFolder) {
  TempDir d;
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  auto m = NewTLSManager("");
  ASSERT_TRUE(m) << Full(m.error());
  EXPECT_EQ(tlstest::Mode("tls"), 0755u);

  auto nested = NewTLSManager(d / "a/b/c");
  ASSERT_TRUE(nested);
  EXPECT_EQ(tlstest::Mode(d / "a/b"), 0755u);
  EXPECT_TRUE(NewTLSManager(d / "a/b/c")) << "an existing folder is fine";

  Spit(d / "file", "x");
  auto bad = NewTLSManager(d / "file/tls");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "mkdir " + (d / "file") + ": not a directory");
  EXPECT_THAT(Full(bad.error()), HasSubstr("cannot create dir: " + (d / "file/tls")));
}

TEST_F(Manager, PairsExistByTheirFiles) {
  struct Case {
    std::vector<std::string> files;
    bool root, server;
  } cases[] = {
      {{}, false, false},
      {{"root.key"}, false, false},
      {{"root.key", "root.crt"}, true, false},
      {{"server.key", "server.crt"}, false, false},
      {{"root.crt", "server.key", "server.crt"}, false, false},
      {{"root.key", "root.crt", "server.crt"}, true, false},
      {{"root.key", "root.crt", "server.key", "server.crt"}, true, true},
  };
  for (auto& c : cases) {
    Sh("rm -f " + tls_ + "/*");
    for (auto& f : c.files) Spit(tls_ + "/" + f, "");  // contents are not examined
    EXPECT_EQ(m_->HasTlsRoot(), c.root) << ::testing::PrintToString(c.files);
    EXPECT_EQ(m_->HasTlsServer(), c.server) << ::testing::PrintToString(c.files);
  }
}

TEST_F(Manager, RootProfile) {
  MakeRoot();
  EXPECT_EQ(printed_, "");
  EXPECT_EQ(tlstest::Mode(tls_ + "/root.key"), 0400u);
  EXPECT_EQ(tlstest::Mode(tls_ + "/root.crt"), 0400u);
  EXPECT_EQ(Slurp(tls_ + "/root.crt"), Str(root_.cert));
  EXPECT_EQ(Slurp(tls_ + "/root.key"), Str(root_.key));
  EXPECT_THAT(Str(root_.key), ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(Sh("openssl rsa -check -noout -in " + tls_ + "/root.key").status, 0);

  std::string text = Text(tls_ + "/root.crt");
  for (const char* want : {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
                           "Public-Key: (2048 bit)", "X509v3 Basic Constraints: critical\n                CA:TRUE\n",
                           "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign\n",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web "
                           "Client Authentication\n"}) {
    EXPECT_THAT(text, HasSubstr(want));
  }
  for (const char* absent : {"pathlen", "Key Identifier", "Alternative Name", "Name Constraints", "Policies"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }
  auto x = ParsePEM(Str(root_.cert));
  ASSERT_TRUE(x);
  EXPECT_EQ(Subject(x.get()), (std::vector<std::string>{"CN=Test Root", "O=Varkoll"}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  auto v = Sh("openssl verify -CAfile " + tls_ + "/root.crt -purpose sslserver " + tls_ + "/root.crt");
  EXPECT_EQ(v.status, 0) << v.text;
}

TEST_F(Manager, ServerAndClientProfiles) {
  MakeRoot();
  auto root = LoadRoot();
  auto server = m_->GenerateTlsServer(root.cert.get(), root.key.get(), "srv", "Varkoll", 2, {""}, {"127.0.0.1"});
  ASSERT_TRUE(server) << Full(server.error());
  ASSERT_FALSE(m_->SaveServerCertKey(server->cert, server->key));
  EXPECT_EQ(printed_, Str(server->cert) + "\n");
  EXPECT_EQ(tlstest::Mode(tls_ + "/server.key"), 0400u);
  EXPECT_EQ(tlstest::Mode(tls_ + "/server.crt"), 0400u);

  printed_.clear();
  auto client = m_->GenerateTlsClient(root.cert.get(), root.key.get(), "0123456789", "Shop", 1, "pw");
  ASSERT_TRUE(client) << Full(client.error());
  ASSERT_THAT(printed_, ::testing::EndsWith("-----END CERTIFICATE-----\n\n"));
  std::string clientPEM = printed_.substr(0, printed_.size() - 1);
  Spit(dir_ / "client.crt", clientPEM);

  struct Case {
    std::string file, purpose, wrongPurpose, keyUsage, extKeyUsage;
    std::vector<std::string> subject;
  } cases[] = {
      {tls_ + "/server.crt", "sslserver", "sslclient", "Digital Signature\n", "TLS Web Server Authentication\n",
       {"CN=srv", "O=Varkoll"}},
      {dir_ / "client.crt", "sslclient", "sslserver", "Digital Signature\n", "TLS Web Client Authentication\n",
       {"CN=0123456789", "O=Shop"}},
  };
  for (auto& c : cases) {
    std::string text = Text(c.file);
    EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)")) << c.file;
    EXPECT_THAT(text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption")) << c.file;
    EXPECT_THAT(text, HasSubstr("Public-Key: (2048 bit)")) << c.file;
    EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical\n                CA:FALSE\n")) << c.file;
    EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                " + c.keyUsage)) << c.file;
    EXPECT_THAT(text, HasSubstr("X509v3 Extended Key Usage: \n                " + c.extKeyUsage)) << c.file;
    EXPECT_THAT(text, Not(HasSubstr("Key Identifier"))) << c.file;
    auto x = ParsePEM(Slurp(c.file));
    ASSERT_TRUE(x);
    EXPECT_EQ(Subject(x.get()), c.subject);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(root.cert.get())), 0);
    auto ok = Sh("openssl verify -CAfile " + tls_ + "/root.crt -purpose " + c.purpose + " " + c.file);
    EXPECT_EQ(ok.status, 0) << ok.text;
    auto wrong = Sh("openssl verify -CAfile " + tls_ + "/root.crt -purpose " + c.wrongPurpose + " " + c.file);
    EXPECT_NE(wrong.status, 0) << c.file << " is also good for " << c.wrongPurpose;
  }
  EXPECT_THAT(Text(tls_ + "/server.crt"), HasSubstr("X509v3 Subject Alternative Name: \n                DNS:, IP Address:127.0.0.1\n"));
  EXPECT_THAT(Text(dir_ / "client.crt"), Not(HasSubstr("Alternative Name")));
}

TEST_F(Manager, ServerNames) {
  MakeRoot();
  auto root = LoadRoot();
  struct Case {
    std::vector<std::string> dns, ips;
    std::string san;  // empty: the generation fails
    std::string cause;
  } cases[] = {
      {{""}, {"127.0.0.1"}, "DNS:, IP Address:127.0.0.1", ""},
      {{"a", "b"}, {"127.0.0.1", "::1"}, "DNS:a, DNS:b, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1", ""},
      {{"localhost"}, {"10.0.0.2", "fe80::1", "192.168.1.1"},
       "DNS:localhost, IP Address:10.0.0.2, IP Address:FE80:0:0:0:0:0:0:1, IP Address:192.168.1.1", ""},
      {{""}, {""}, "", "x509: cannot parse IP address of length 0"},
      {{""}, {"127.0.0.1", " ::1"}, "", "x509: cannot parse IP address of length 0"},
      {{""}, {"127.0.0.1 "}, "", "x509: cannot parse IP address of length 0"},
      {{""}, {"localhost"}, "", "x509: cannot parse IP address of length 0"},
      {{"b\xc3\xbc" "cher.example"}, {"127.0.0.1"}, "", "cannot be encoded as an IA5String"},
  };
  for (auto& c : cases) {
    std::string what = ::testing::PrintToString(c.dns) + " " + ::testing::PrintToString(c.ips);
    auto s = m_->GenerateTlsServer(root.cert.get(), root.key.get(), "srv", "Varkoll", 1, c.dns, c.ips);
    if (c.san.empty()) {
      ASSERT_FALSE(s) << what;
      EXPECT_THAT(s.error().Text(), HasSubstr(c.cause)) << what;
      EXPECT_THAT(Full(s.error()), ::testing::StartsWith(c.cause.find("IA5") != std::string::npos
                                                             ? "failed to create cert\n  failed to create cert\n"
                                                             : "failed to create cert\n  failed to parse cert\n"))
          << Full(s.error());
      continue;
    }
    ASSERT_TRUE(s) << what << ": " << Full(s.error());
    std::string path = Write("server.crt", s->cert);
    EXPECT_THAT(Text(path), HasSubstr("X509v3 Subject Alternative Name: \n                " + c.san + "\n")) << what;
  }
  EXPECT_FALSE(tlstest::Exists(tls_ + "/server.key")) << "a generation writes nothing";
}

TEST_F(Manager, Validity) {
  ASSERT_EQ(setenv("TZ", "Europe/Berlin", 1), 0);
  tzset();
  struct Case {
    TimePoint now;
    int years;
    std::string end;  // UTC
  } cases[] = {
      // 29 February plus a year rolls over to 1 March, the local time of day kept.
      {testsupport::LocalTime(2024, 2, 29, 13, 14, 15), 1, "2025-03-01 12:14:15"},
      // Winter to summer time: the local clock fields are kept, the UTC hour moves.
      {testsupport::LocalTime(2025, 1, 10, 9, 0, 0), 2, "2027-01-10 08:00:00"},
      {testsupport::LocalTime(2025, 3, 31, 9, 0, 0), 1, "2026-03-31 07:00:00"},
      {testsupport::LocalTime(2025, 3, 31, 9, 0, 0), 75, "2100-03-31 07:00:00"},
  };
  for (auto& c : cases) {
    now_ = c.now;
    auto root = m_->GenerateTlsRoot("r", "o", c.years);
    ASSERT_TRUE(root) << Full(root.error());
    auto x = ParsePEM(Str(root->cert));
    std::tm got = NotAfter(x.get());
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &got);
    EXPECT_EQ(text, c.end);
    EXPECT_EQ(Seconds(X509_get0_notBefore(x.get())), int64_t(std::chrono::system_clock::to_time_t(c.now)));
  }
  // The end must stay within what a certificate can say (year 9999).
  for (int years : {8000, INT_MAX, INT_MIN}) {
    now_.reset();
    auto r = m_->GenerateTlsRoot("r", "o", years);
    ASSERT_FALSE(r) << years;
    EXPECT_THAT(Full(r.error()), HasSubstr("failed to create cert")) << years;
  }
}

TEST_F(Manager, TemplatesAndCreateCert) {
  now_ = testsupport::LocalTime(2026, 5, 6, 7, 8, 9);
  auto a = GetCertTemplate("cn", "o", 3, *now_);
  auto b = GetCertTemplate("cn", "o", 3, *now_);
  auto d = GetCertTemplateDays("cn", "o", 45, *now_);
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->serial.size(), 16u);
  EXPECT_NE(a->serial, b->serial);
  EXPECT_TRUE(a->basicConstraintsValid);
  EXPECT_FALSE(a->isCA);
  EXPECT_EQ(a->commonName, "cn");
  EXPECT_EQ(a->organization, std::vector<std::string>{"o"});
  EXPECT_EQ(d->notAfter - d->notBefore, 45 * 86400);

  // A certificate made by hand from a template, as the HTTPS tests make theirs.
  MakeRoot();
  auto root = LoadRoot();
  auto key = NewTLSManager(tls_);  // only to show a second manager sees the same files
  ASSERT_TRUE(key);
  EXPECT_TRUE((*key)->HasTlsRoot());
  auto made = CreateCert(*a, root.cert.get(), root.key.get(), root.key.get());
  ASSERT_TRUE(made) << Full(made.error());
  auto x = ParsePEM(Str(made->pem));
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_cmp(x.get(), made->cert.get()), 0);
  EXPECT_EQ(Subject(x.get()), (std::vector<std::string>{"CN=cn", "O=o"}));

  // Texts go in as given; a name that is not UTF-8 is refused.
  auto odd = GetCertTemplate("  spaced \xd0\x96 ", "o", 1);
  ASSERT_TRUE(odd);
  auto spaced = CreateCert(*odd, nullptr, root.key.get(), root.key.get());
  ASSERT_TRUE(spaced) << Full(spaced.error());
  EXPECT_EQ(Subject(spaced->cert.get())[0], "CN=  spaced \xd0\x96 ");
  auto bad = GetCertTemplate("\xff", "o", 1);
  ASSERT_TRUE(bad);
  auto refused = CreateCert(*bad, nullptr, root.key.get(), root.key.get());
  ASSERT_FALSE(refused);
  EXPECT_THAT(Full(refused.error()), HasSubstr("failed to create cert"));
}

TEST_F(Manager, RootsDiffer) {
  auto a = m_->GenerateTlsRoot("r", "o", 1);
  auto b = m_->GenerateTlsRoot("r", "o", 1);
  ASSERT_TRUE(a && b);
  auto x = ParsePEM(Str(a->cert)), y = ParsePEM(Str(b->cert));
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x.get()), X509_get0_serialNumber(y.get())), 0);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(x.get()), X509_get0_pubkey(y.get())), 1);
  EXPECT_NE(a->key, b->key);
}

TEST_F(Manager, LoadsPairs) {
  MakeRoot();
  std::string key = tls_ + "/root.key", cert = tls_ + "/root.crt";
  auto other = m_->GenerateTlsRoot("other", "o", 1);
  ASSERT_TRUE(other);
  auto pkcs8 = Sh("openssl pkcs8 -topk8 -nocrypt -in " + key);
  ASSERT_EQ(pkcs8.status, 0);
  struct Case {
    std::string name, keyText, certText;
    std::string message;  // empty: loads
    errors::Error cause;
  } cases[] = {
      {"as saved", Str(root_.key), Str(root_.cert), "", {}},
      {"text before the blocks", "notes\n" + Str(root_.key), "x\n" + Str(root_.cert) + Str(other->cert), "", {}},
      {"key under another type line", "-----BEGIN KEY-----" + Str(root_.key).substr(31, Str(root_.key).size() - 31 - 30) + "-----END KEY-----\n", Str(root_.cert), "", {}},
      {"no block in the key file", "just text\n", Str(root_.cert), "bad pem file " + key, ErrBadPemFile},
      {"PKCS#8 key", pkcs8.text, Str(root_.cert), "bad pkcs1 file " + key, {}},
      {"no block in the cert file", Str(root_.key), "", "bad pem file " + cert, ErrBadPemFile},
      {"cert block of garbage", Str(root_.key), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "bad x509 file " + cert, {}},
  };
  for (auto& c : cases) {
    Sh("rm -f " + key + " " + cert);
    Spit(key, c.keyText);
    Spit(cert, c.certText);
    auto r = m_->LoadRootCertKey();
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << Full(r.error());
      // The first certificate block is the root, whatever follows.
      EXPECT_EQ(Subject(r->cert.get()), (std::vector<std::string>{"CN=Test Root", "O=Varkoll"})) << c.name;
      EXPECT_EQ(X509_check_private_key(r->cert.get(), r->key.get()), 1) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(Full(r.error()), HasSubstr(c.message)) << c.name;
    if (c.cause) {
      EXPECT_TRUE(errors::Is(r.error(), c.cause)) << c.name;
      EXPECT_EQ(r.error().Text(), "bad pem file");
    }
  }
  Sh("rm -f " + key);
  auto missing = m_->LoadRootCertKey();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + key + ": no such file or directory");
  EXPECT_THAT(Full(missing.error()), HasSubstr("error reading key file " + key));
  auto pem = m_->GetServerCertPEM();
  ASSERT_FALSE(pem);
  EXPECT_THAT(Full(pem.error()), HasSubstr("error reading cert file " + tls_ + "/server.crt"));
}

TEST_F(Manager, SavesFilesWhole) {
  MakeRoot();
  auto got = m_->GetRootCertPEM();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, root_.cert);

  // The files are rewritten whole when they may be written.
  Sh("chmod 0600 " + tls_ + "/root.key " + tls_ + "/root.crt");
  ASSERT_FALSE(m_->SaveRootCertKey(B("c"), B("k")));
  EXPECT_EQ(Slurp(tls_ + "/root.key"), "k");
  EXPECT_EQ(Slurp(tls_ + "/root.crt"), "c");

  // A key file that cannot be written stops the save before the certificate.
  Sh("rm -f " + tls_ + "/*");
  ASSERT_EQ(mkdir((tls_ + "/root.key").c_str(), 0700), 0);
  auto err = m_->SaveRootCertKey(root_.cert, root_.key);
  ASSERT_TRUE(err);
  EXPECT_EQ(Full(err).find("error writing key file " + tls_ + "/root.key"), 0u) << Full(err);
  EXPECT_EQ(err.Text(), "open " + tls_ + "/root.key: is a directory");
  EXPECT_FALSE(tlstest::Exists(tls_ + "/root.crt"));

  // A certificate file that cannot be written leaves the key in place.
  Sh("rm -rf " + tls_ + "/*");
  ASSERT_EQ(mkdir((tls_ + "/server.crt").c_str(), 0700), 0);
  err = m_->SaveServerCertKey(B("cert"), B("key"));
  ASSERT_TRUE(err);
  EXPECT_THAT(Full(err), HasSubstr("error writing cert file " + tls_ + "/server.crt"));
  EXPECT_EQ(Slurp(tls_ + "/server.key"), "key");
  EXPECT_EQ(printed_, "") << "nothing printed after a failed save";

  if (geteuid() != 0) {
    Sh("rm -rf " + tls_ + "/*");
    ASSERT_FALSE(m_->SaveRootCertKey(root_.cert, root_.key));
    err = m_->SaveRootCertKey(root_.cert, root_.key);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "open " + tls_ + "/root.key: permission denied");
  }
}

TEST_F(Manager, ServerKeyPairForTheHttpsLayer) {
  MakeRoot();
  auto root = LoadRoot();
  auto server = m_->GenerateTlsServer(root.cert.get(), root.key.get(), "srv", "o", 1, {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(server);
  // The certificate file may carry the chain up to the root.
  std::string chain = Str(server->cert) + Str(root_.cert);
  ASSERT_FALSE(m_->SaveServerCertKey(B(chain), server->key));
  auto pair = m_->GetServerX509KeyPair();
  ASSERT_TRUE(pair) << Full(pair.error());
  ASSERT_EQ(pair->chain.size(), 2u);
  EXPECT_EQ(Subject(pair->chain[0].get())[0], "CN=srv");
  EXPECT_EQ(Subject(pair->chain[1].get())[0], "CN=Test Root");
  auto loaded = m_->LoadServerCertKey();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(X509_cmp(loaded->cert.get(), pair->chain[0].get()), 0) << "the first block only";

  openssl::SSLCtx ctx(SSL_CTX_new(TLS_server_method()));
  EXPECT_FALSE(UseKeyPair(ctx.get(), *pair));

  std::string keyPath = tls_ + "/server.key", certPath = tls_ + "/server.crt";
  struct Case {
    std::string name, key, cert, cause;
  } cases[] = {
      {"key of another certificate", Str(root_.key), chain, "tls: private key does not match public key"},
      {"no certificate block", Str(server->key), Str(server->key), "tls: failed to find certificate PEM data in certificate input"},
      {"no key block", Str(server->cert), Str(server->cert), "tls: failed to find any PEM data in key input"},
      {"empty certificate file", Str(server->key), "", "tls: failed to find any PEM data in certificate input"},
  };
  for (auto& c : cases) {
    Sh("rm -f " + keyPath + " " + certPath);
    Spit(keyPath, c.key);
    Spit(certPath, c.cert);
    auto bad = m_->GetServerX509KeyPair();
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().Text(), c.cause) << c.name;
    EXPECT_THAT(Full(bad.error()), HasSubstr("bad x509 key pair " + keyPath + " and " + certPath)) << c.name;
  }
  Sh("rm -f " + keyPath);
  auto gone = m_->GetServerX509KeyPair();
  ASSERT_FALSE(gone);
  EXPECT_THAT(Full(gone.error()), HasSubstr("error reading key file " + keyPath));
}

TEST_F(Manager, ClientPfx) {
  MakeRoot();
  auto root = LoadRoot();
  auto pfx = m_->GenerateTlsClient(root.cert.get(), root.key.get(), "client", "Shop", 1, "p\xc3\xa4ss word");
  ASSERT_TRUE(pfx) << Full(pfx.error());
  std::string printed = printed_.substr(0, printed_.size() - 1);
  std::string path = Write("client.pfx", *pfx);
  const std::string pass = " -passin 'pass:p\xc3\xa4ss word'";

  auto info = Sh("openssl pkcs12 -info -noout -legacy -in " + path + pass);
  ASSERT_EQ(info.status, 0) << info.text;
  std::string layout = "MAC: sha1, Iteration 1\nMAC length: 20, salt length: 8\n"
                       "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048\n"
                       "Certificate bag\nCertificate bag\nPKCS7 Data\n"
                       "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n";
  EXPECT_EQ(info.text, layout);

  auto wrong = Sh("openssl pkcs12 -info -noout -legacy -in " + path + " -passin pass:other");
  EXPECT_NE(wrong.status, 0);
  EXPECT_THAT(wrong.text, HasSubstr("Mac verify error"));

  // The certificate bags: the client's with its key id, the root's without attributes.
  auto certs = Sh("openssl pkcs12 -nokeys -legacy -in " + path + pass);
  ASSERT_EQ(certs.status, 0) << certs.text;
  auto der = Sh("openssl x509 -outform DER -in " + Write("printed.crt", B(printed)) + " | openssl dgst -sha1 -r");
  std::string sha1 = der.text.substr(0, 40);
  std::string keyId;
  for (size_t i = 0; i < 40; i += 2) keyId += (i ? " " : "") + std::string(1, char(toupper(sha1[i]))) + char(toupper(sha1[i + 1]));
  EXPECT_THAT(certs.text, HasSubstr("localKeyID: " + keyId + " \nsubject=O = Shop, CN = client"))
      << certs.text;
  size_t second = certs.text.find("Bag Attributes", certs.text.find("-----END CERTIFICATE-----"));
  const std::string rootBag = "Bag Attributes: <No Attributes>\nsubject=O = Varkoll, CN";
  EXPECT_EQ(certs.text.substr(second, rootBag.size()), rootBag)
      << "the root bag carries no attributes";
  EXPECT_THAT(certs.text, HasSubstr(printed));
  EXPECT_THAT(certs.text, HasSubstr(Str(root_.cert)));

  auto cacert = Sh("openssl pkcs12 -nokeys -cacerts -legacy -in " + path + pass + " | openssl x509");
  EXPECT_EQ(cacert.text, Str(root_.cert));
  auto keyOut = Sh("openssl pkcs12 -nocerts -nodes -legacy -in " + path + pass +
                   " | openssl pkey -pubout");
  auto certKey = Sh("openssl x509 -noout -pubkey -in " + dir_ / "printed.crt");
  EXPECT_EQ(keyOut.text, certKey.text);
  auto keyBag = Sh("openssl pkcs12 -nocerts -nodes -legacy -in " + path + pass);
  EXPECT_THAT(keyBag.text, HasSubstr("Bag Attributes\n    localKeyID: " + keyId + " \n"));
  EXPECT_THAT(keyOut.text, HasSubstr("BEGIN PUBLIC KEY"));
  auto v = Sh("openssl verify -CAfile " + tls_ + "/root.crt -purpose sslclient " + dir_ / "printed.crt");
  EXPECT_EQ(v.status, 0) << v.text;

  // Passwords that UCS-2 cannot carry.
  for (std::string bad : {std::string("emoji \xf0\x9f\x94\x91"), std::string("\xff\xfe"), std::string("nul\0x", 5)}) {
    auto r = m_->GenerateTlsClient(root.cert.get(), root.key.get(), "client", "Shop", 1, bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(Full(r.error()), HasSubstr("failed to encode pkcs12 key"));
    EXPECT_THAT(Full(r.error()), Not(HasSubstr(bad)));
  }
}

TEST_F(Manager, AccessKeys) {
  MakeRoot();
  auto root = LoadRoot();
  now_ = testsupport::LocalTime(2026, 1, 2, 3, 4, 5);
  struct Case {
    const char* name;
    bool days;
    int validity;
    int64_t seconds;  // not-after minus not-before
  } cases[] = {
      {"years", false, 2, int64_t(365 + 365) * 86400},
      {"days", true, 10, 10 * 86400},
      {"one day", true, 1, 86400},
  };
  for (auto& c : cases) {
    printed_.clear();
    auto sealed = c.days ? m_->GenerateTlsClientAKeyDays(root.cert.get(), root.key.get(), "term", "Shop",
                                                         c.validity, "s3cret")
                         : m_->GenerateTlsClientAKey(root.cert.get(), root.key.get(), "term", "Shop", c.validity,
                                                     "s3cret");
    ASSERT_TRUE(sealed) << c.name << ": " << Full(sealed.error());
    ASSERT_THAT(printed_, ::testing::EndsWith("-----END CERTIFICATE-----\n\n")) << c.name;
    auto opened = AKeyDecrypt("s3cret", *sealed);
    ASSERT_TRUE(opened) << c.name << ": " << Full(opened.error());
    EXPECT_EQ(opened->rootCert, root_.cert) << c.name;
    EXPECT_EQ(Str(opened->clientCert) + "\n", printed_) << c.name;
    EXPECT_THAT(Str(opened->clientKey), ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n")) << c.name;

    auto cert = ParsePEM(Str(opened->clientCert));
    ASSERT_TRUE(cert) << c.name;
    openssl::Bio bio(BIO_new_mem_buf(opened->clientKey.data(), int(opened->clientKey.size())));
    PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1) << c.name;
    EXPECT_EQ(Seconds(X509_get0_notAfter(cert.get())) - Seconds(X509_get0_notBefore(cert.get())), c.seconds)
        << c.name;
    EXPECT_EQ(Subject(cert.get()), (std::vector<std::string>{"CN=term", "O=Shop"})) << c.name;
    std::string path = Write("client.crt", opened->clientCert);
    auto v = Sh("openssl verify -no_check_time -CAfile " + tls_ + "/root.crt -purpose sslclient " + path);
    EXPECT_EQ(v.status, 0) << v.text;

    auto wrong = AKeyDecrypt("S3cret", *sealed);
    ASSERT_FALSE(wrong) << c.name;
    EXPECT_EQ(wrong.error().Text(), "bad data");
  }

  // The stored form read with the openssl command and taken apart by hand.
  auto sealed = m_->GenerateTlsClientAKeyDays(root.cert.get(), root.key.get(), "term", "Shop", 5, "pw");
  ASSERT_TRUE(sealed);
  std::string file = Write("akey", *sealed);
  auto keyHex = Sh("printf %s pw | openssl dgst -sha256 -r");
  std::string iv;
  for (size_t i = 0; i < 16; i++) iv += fmt::Sprintf("%02x", (*sealed)[i]);
  auto plain = Sh("tail -c +17 " + file + " | openssl enc -d -aes-256-cbc -nopad -K " + keyHex.text.substr(0, 64) +
                  " -iv " + iv);
  ASSERT_EQ(plain.status, 0) << plain.text;
  bytes::Bytes p = B(plain.text);
  ASSERT_EQ(p.size(), sealed->size() - 16);
  uint8_t pad = p.back();
  ASSERT_GE(pad, 1);
  ASSERT_LE(pad, 16);
  for (size_t i = p.size() - pad; i < p.size(); i++) EXPECT_EQ(p[i], pad);
  p.resize(p.size() - pad);
  bytes::View body = bytes::View(p).subspan(32);
  auto digest = Sh("openssl dgst -sha256 -r < " + Write("body", body));
  std::string stored;
  for (size_t i = 0; i < 32; i++) stored += fmt::Sprintf("%02x", p[i]);
  EXPECT_EQ(stored, digest.text.substr(0, 64));
  std::vector<std::string> records;
  size_t at = 0;
  for (int i = 0; i < 3; i++) {
    ASSERT_LE(at + 4, body.size());
    size_t n = size_t(body[at]) | size_t(body[at + 1]) << 8 | size_t(body[at + 2]) << 16 | size_t(body[at + 3]) << 24;
    at += 4;
    ASSERT_LE(at + n, body.size());
    records.emplace_back(reinterpret_cast<const char*>(body.data() + at), n);
    at += n;
  }
  EXPECT_EQ(at, body.size()) << "nothing after the third record";
  EXPECT_EQ(records[0], Str(root_.cert));
  EXPECT_THAT(records[1], ::testing::StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(records[2], ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
}

}  // namespace
}  // namespace varkoll::tlsmanager
