#include "mods/util_tls.h"

#include <cstdio>

#include "console/console.h"
#include "tlsmanager/files.h"
#include "tlsmanager/tlsmanager.h"
#include "utf8/utf8.h"

namespace varkoll::mods {

namespace {

// The longest password line taken from the console.
constexpr size_t kMaxPasswordLine = 4096;

// Every text goes through the one standard-output stream the TLS manager prints to, so
// prompts, messages and certificates keep their order in a pipe.
void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// tls-root and tls-client print their texts as they are, an error's text right after.
module::RunResult Say(std::string_view text, errors::Error err = nullptr) {
  Print(err ? std::string(text) + err.Text() : std::string(text));
  return {true, true, err};
}

// tls-server prints lines: the text, one blank and an error's text, a line end.
module::RunResult SayLine(std::string_view text, errors::Error err = nullptr) {
  Print(err ? std::string(text) + " " + err.Text() + "\n" : std::string(text) + "\n");
  return {true, true, err};
}

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find(',', from)) != std::string::npos; from = at + 1) out.push_back(s.substr(from, at - from));
  out.push_back(s.substr(from));
  return out;
}

// Trims cn and o in place; the refusal message of the first check that fails, or null.
const char* CheckNames(TlsCertSettings& s) {
  s.cn = std::string(utf8::TrimSpace(s.cn));
  s.o = std::string(utf8::TrimSpace(s.o));
  if (s.cn.empty()) return "cn parameter required";
  if (s.o.empty()) return "o parameter required";
  if (s.years < 1) return "years parameter invalid";
  return nullptr;
}

// A password line read after its prompt, trimmed, or the refusal of the line.
struct Password {
  std::string text;
  const char* refusal = nullptr;
  ~Password() { console::Wipe(text); }
};

// The caller keeps the echo off around every prompt.
void ReadPassword(console::LineReader& in, const char* prompt, Password& pw) {
  Print(prompt);
  auto line = in.Read(kMaxPasswordLine);
  if (line.tooLong) {
    pw.refusal = "password is too long";
    return;
  }
  pw.text = std::string(utf8::TrimSpace(line.text));
  console::Wipe(line.text);
}

}  // namespace

void TlsCertSettings::Read(module::Params& params) {
  mode = params.GetString("mode");
  op = params.GetString("op");
  tlsDir = params.GetString("tls-dir");
  cn = params.GetString("tls-cn");
  o = params.GetString("tls-o");
  years = params.GetInt("tls-years");
}

void UtilTlsRootModule::Init(module::Params& params) { s_.Read(params); }

module::RunResult UtilTlsRootModule::Run() {
  if (!s_.Claims("tls-root")) return {};
  auto m = tlsmanager::NewTLSManager(s_.tlsDir);
  if (!m) return Say("cannot create storage: ", m.error());
  if ((*m)->HasTlsRoot()) return Say("root cert key already created");
  if (const char* refusal = CheckNames(s_)) return Say(refusal);
  auto pair = (*m)->GenerateTlsRoot(s_.cn, s_.o, s_.years);
  if (!pair) return Say("cannot generate tls root key cert: ", pair.error());
  if (auto err = (*m)->SaveRootCertKey(pair->cert, pair->key)) return Say("cannot save tls root key cert: ", err);
  return {true, true, nullptr};
}

void UtilTlsServerModule::Init(module::Params& params) {
  s_.Read(params);
  sanDomain_ = params.GetString("tls-san-domain");
  sanIP_ = params.GetString("tls-san-ip");
}

module::RunResult UtilTlsServerModule::Run() {
  if (!s_.Claims("tls-server")) return {};
  auto m = tlsmanager::NewTLSManager(s_.tlsDir);
  if (!m) return SayLine("cannot create storage: ", m.error());
  if (!(*m)->HasTlsRoot()) return SayLine("root cert key is not created");
  if ((*m)->HasTlsServer()) return SayLine("server cert key already created");
  if (const char* refusal = CheckNames(s_)) return SayLine(refusal);
  auto domains = SplitCommas(sanDomain_), ips = SplitCommas(sanIP_);
  auto root = (*m)->LoadRootCertKey();
  if (!root) return SayLine("cannot load root key cert from file: ", root.error());
  auto pair = (*m)->GenerateTlsServer(root->cert.get(), root->key.get(), s_.cn, s_.o, s_.years, domains, ips);
  if (!pair) return SayLine("cannot generate tls server key cert: ", pair.error());
  if (auto err = (*m)->SaveServerCertKey(pair->cert, pair->key)) return SayLine("cannot save tls server key cert: ", err);
  return {true, true, nullptr};
}

void UtilTlsClientModule::Init(module::Params& params) {
  s_.Read(params);
  pfxPath_ = params.GetString("tls-client-pfx");
}

module::RunResult UtilTlsClientModule::Run() {
  if (!s_.Claims("tls-client")) return {};
  auto m = tlsmanager::NewTLSManager(s_.tlsDir);
  if (!m) return Say("cannot create storage: ", m.error());
  if (pfxPath_.empty()) return Say("pfx file path required");
  if (!(*m)->HasTlsServer()) return Say("server cert key is not created");
  if (const char* refusal = CheckNames(s_)) return Say(refusal);

  console::LineReader in(0);
  Password first, second;
  {
    // Off once, before the first prompt shows, and on again only after the second line:
    // a password typed ahead of either prompt is never shown.
    console::EchoOff hidden(0);
    ReadPassword(in, "Enter pfx password: ", first);
    if (first.refusal) return Say(first.refusal);
    if (first.text.empty()) return Say("password is empty");
    ReadPassword(in, "Re-Enter pfx password: ", second);
  }
  if (second.refusal) return Say(second.refusal);
  if (second.text != first.text) return Say("passwords do not match");

  auto root = (*m)->LoadRootCertKey();
  if (!root) return Say("cannot load root key cert from file: ", root.error());
  auto pfx = (*m)->GenerateTlsClient(root->cert.get(), root->key.get(), s_.cn, s_.o, s_.years, first.text);
  if (!pfx) return Say("cannot generate tls client pfx: ", pfx.error());
  if (auto err = tlsmanager::ReplaceFile(pfxPath_, *pfx, 0400)) return Say("cannot save tls client pfx: ", err);
  return {true, true, nullptr};
}

}  // namespace varkoll::mods
