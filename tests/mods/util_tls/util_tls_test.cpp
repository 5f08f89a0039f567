// The certificate modes through the executable, with the openssl command as the reader.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "hex/hex.h"
#include "mods/util_remote_terminal.h"
#include "mods/util_tls.h"
#include "rig/rig.h"
#include "sc_registry_client/support/registry.h"
#include "tlsmanager/akey.h"
#include "tlsmanager/support.h"
#include "tlsmanager/tlsmanager.h"

namespace varkoll::mods {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tlstest::Sh;
using tlstest::Slurp;
using tlstest::Spit;
using tlstest::TempDir;

class MapParams : public module::Params {
 public:
  explicit MapParams(std::map<std::string, std::string> v) : v_(std::move(v)) {}
  bool GetBool(std::string_view) override { return false; }
  // The string value is parsed with atoi, so a missing, empty or non-numeric value reads as 0.
  int32_t GetInt(std::string_view name) override { return std::atoi(GetString(name).c_str()); }
  std::string GetString(std::string_view name) override {
    auto it = v_.find(std::string(name));
    return it == v_.end() ? "" : it->second;
  }
  std::vector<std::string> GetStrings(std::string_view, int, int) override { return {}; }
  uint32_t GetUInt(std::string_view) override { return 0; }
  errors::Error Parse(std::string_view) override { return nullptr; }

 private:
  std::map<std::string, std::string> v_;
};

// The files below a folder, as paths relative to it.
std::set<std::string> Files(const std::string& dir) {
  // find prints each entry as "./path". mindepth 1 leaves out "." itself, and substr(2) strips the
  // "./", so "./tls/root.crt" becomes "tls/root.crt".
  auto out = Sh("cd " + dir + " && find . -mindepth 1 | sort");
  std::set<std::string> files;
  std::istringstream in(out.text);
  for (std::string line; std::getline(in, line);) files.insert(line.substr(2));
  return files;
}

#ifdef VARKOLL_BIN
struct Outcome {
  int status = -1;
  int signal = 0;
  std::string out;  // standard output alone, as bytes
};

// Runs the executable in dir with args, the input written in one piece to its standard
// input; child runs in the new process before the program starts.
Outcome RunTool(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "",
            const std::function<void()>& child = {}) {
  // One pipe feeds standard input and one collects standard output. Standard error is inherited,
  // so out holds standard output alone. If a pipe cannot be made, the Outcome keeps status -1.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child closes all four pipe ends after dup2. Otherwise its own copy of in[1] would keep
    // its standard input from ever reaching end of file.
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    // Working in dir makes relative paths such as "client.pfx" land in the test folder. Exit code
    // 127 marks a failed chdir or exec.
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("TZ", "UTC", 1);
    // The hook runs after the redirects and chdir but before exec, so limits and user changes it
    // makes apply to the program.
    if (child) child();
    std::vector<char*> argv{const_cast<char*>(VARKOLL_BIN)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VARKOLL_BIN, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty()) {
    EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
  }
  // Closing the write end gives the program end of file after the input; with an empty input it
  // reads no line at all.
  close(in[1]);
  Outcome o;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) o.out.append(buf, size_t(n));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  // A killed program keeps status -1 and reports its signal instead.
  if (WIFSIGNALED(st)) o.signal = WTERMSIG(st);
  return o;
}

// A folder per test, the TLS directory inside it, and the log of the last run.
class Modes : public ::testing::Test {
 protected:
  std::vector<std::string> Args(const std::string& op, std::vector<std::string> more) {
    // Every run gets an empty config value, a log in the test folder and the TLS folder. The extra
    // flags follow the base ones.
    std::vector<std::string> a{"-config=", "-log=" + dir_ / "log", "-mode=util", "-op=" + op, "-tls-dir=" + tls()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  Outcome Op(const std::string& op, std::vector<std::string> more, const std::string& input = "",
             const std::function<void()>& child = {}) {
    // The log is removed before each run so Log() shows only that run.
    std::remove((dir_ / "log").c_str());
    return RunTool(dir_.path(), Args(op, std::move(more)), input, child);
  }
  std::string Log() { return Slurp(dir_ / "log"); }
  std::string tls() const { return dir_ / "tls"; }

  void MakeRoot() {
    auto o = Op("tls-root", {"-tls-cn=Test Root", "-tls-o=Varkoll", "-tls-years=10"});
    // The root mode prints nothing when it succeeds.
    ASSERT_EQ(o.out, "");
  }
  void MakeServer() {
    auto o = Op("tls-server", {"-tls-cn=srv", "-tls-o=Varkoll", "-tls-years=5", "-tls-san-ip=127.0.0.1"});
    // The server mode prints the certificate followed by an empty line.
    ASSERT_THAT(o.out, EndsWith("-----END CERTIFICATE-----\n\n"));
  }
  // The certificate text of the openssl command.
  std::string Text(const std::string& path) { return Sh("openssl x509 -noout -text -in " + path).text; }

  TempDir dir_;
};

TEST_F(Modes, Refusals) {
  struct Case {
    const char* name;
    int pairs;  // made before: 0 none, 1 root, 2 root and server
    std::string op;
    std::vector<std::string> args;
    std::string input, out;
  } cases[] = {
      {"years 0", 0, "tls-root", {"-tls-cn=r", "-tls-o=o", "-tls-years=0"}, "", "years parameter invalid"},
      {"blank cn", 0, "tls-root", {"-tls-cn= \t ", "-tls-o=o", "-tls-years=1"}, "", "cn parameter required"},
      {"no o", 0, "tls-root", {"-tls-cn=r", "-tls-years=1"}, "", "o parameter required"},
      {"negative years", 0, "tls-root", {"-tls-cn=r", "-tls-o=o", "-tls-years=-3"}, "", "years parameter invalid"},
      {"root exists, empty cn", 1, "tls-root", {"-tls-cn=", "-tls-o=o", "-tls-years=1"}, "",
       "root cert key already created"},
      {"server before root", 0, "tls-server", {"-tls-cn=s", "-tls-o=o", "-tls-years=1", "-tls-san-ip=127.0.0.1"}, "",
       "root cert key is not created\n"},
      {"server exists", 2, "tls-server", {"-tls-cn=s", "-tls-o=o", "-tls-years=1", "-tls-san-ip=127.0.0.1"}, "",
       "server cert key already created\n"},
      {"server without cn", 1, "tls-server", {"-tls-o=o", "-tls-years=1"}, "", "cn parameter required\n"},
      {"server years 0", 1, "tls-server", {"-tls-cn=s", "-tls-o=o"}, "", "years parameter invalid\n"},
      {"no pfx path, no server", 0, "tls-client", {"-tls-cn=c", "-tls-o=o", "-tls-years=1"}, "",
       "pfx file path required"},
      {"client without server", 1, "tls-client", {"-tls-cn=c", "-tls-o=o", "-tls-years=1", "-tls-client-pfx=c.pfx"},
       "", "server cert key is not created"},
      {"client without o", 2, "tls-client", {"-tls-cn=c", "-tls-years=1", "-tls-client-pfx=c.pfx"}, "pw\npw\n",
       "o parameter required"},
      {"empty input", 2, "tls-client", {"-tls-cn=c", "-tls-o=o", "-tls-years=1", "-tls-client-pfx=c.pfx"}, "",
       "Enter pfx password: password is empty"},
      {"blank password", 2, "tls-client", {"-tls-cn=c", "-tls-o=o", "-tls-years=1", "-tls-client-pfx=c.pfx"},
       " \t\r\n", "Enter pfx password: password is empty"},
      {"passwords differ", 2, "tls-client", {"-tls-cn=c", "-tls-o=o", "-tls-years=1", "-tls-client-pfx=c.pfx"},
       "pw\npW\n", "Enter pfx password: Re-Enter pfx password: passwords do not match"},
      {"second line missing", 2, "tls-client", {"-tls-cn=c", "-tls-o=o", "-tls-years=1", "-tls-client-pfx=c.pfx"},
       "pw\n", "Enter pfx password: Re-Enter pfx password: passwords do not match"},
      {"password line too long", 2, "tls-client",
       {"-tls-cn=c", "-tls-o=o", "-tls-years=1", "-tls-client-pfx=c.pfx"}, std::string(4097, 'p') + "\n",
       "Enter pfx password: password is too long"},
  };
  // made caches the TLS folder twice: with the root alone under "root", and with root and server
  // under "tls". Both are built on the first case that needs pairs.
  TempDir made;
  for (auto& c : cases) {
    Sh("rm -rf " + dir_.path() + "/*");
    if (c.pairs > 0) {
      // The pairs are made once and copied for every case.
      if (made.path().empty() || !tlstest::Exists(made / "tls")) {
        MakeRoot();
        Sh("cp -a " + tls() + " " + made / "root");
        MakeServer();
        Sh("cp -a " + tls() + " " + made / "tls");
        // MakeRoot and MakeServer fail through ASSERT, which returns only from themselves, so the
        // test stops here if either failed.
        if (HasFatalFailure()) return;
        // The TLS folder is emptied again so the copy below starts from nothing.
        Sh("rm -rf " + tls());
      }
      Sh("cp -a " + made / (c.pairs == 1 ? "root" : "tls") + " " + tls());
    }
    auto before = Files(dir_.path());
    // before is taken before the run, so any other file a refusal leaves behind breaks the
    // comparison.
    before.insert("tls");  // the modes make the TLS directory before anything else
    before.insert("log");
    auto o = Op(c.op, c.args, c.input);
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(Files(dir_.path()), before) << c.name;
    EXPECT_THAT(Log(), Not(HasSubstr("level=error"))) << c.name;
  }
}

TEST_F(Modes, OnlyTheirOwnRun) {
  // A mode of "Util" is claimed by no module. The program exits 0 with no output and creates no
  // TLS folder.
  auto o = RunTool(dir_.path(), {"-config=", "-log=" + dir_ / "log", "-mode=Util", "-op=tls-root", "-tls-dir=" + tls(),
                             "-tls-cn=r", "-tls-o=o", "-tls-years=1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(tlstest::Exists(tls())) << "nothing claims the run, no folder is made";

  // "tls-root " differs from "tls-root" only by a trailing space. Each of the three modules is
  // tried with each pair, and none may handle, exit or fail.
  for (auto [mode, op] : {std::pair{"api", "tls-client"}, {"util", "Tls-client"}, {"util", "tls-root "}}) {
    MapParams p({{"mode", mode}, {"op", op}, {"tls-dir", tls()}, {"tls-client-pfx", "x"}});
    for (module::Module* m : std::initializer_list<module::Module*>{new UtilTlsRootModule, new UtilTlsServerModule,
                                                                   new UtilTlsClientModule}) {
      // Each module is owned as soon as the loop reaches it, so it is deleted at the end of its
      // iteration.
      std::unique_ptr<module::Module> owned(m);
      m->Init(p);
      auto r = m->Run();
      EXPECT_FALSE(r.handled || r.exit || r.err) << mode << " " << op;
    }
  }
  EXPECT_FALSE(tlstest::Exists(tls()));
}

TEST_F(Modes, Root) {
  // Blanks and the bytes placed around both names are trimmed, as the expected subject shows.
  auto o = Op("tls-root", {"-tls-cn= \xc2\xa0Test Root\t", "-tls-o=  Varkoll  ", "-tls-years=3"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Files(tls()), (std::set<std::string>{"root.crt", "root.key"}));
  EXPECT_EQ(tlstest::Mode(tls() + "/root.crt"), 0400u);
  EXPECT_EQ(tlstest::Mode(tls() + "/root.key"), 0400u);
  std::string text = Text(tls() + "/root.crt");
  EXPECT_THAT(text, HasSubstr("Subject: O = Varkoll, CN = Test Root\n"));
  EXPECT_THAT(text, HasSubstr("CA:TRUE\n"));
  // Not-after is not-before with the year advanced, same month, day and time.
  auto dates = Sh("openssl x509 -noout -startdate -enddate -in " + tls() + "/root.crt").text;
  // "notBefore=" is 10 characters long and "notAfter=" 9. Each date is 24 characters with the year
  // at offsets 16 to 19, so with -tls-years=3 only the year may differ, by 3.
  std::string start = dates.substr(dates.find("notBefore=") + 10, 24);
  std::string end = dates.substr(dates.find("notAfter=") + 9, 24);
  int year = std::stoi(start.substr(16, 4));
  EXPECT_EQ(end, start.substr(0, 16) + std::to_string(year + 3) + start.substr(20)) << dates;

  // A second root is refused whatever its names. This message, unlike the server's, has no
  // trailing newline.
  auto again = Op("tls-root", {"-tls-cn=r", "-tls-o=o", "-tls-years=3"});
  EXPECT_EQ(again.out, "root cert key already created");
}

TEST_F(Modes, Server) {
  MakeRoot();
  auto o = Op("tls-server", {"-tls-cn=srv", "-tls-o=Varkoll", "-tls-years=2", "-tls-san-ip=127.0.0.1"});
  EXPECT_EQ(o.status, 0);
  // The output is the certificate file's content followed by one newline.
  EXPECT_EQ(o.out, Slurp(tls() + "/server.crt") + "\n");
  EXPECT_EQ(tlstest::Mode(tls() + "/server.key"), 0400u);
  // With no domain given, the names still hold an empty DNS entry ahead of the address.
  EXPECT_THAT(Text(tls() + "/server.crt"), HasSubstr("DNS:, IP Address:127.0.0.1\n"));
  auto v = Sh("openssl verify -CAfile " + tls() + "/root.crt -purpose sslserver " + tls() + "/server.crt");
  EXPECT_EQ(v.status, 0) << v.text;

  // Names and addresses keep their order; o and the names may come from the INI file.
  Sh("rm -f " + tls() + "/server.*");
  Spit(dir_ / "config.ini", "[tls]\no = From Ini\nsan.domain = a,b\nsan.ip = 127.0.0.1,::1\n");
  // Args cannot be used here because -config must point at the INI file. cn and years still come
  // from flags, while o and both name lists come from the [tls] section.
  std::vector<std::string> args{"-config=" + dir_ / "config.ini", "-log=" + dir_ / "log", "-mode=util",
                                "-op=tls-server", "-tls-dir=" + tls(), "-tls-cn=srv", "-tls-years=2"};
  o = RunTool(dir_.path(), args);
  EXPECT_EQ(o.status, 0);
  std::string text = Text(tls() + "/server.crt");
  // Names keep their INI order, and ::1 is printed in full form.
  EXPECT_THAT(text, HasSubstr("DNS:a, DNS:b, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"));
  EXPECT_THAT(text, HasSubstr("Subject: O = From Ini, CN = srv\n"));
}

TEST_F(Modes, ServerFailures) {
  MakeRoot();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "x509: cannot parse IP address of length 0"},
      {{"-tls-san-ip=127.0.0.1, ::1"}, "x509: cannot parse IP address of length 0"},
      {{"-tls-san-ip=localhost"}, "x509: cannot parse IP address of length 0"},
      {{"-tls-san-ip=127.0.0.1,"}, "x509: cannot parse IP address of length 0"},
      {{"-tls-san-ip=127.0.0.1", "-tls-san-domain=b\xc3\xbc" "cher.example"}, "cannot be encoded as an IA5String"},
      {{"-tls-san-ip=127.0.0.1", "-tls-cn=bad\xff"}, "is not valid UTF-8"},
      {{"-tls-san-ip=127.0.0.1", "-tls-years=8000"}, "out of range"},
      {{"-tls-san-ip=127.0.0.1", "-tls-years=2147483647"}, "out of range"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args{"-tls-cn=srv", "-tls-o=o", "-tls-years=1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = Op("tls-server", args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 0) << what;
    // The message has two spaces after its colon and is exactly one line. Only the root files
    // remain, and the log has an error-level line.
    EXPECT_THAT(o.out, StartsWith("cannot generate tls server key cert:  ")) << what;
    EXPECT_THAT(o.out, HasSubstr(c.error)) << what;
    EXPECT_THAT(o.out, EndsWith("\n")) << what;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << what;
    EXPECT_EQ(Files(tls()), (std::set<std::string>{"root.crt", "root.key"})) << what;
    EXPECT_THAT(Log(), HasSubstr("level=error")) << what;
  }
}

TEST_F(Modes, StorageAndLoadFailures) {
  // A regular file stands where a folder is needed, so creating file/tls fails with "not a
  // directory", yet the exit status is still 0.
  Spit(dir_ / "file", "x");
  auto o = RunTool(dir_.path(), {"-config=", "-log=" + dir_ / "log", "-mode=util", "-op=tls-root",
                             "-tls-dir=" + dir_ / "file/tls", "-tls-cn=r", "-tls-o=o", "-tls-years=1"});
  EXPECT_EQ(o.out, "cannot create storage: mkdir " + dir_ / "file" + ": not a directory");
  EXPECT_EQ(o.status, 0);

  // Missing parent folders are created.
  auto nested = RunTool(dir_.path(), {"-config=", "-log=" + dir_ / "log", "-mode=util", "-op=tls-root",
                                  "-tls-dir=" + dir_ / "a/b/tls", "-tls-cn=r", "-tls-o=o", "-tls-years=1"});
  EXPECT_EQ(nested.out, "");
  EXPECT_TRUE(tlstest::Exists(dir_ / "a/b/tls/root.crt"));

  MakeRoot();
  MakeServer();
  // root.key is 0400, so write permission is added before it is overwritten with text that holds
  // no PEM block.
  Sh("chmod u+w " + tls() + "/root.key");
  Spit(tls() + "/root.key", "no block here\n");
  // The existing server pair is reported before the root key is loaded. Only after the server
  // files are removed does the broken root key show.
  auto server = Op("tls-server", {"-tls-cn=s", "-tls-o=o", "-tls-years=1", "-tls-san-ip=127.0.0.1"});
  EXPECT_EQ(server.out, "server cert key already created\n");
  Sh("rm -f " + tls() + "/server.*");
  server = Op("tls-server", {"-tls-cn=s", "-tls-o=o", "-tls-years=1", "-tls-san-ip=127.0.0.1"});
  EXPECT_EQ(server.out, "cannot load root key cert from file:  bad pem file\n");
  EXPECT_THAT(Log(), HasSubstr("level=error"));
}

class Client : public Modes {
 protected:
  // Every Client test starts with a root and a server in the TLS folder.
  void SetUp() override {
    MakeRoot();
    MakeServer();
  }
  // The default lines are "  pw " and "pw\r\n". Both are trimmed to "pw": the checks below open
  // the pfx with "pw" and fail with " pw ".
  Outcome MakeClient(const std::string& pfx, const std::string& input = "  pw \npw\r\n",
                     const std::function<void()>& child = {}) {
    return Op("tls-client", {"-tls-cn=0123456789ABCDEF", "-tls-o=Shop", "-tls-years=1", "-tls-client-pfx=" + pfx},
              input, child);
  }
};

TEST_F(Client, WritesThePfx) {
  auto o = MakeClient("client.pfx");
  EXPECT_EQ(o.status, 0);
  const std::string prompts = "Enter pfx password: Re-Enter pfx password: ";
  ASSERT_THAT(o.out, StartsWith(prompts + "-----BEGIN CERTIFICATE-----\n"));
  ASSERT_THAT(o.out, EndsWith("-----END CERTIFICATE-----\n\n"));
  // printed is the PEM block without the final empty line, ending with the certificate's own
  // newline.
  std::string printed = o.out.substr(prompts.size(), o.out.size() - prompts.size() - 1);
  std::string pfx = dir_ / "client.pfx";
  EXPECT_EQ(tlstest::Mode(pfx), 0400u);
  EXPECT_EQ(Files(dir_.path()).count("client.pfx"), 1u);

  // -legacy lets the openssl command read the older algorithms named in the expected lines.
  auto info = Sh("openssl pkcs12 -info -noout -legacy -passin pass:pw -in " + pfx);
  EXPECT_EQ(info.status, 0) << info.text;
  EXPECT_THAT(info.text, HasSubstr("MAC: sha1, Iteration 1\n"));
  EXPECT_THAT(info.text, HasSubstr("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048\n"));
  EXPECT_THAT(info.text, HasSubstr("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n"));
  // The untrimmed password fails the MAC check, which shows the blanks were not kept.
  auto wrong = Sh("openssl pkcs12 -info -noout -legacy -passin 'pass: pw ' -in " + pfx);
  EXPECT_THAT(wrong.text, HasSubstr("Mac verify error"));

  // The pfx holds the printed certificate, the root certificate as its CA, and a private key whose
  // public half matches the printed certificate.
  auto cert = Sh("openssl pkcs12 -nokeys -clcerts -legacy -passin pass:pw -in " + pfx + " | openssl x509");
  EXPECT_EQ(cert.text, printed);
  auto ca = Sh("openssl pkcs12 -nokeys -cacerts -legacy -passin pass:pw -in " + pfx + " | openssl x509");
  EXPECT_EQ(ca.text, Slurp(tls() + "/root.crt"));
  auto key = Sh("openssl pkcs12 -nocerts -nodes -legacy -passin pass:pw -in " + pfx + " | openssl pkey -pubout");
  Spit(dir_ / "printed.crt", printed);
  EXPECT_EQ(key.text, Sh("openssl x509 -noout -pubkey -in " + dir_ / "printed.crt").text);
  auto v = Sh("openssl verify -CAfile " + tls() + "/root.crt -purpose sslclient " + dir_ / "printed.crt");
  EXPECT_EQ(v.status, 0) << v.text;
  EXPECT_THAT(Sh("openssl x509 -noout -subject -in " + dir_ / "printed.crt").text,
              HasSubstr("subject=O = Shop, CN = 0123456789ABCDEF"));
  EXPECT_THAT(Log(), Not(HasSubstr("pw")));
}

TEST_F(Client, Failures) {
  Sh("mkdir " + dir_ / "folder");
  struct Case {
    std::string pfx, input, out;
  } cases[] = {
      {dir_ / "missing/c.pfx", "pw\npw\n", "cannot save tls client pfx: open " + dir_ / "missing/c.pfx" +
                                               ": no such file or directory"},
      {dir_ / "folder", "pw\npw\n", "cannot save tls client pfx: open " + dir_ / "folder" + ": is a directory"},
      {dir_ / "c.pfx", "key\xf0\x9f\x94\x91\nkey\xf0\x9f\x94\x91\n", "cannot generate tls client pfx: "},
  };
  for (auto& c : cases) {
    auto o = MakeClient(c.pfx, c.input);
    EXPECT_EQ(o.status, 0) << c.pfx;
    EXPECT_THAT(o.out, StartsWith("Enter pfx password: Re-Enter pfx password: ")) << c.pfx;
    EXPECT_THAT(o.out, HasSubstr(c.out)) << c.pfx;
    EXPECT_THAT(Log(), HasSubstr("level=error")) << c.pfx;
    // The password's bytes must appear neither in the log nor anywhere in the output outside the
    // certificate block.
    EXPECT_THAT(Log() + o.out.substr(0, o.out.find("-----BEGIN")) + o.out.substr(o.out.find("-----END")),
                Not(HasSubstr("key\xf0")))
        << "the password is never shown";
  }
  // Failures leave nothing behind: the folder stays empty, no c.pfx exists, and the test folder
  // holds only the listed entries.
  EXPECT_EQ(Files(dir_ / "folder"), std::set<std::string>{});
  EXPECT_FALSE(tlstest::Exists(dir_ / "c.pfx"));
  EXPECT_EQ(Files(dir_.path()), (std::set<std::string>{"folder", "log", "tls", "tls/root.crt", "tls/root.key",
                                                       "tls/server.crt", "tls/server.key"}));
}

TEST_F(Client, ReplacesAnExistingPfx) {
  std::string pfx = dir_ / "client.pfx";
  Spit(pfx, "old");
  // An existing writable pfx is replaced, and the new file ends with mode 0400.
  ASSERT_EQ(chmod(pfx.c_str(), 0600), 0);
  auto o = MakeClient("client.pfx");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(tlstest::Mode(pfx), 0400u);
  EXPECT_EQ(Sh("openssl pkcs12 -info -noout -legacy -passin pass:pw -in " + pfx).status, 0);

  // A write cut short by the file-size limit leaves the old file whole and no stray file.
  std::string old = Slurp(pfx);
  ASSERT_EQ(chmod(pfx.c_str(), 0600), 0);
  // SIGXFSZ is ignored, so a write past the 1024-byte limit returns an error instead of killing
  // the program. The old file must stay whole and no other file may appear.
  auto cut = MakeClient("client.pfx", "pw\npw\n", [] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
  });
  EXPECT_EQ(cut.status, 0);
  EXPECT_THAT(cut.out, EndsWith("cannot save tls client pfx: write client.pfx: file too large"));
  EXPECT_EQ(Slurp(pfx), old);
  EXPECT_EQ(Files(dir_.path()), (std::set<std::string>{"client.pfx", "log", "tls", "tls/root.crt", "tls/root.key",
                                                       "tls/server.crt", "tls/server.key"}));
}

TEST_F(Client, ReadOnlyPfxOfAnotherUserIsRefused) {
  // Changing to another user needs root, so the test is skipped for anyone else.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the mode as another user";
  // The mode runs as nobody, who owns the folder and the TLS files.
  ASSERT_EQ(Sh("chown -R 65534:65534 " + dir_.path() + " && chmod 0755 " + dir_.path()).status, 0);
  auto asNobody = [] {
    // The group is set before the user, since a process that has already given up root cannot
    // change its group. 126 marks a failed change.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
  };
  auto first = MakeClient("client.pfx", "pw\npw\n", asNobody);
  ASSERT_EQ(first.status, 0);
  ASSERT_THAT(first.out, EndsWith("-----END CERTIFICATE-----\n\n")) << first.out;
  std::string pfx = dir_ / "client.pfx";
  EXPECT_EQ(tlstest::Mode(pfx), 0400u);
  std::string before = Slurp(pfx);
  // The second run finds a 0400 file owned by the same user and fails to open it. The content is
  // unchanged, and the seven entries are log, tls, the four TLS files and client.pfx.
  auto second = MakeClient("client.pfx", "pw\npw\n", asNobody);
  EXPECT_EQ(second.status, 0);
  EXPECT_THAT(second.out, EndsWith("cannot save tls client pfx: open client.pfx: permission denied"));
  EXPECT_EQ(Slurp(pfx), before);
  EXPECT_EQ(Files(dir_.path()).count("client.pfx"), 1u);
  EXPECT_EQ(Files(dir_.path()).size(), 7u) << "no stray file";
}

// A free loopback port, for a server the test starts.
int FreePort() {
  // A zero port in the value-initialised address lets the kernel pick a free one. getsockname
  // reads it back, and the socket is closed so the server can bind it.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

TEST_F(Client, HandshakeWithTheServerPair) {
  ASSERT_EQ(MakeClient("client.pfx").status, 0);
  std::string pem = dir_ / "client.pem";
  // The pfx is unpacked to one PEM file holding the certificates and the key without encryption,
  // for s_client.
  ASSERT_EQ(Sh("openssl pkcs12 -legacy -nodes -passin pass:pw -in " + dir_ / "client.pfx" + " -out " + pem).status, 0);

  // The server requires a client certificate from the root.
  int port = FreePort();
  std::string serverLog = dir_ / "server.log";
  pid_t server = fork();
  if (server == 0) {
    // The server's output goes to serverLog, which is polled for "ACCEPT". "-Verify 1" with
    // "-verify_return_error" demands a valid client certificate, "-naccept 1" ends the server
    // after one connection, and "-www" answers the GET.
    int fd = open(serverLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", (tls() + "/server.crt").c_str(),
           "-key", (tls() + "/server.key").c_str(), "-Verify", "1", "-verify_return_error", "-CAfile",
           (tls() + "/root.crt").c_str(), "-naccept", "1", "-www", nullptr);
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The wait is in 10 ms steps for at most 20 seconds, until the server reports it is accepting.
  while (Slurp(serverLog).find("ACCEPT") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    poll(nullptr, 0, 10);
  }
  // -verify_ip checks the server certificate's address against 127.0.0.1. -ign_eof keeps the
  // client reading after its input ends, until the server closes.
  auto client = Sh("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                   " -cert " + pem + " -key " + pem + " -CAfile " + tls() +
                   "/root.crt -verify_ip 127.0.0.1 -verify_return_error -ign_eof");
  // The server ends after its one connection; one that hangs is stopped by its id.
  int st = 0;
  auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server is reaped without blocking for up to 10 seconds.
  while (waitpid(server, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > stop) {
      kill(server, SIGTERM);
      waitpid(server, &st, 0);
      break;
    }
    poll(nullptr, 0, 10);
  }
  EXPECT_THAT(client.text, HasSubstr("Verify return code: 0 (ok)"));
  // The server log shows the client's subject verified at depth 0.
  EXPECT_THAT(Slurp(serverLog), HasSubstr("depth=0 O = Shop, CN = 0123456789ABCDEF\nverify return:1\n"));
}

// The console: a pseudo-terminal as the mode's standard input and output.
class Console : public Client {
 protected:
  // With watchSettings, the master hears of every change of the terminal's settings made
  // since its last read (packet mode with external processing on): stateChanges_ counts the
  // reads that brought such news.
  void Start(bool watchSettings = false) {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // EXTPROC on the slave and TIOCPKT on the master together report termios changes to the
    // master.
    if (watchSettings) {
      termios t{};
      ASSERT_EQ(tcgetattr(slave_, &t), 0);
      t.c_lflag |= EXTPROC;
      ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
      int on = 1;
      ASSERT_EQ(ioctl(master_, TIOCPKT, &on), 0);
      packet_ = true;
    }
    std::vector<std::string> args = Args("tls-client", {"-tls-cn=c", "-tls-o=o", "-tls-years=1",
                                                        "-tls-client-pfx=" + dir_ / "console.pfx"});
    pid_ = fork();
    if (pid_ == 0) {
      // setsid starts a new session, and TIOCSCTTY makes the pty its controlling terminal.
      // Interrupt characters typed on the master then signal the program, and its termios changes
      // land on this pty.
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      close(master_);
      setenv("TZ", "UTC", 1);
      std::vector<char*> argv{const_cast<char*>(VARKOLL_BIN)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VARKOLL_BIN, argv.data());
      _exit(127);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      // A program left waiting at a prompt is stopped by its id.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  // Reads what the terminal shows until it ends with the text (or the program ends).
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The master is polled in 100 ms steps for up to 60 seconds. Output accumulates in shown_
    // until it ends with text.
    while (!EndsWithText(text)) {
      pollfd p{master_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 100) < 0) return false;
      if (!(p.revents & POLLIN)) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      // A failed or empty read ends the wait, and the result is whether the text has already
      // arrived.
      if (n <= 0) return EndsWithText(text);
      if (!packet_) {
        shown_.append(buf, size_t(n));
      } else if (buf[0] == TIOCPKT_DATA) {
        shown_.append(buf + 1, size_t(n - 1));
      } else if (buf[0] & TIOCPKT_IOCTL) {
        ++stateChanges_;
      }
    }
    return true;
  }
  bool EndsWithText(const std::string& t) const {
    return shown_.size() >= t.size() && shown_.compare(shown_.size() - t.size(), t.size(), t) == 0;
  }
  bool EchoOn() {
    termios t{};
    tcgetattr(slave_, &t);
    // The slave's settings are the ones the program changes, so this shows whether echo is on
    // right now.
    return t.c_lflag & ECHO;
  }
  void Type(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size())); }
  int Wait() {
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      poll(nullptr, 0, 10);
    }
    pid_ = -1;
    return st;
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  std::string shown_;
  bool packet_ = false;
  int stateChanges_ = 0;
};

TEST_F(Console, PasswordIsNotEchoed) {
  Start();
  ASSERT_TRUE(WaitFor("Enter pfx password: ")) << shown_;
  EXPECT_FALSE(EchoOn());
  Type("hidden-pw\n");
  ASSERT_TRUE(WaitFor("Re-Enter pfx password: ")) << shown_;
  Type("hidden-pw\n");
  // The terminal turns each newline into "\r\n", so the final empty line appears as "\r\n\r\n".
  ASSERT_TRUE(WaitFor("-----END CERTIFICATE-----\r\n\r\n")) << shown_;
  int st = Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_THAT(shown_, Not(HasSubstr("hidden-pw")));
  EXPECT_THAT(shown_, StartsWith("Enter pfx password: Re-Enter pfx password: -----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(EchoOn());
  EXPECT_EQ(Sh("openssl pkcs12 -info -noout -legacy -passin pass:hidden-pw -in " + dir_ / "console.pfx").status, 0);
}

// The echo goes off once before the first prompt and comes back only after the second line:
// nothing typed ahead between the prompts is shown.
TEST_F(Console, EchoStaysOffBetweenThePrompts) {
  Start(true);
  ASSERT_TRUE(WaitFor("Enter pfx password: ")) << shown_;
  EXPECT_FALSE(EchoOn());
  // The counter is reset after the first prompt appears, so only changes made between the prompts
  // are counted.
  stateChanges_ = 0;
  Type("typed-ahead\n");
  ASSERT_TRUE(WaitFor("Re-Enter pfx password: ")) << shown_;
  EXPECT_FALSE(EchoOn());
  EXPECT_EQ(stateChanges_, 0) << "the settings changed between the prompts";
  Type("typed-ahead\n");
  ASSERT_TRUE(WaitFor("-----END CERTIFICATE-----\r\n\r\n")) << shown_;
  int st = Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_THAT(shown_, Not(HasSubstr("typed-ahead")));
  // Restoring echo after the second line is itself a settings change, so at least one must be
  // seen.
  EXPECT_GT(stateChanges_, 0) << "the echo was not put back";
  EXPECT_TRUE(EchoOn());
}

// A signal at either prompt ends the program with the echo back on.
TEST_F(Console, SignalsAtEitherPromptRestoreTheEcho) {
  // Four runs cover SIGTERM and SIGHUP at the first and at the second prompt. Each run starts a
  // fresh program on a fresh pty.
  for (int sig : {SIGTERM, SIGHUP}) {
    for (bool second : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (second ? " at the second prompt" : " at the first prompt"));
      Start();
      ASSERT_TRUE(WaitFor("Enter pfx password: ")) << shown_;
      if (second) {
        Type("pw\n");
        ASSERT_TRUE(WaitFor("Re-Enter pfx password: ")) << shown_;
      }
      EXPECT_FALSE(EchoOn());
      kill(pid_, sig);
      int st = Wait();
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
      EXPECT_TRUE(EchoOn());
      // The program is already reaped, so TearDown only closes the pty. The descriptors are reset
      // so the fixture's own TearDown does not close numbers the next openpty may reuse.
      TearDown();
      master_ = slave_ = -1;
      shown_.clear();
    }
  }
}

TEST_F(Console, CtrlCRestoresTheEcho) {
  Start();
  ASSERT_TRUE(WaitFor("Enter pfx password: ")) << shown_;
  Type("pw\n");
  ASSERT_TRUE(WaitFor("Re-Enter pfx password: ")) << shown_;
  EXPECT_FALSE(EchoOn());
  // The interrupt character typed on the terminal must end the program with SIGINT, with echo
  // restored and no pfx written.
  Type("\x03");
  int st = Wait();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
  EXPECT_TRUE(EchoOn());
  EXPECT_FALSE(tlstest::Exists(dir_ / "console.pfx"));
}
#endif

// --- an access key made by the TLS manager opens the remote terminal's way ---

class RemoteTerminal : public rig::DriveRig {};

TEST_F(RemoteTerminal, ServesTheCardWithAnAccessKey) {
  Insert(0);
  TempDir d;
  // Output from the manager is discarded, and the default is kept for the current time.
  auto m = tlsmanager::NewTLSManager(d / "tls", {.print = [](std::string_view) {}, .now = {}});
  ASSERT_TRUE(m);
  auto root = (*m)->GenerateTlsRoot("Registry Root", "Varkoll", 1);
  ASSERT_TRUE(root);
  // SaveRootCertKey returns an error value, so false means the save worked.
  ASSERT_FALSE((*m)->SaveRootCertKey(root->cert, root->key));
  auto loaded = (*m)->LoadRootCertKey();
  ASSERT_TRUE(loaded);
  auto server = (*m)->GenerateTlsServer(loaded->cert.get(), loaded->key.get(), "registry", "Varkoll", 1, {""},
                                        {"127.0.0.1"});
  ASSERT_TRUE(server);
  auto sealed = (*m)->GenerateTlsClientAKeyDays(loaded->cert.get(), loaded->key.get(), "terminal-7", "Shop", 2, "k3y");
  ASSERT_TRUE(sealed);
  std::string keyPath = d / "k3y";
  // The key file is named "k3y", the password it was sealed with, because the remote terminal
  // takes the password from the file name.
  Spit(keyPath, std::string(bytes::AsString(*sealed)));

  std::string subject, atr;
  auto str = [](const bytes::Bytes& b) { return std::string(bytes::AsString(b)); };
  varkoll::testing::RegistryStandIn registry({str(server->cert), str(server->key)}, str(root->cert),
                                             [&](varkoll::testing::RegistrySession& s, int i) {
                                               // Only the first session is examined: it records the
                                               // client's subject and the ATR reply.
                                               if (i > 0) return;
                                               subject = s.ClientSubject();
                                               sc_registry_client::gob::Record r;
                                               if (s.Ask(true, {}, &r)) atr = hex::Encode(std::get<bytes::Bytes>(r[0]));
                                             });
  MapParams p({{"mode", "util"}, {"op", "remote-terminal"}, {"registry-addr", registry.Address()},
               {"registry-key", keyPath}});
  UtilRemoteTerminalModule mod;
  mod.Init(p);
  auto r = mod.Run();
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.err) << r.err.Text();
  registry.WaitFor(1);
  EXPECT_EQ(registry.Handshakes(), 1);
  EXPECT_EQ(subject, "CN=terminal-7,O=Shop");
  EXPECT_EQ(atr, rig::kATRPrimary);
}

}  // namespace
}  // namespace varkoll::mods
