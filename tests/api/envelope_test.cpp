// The JSON-RPC envelope and the HTTP checks, through curl over HTTPS with a client
// certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/harness.h"

namespace varkoll::apitest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// 36 hex digits, 18 bytes; the service starts with this id and the client certificate is made for
// it.
const char kFactoryID[] = "0102030405060708090a0b0c0d0e0f101112";

class Envelope : public ::testing::Test {
 protected:
  // Certificates are made once for the suite and shared by all its tests, while each test still
  // starts its own service in SetUp.
  static void SetUpTestSuite() {
    certs_ = new Certs(MakeCerts(TempDir()));
    client_ = new std::pair<std::string, std::string>(certs_->Client("client", kFactoryID));
  }
  // Frees what SetUpTestSuite allocated, after the last test of the suite.
  static void TearDownTestSuite() {
    delete certs_;
    delete client_;
  }
  void SetUp() override {
    api::ApiSettings s;
    s.appVersion = "9.99";
    // HTTPS bound to kFactoryID; appVersion 9.99 is what Ping reports as ApplicationVersion.
    svc_.Start(std::move(s), HTTP(true, kFactoryID), certs_);
  }
  // curl options for mutual TLS: the root certificate that verifies the service, then the client
  // certificate and key made for kFactoryID, then the caller's extra options.
  std::vector<std::string> TLS(std::vector<std::string> more = {}) const {
    std::vector<std::string> o = {"--cacert",     certs_->rootCrt, "--cert",
                                  client_->first, "--key",         client_->second};
    o.insert(o.end(), more.begin(), more.end());
    return o;
  }
  // A JSON POST over TLS, with any further curl options appended last.
  CurlResult Post(const std::string& body, std::vector<std::string> more = {}) {
    auto o = TLS(PostJSON(body));
    o.insert(o.end(), more.begin(), more.end());
    return Curl(svc_.URL(), o);
  }

  // Static pointers, because SetUpTestSuite is static and runs before any fixture object exists;
  // they live from SetUpTestSuite to TearDownTestSuite.
  static Certs* certs_;
  static std::pair<std::string, std::string>* client_;
  Service svc_;
};
Certs* Envelope::certs_ = nullptr;
std::pair<std::string, std::string>* Envelope::client_ = nullptr;

// Refusals made before the body is read come as plain text with an exact string and status; with
// no options curl sends a GET.
TEST_F(Envelope, RefusalsBeforeTheBodyAreExactPlainTexts) {
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string body;
  } cases[] = {
      {{}, 405, "rpc: POST method required, received GET"},
      {{"-X", "PUT", "--data-binary", "{}"}, 405, "rpc: POST method required, received PUT"},
      {{"-H", "Content-Type: text/plain", "--data-binary", "{}"},
       415,
       "rpc: unrecognized Content-Type: text/plain"},
      // Cut at the semicolon, not trimmed.
      {{"-H", "Content-Type: text/json; charset=utf-8", "--data-binary", "{}"},
       415,
       "rpc: unrecognized Content-Type: text/json"},
      {{"-H", "Content-Type: application/json ;x", "--data-binary", "{}"},
       415,
       "rpc: unrecognized Content-Type: application/json "},
  };
  for (const auto& c : cases) {
    CurlResult r = Curl(svc_.URL(), TLS(c.options));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Only the RPC path is served; any other path is not found, even for a valid POST.
  CurlResult other = Curl("https://127.0.0.1:" + std::to_string(svc_.port()) + "/other", TLS(PostJSON("{}")));
  EXPECT_EQ(other.status, 404);
}

TEST_F(Envelope, ContentTypesThatAreAccepted) {
  const std::string ping = R"({"jsonrpc":"2.0","method":"Api.Ping","params":{"Message":"abc"},"id":1})";
  // Letter case and parameters after the type are accepted. The header with nothing after the
  // colon makes curl send no Content-Type at all, and that is accepted too.
  for (const std::string type :
       {"Content-Type: application/json", "Content-Type: Application/JSON; charset=utf-8", "Content-Type:"}) {
    CurlResult r = Curl(svc_.URL(), TLS({"-H", type, "--data-binary", ping}));
    EXPECT_EQ(r.status, 200) << type;
    EXPECT_THAT(r.body, HasSubstr(": abc")) << type;
  }
}

TEST_F(Envelope, PingAnswersTimeMessageAndVersion) {
  // A string id is echoed unchanged.
  CurlResult r = Post(R"({"jsonrpc":"2.0","method":"Api.Ping","params":{"Message":"abc"},"id":"x7"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  // A newline follows the closing brace of the answer.
  ASSERT_THAT(r.body, EndsWith("}\n"));
  Json j = Json::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The envelope keys come in this order.
  EXPECT_THAT(keys, ::testing::ElementsAre("jsonrpc", "result", "id"));
  EXPECT_EQ(j["id"], "x7");
  std::string msg = j["result"]["Message"];
  // A 19-character time followed by ": abc", which is 5 characters.
  EXPECT_EQ(msg.size(), 19 + 5) << msg;
  EXPECT_THAT(msg, EndsWith(": abc"));
  EXPECT_EQ(j["result"]["ApplicationVersion"], "9.99");
}

// Every envelope failure still gets status 200 and a JSON body whose error object has a data key
// and no result sits beside it. Only a method's own refusal, the last row, carries the nosniff
// header, which Ping's success also has. Type 256 is one past the largest byte value and fails
// while the params are converted, with the request code rather than the method's.
TEST_F(Envelope, EnvelopeFailuresAnswerTheirCodes) {
  struct Case {
    std::string body;
    int64_t code;
    std::string message;  // prefix
    bool nosniff;
  } cases[] = {
      {"{", -32700, "[json.exception.parse_error", false},
      {"", -32700, "[json.exception.parse_error", false},
      {R"({"jsonrpc":"1.0","method":"Api.Ping","id":1})", -32600, "jsonrpc must be 2.0", false},
      {R"({"method":"Api.Ping","id":1})", -32600, "jsonrpc must be 2.0", false},
      {R"([{"jsonrpc":"2.0","method":"Api.Ping","id":1}])", -32600, "invalid request", false},
      {R"("text")", -32600, "invalid request", false},
      {R"({"jsonrpc":"2.0","method":5,"id":1})", -32600, "invalid request", false},
      {R"({"jsonrpc":"2.0","method":"Api.Nope","id":1})", -32000, R"(rpc: can't find method "Api.Nope")",
       false},
      {R"({"jsonrpc":"2.0","method":"Nope.Ping","id":1})", -32000, R"(rpc: can't find service "Nope.Ping")",
       false},
      {R"({"jsonrpc":"2.0","method":"Ping","id":1})", -32000,
       R"(rpc: service/method request ill-formed: "Ping")", false},
      {R"({"jsonrpc":"2.0","method":"Api.Ping.x","id":1})", -32000,
       R"(rpc: service/method request ill-formed: "Api.Ping.x")", false},
      {R"({"jsonrpc":"2.0","method":"Api.Ping","params":5,"id":1})", -32600, "params must be", false},
      {R"({"jsonrpc":"2.0","method":"Api.Ping","params":[{},{}],"id":1})", -32600, "params must be", false},
      {R"({"jsonrpc":"2.0","method":"Api.Configure","params":{"Type":256},"id":1})", -32600,
       "json: cannot unmarshal", false},
      {R"({"jsonrpc":"2.0","method":"Api.Initialize","params":{"ServerMessage":"abc"},"id":1})", 65532,
       "illegal argument", true},
  };
  for (const auto& c : cases) {
    CurlResult r = Post(c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    // Parsed without exceptions, so an answer that is not JSON fails the assertion and prints the
    // body instead of throwing out of the loop.
    Json j = Json::parse(r.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.body;
    ASSERT_TRUE(j.contains("error")) << r.body;
    EXPECT_FALSE(j.contains("result"));
    EXPECT_EQ(j["error"]["code"], c.code) << c.body;
    EXPECT_THAT(j["error"]["message"].get<std::string>(), StartsWith(c.message)) << c.body;
    EXPECT_TRUE(j["error"].contains("data"));
    EXPECT_EQ(r.Header("x-content-type-options"), c.nosniff ? "nosniff" : "") << c.body;
  }
}

// A one-element array holding an object is accepted as params (see ParamsFormsAndIds), so here
// Type -1 is the misfit, and the data holds the params exactly as sent, array included.
TEST_F(Envelope, ParamsMisfitCarriesTheParamsAsData) {
  CurlResult r = Post(R"({"jsonrpc":"2.0","method":"Api.Configure","params":[{"Type":-1}],"id":1})");
  Json j = Json::parse(r.body);
  EXPECT_EQ(j["error"]["code"], -32600);
  EXPECT_EQ(j["error"]["data"], Json::parse(R"([{"Type":-1}])"));
}

// An id of any JSON type is echoed as the answer's last key.
TEST_F(Envelope, ParamsFormsAndIds) {
  struct Case {
    std::string body;
    std::string answer;  // empty: no body at all
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"Api.Ping","params":[{"message":"x"}],"id":3})", "\"id\":3}\n"},
      {R"({"jsonrpc":"2.0","method":"Api.Ping","id":[1,2]})", "\"id\":[1,2]}\n"},
      {R"({"jsonrpc":"2.0","method":"Api.Ping","params":null,"id":{"a":1}})", "\"id\":{\"a\":1}}\n"},
      // Notifications run and get no body.
      {R"({"jsonrpc":"2.0","method":"Api.Ping","params":{"Message":"n"}})", ""},
      {R"({"jsonrpc":"2.0","method":"Api.Ping","id":null})", ""},
      {R"({"jsonrpc":"2.0","method":"Api.Nope"})", ""},
      // A body that cannot be parsed is answered all the same.
      {"{\"jsonrpc\":", "\"id\":null}\n"},
  };
  for (const auto& c : cases) {
    CurlResult r = Post(c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    if (c.answer.empty()) {
      EXPECT_EQ(r.body, "") << c.body;
    } else {
      EXPECT_THAT(r.body, EndsWith(c.answer)) << c.body;
    }
  }
}

// nested(n) puts n arrays inside the top-level object, so the body is n + 1 levels deep:
// kMaxJSONDepth levels still get a result, and one more level is a parse error. The Ping call
// answers despite the extra key x.
TEST_F(Envelope, NestingIsCappedBeforeTheTreeIsBuilt) {
  auto nested = [](int arrays) {
    return R"({"jsonrpc":"2.0","method":"Api.Ping","id":1,"x":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
  };
  CurlResult okr = Post(nested(api::kMaxJSONDepth - 1));
  ASSERT_EQ(okr.status, 200) << okr.body;
  Json ok = Json::parse(okr.body);
  EXPECT_TRUE(ok.contains("result")) << ok.dump();
  CurlResult deepr = Post(nested(api::kMaxJSONDepth));
  ASSERT_EQ(deepr.status, 200) << deepr.body;
  Json deep = Json::parse(deepr.body);
  EXPECT_EQ(deep["error"]["code"], -32700);
  // Too long for one program argument: from a file.
  std::string file = TempDir() + "/deep.json";
  // 100000 levels give 200000 brackets, and the service must still answer with a parse error.
  WriteFile(file, nested(100000));
  CurlResult huger =
      Curl(svc_.URL(), TLS({"-H", "Content-Type: application/json", "--data-binary", "@" + file}));
  // The exit code is printed to tell a failed curl run apart from a wrong status.
  ASSERT_EQ(huger.status, 200) << huger.exit << huger.body;
  Json huge = Json::parse(huger.body);
  EXPECT_EQ(huge["error"]["code"], -32700);
}

TEST_F(Envelope, OversizedBodiesAreRefusedInBothForms) {
  std::string dir = TempDir();
  std::string big = dir + "/big.json";
  // A valid request padded with blanks past the cap.
  std::string body = R"({"jsonrpc":"2.0","method":"Api.Ping","id":1})";
  // The blanks keep the body valid JSON while pushing it past kMaxBodySize by exactly the
  // request's own length.
  WriteFile(big, body + std::string(api::kMaxBodySize, ' '));
  // Once with Content-Length and once chunked, where the size is known only as the chunks arrive;
  // both forms must be stopped at the cap.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"-H", "Transfer-Encoding: chunked"}}) {
    auto o = TLS({"-H", "Content-Type: application/json", "--data-binary", "@" + big});
    o.insert(o.end(), extra.begin(), extra.end());
    CurlResult r = Curl(svc_.URL(), o);
    EXPECT_EQ(r.status, 413) << (extra.empty() ? "length" : "chunked");
    EXPECT_EQ(r.body, "request body too large");
  }
  // Right at the cap it is served.
  WriteFile(big, body + std::string(api::kMaxBodySize - body.size(), ' '));
  // Now the file holds exactly kMaxBodySize bytes: the request plus kMaxBodySize minus its length
  // in blanks.
  CurlResult r = Curl(svc_.URL(), TLS({"-H", "Content-Type: application/json", "--data-binary", "@" + big}));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("\"result\""));
}

TEST_F(Envelope, KeepAliveServesManyCallsOnOneConnection) {
  const std::string ping = R"({"jsonrpc":"2.0","method":"Api.Ping","id":1})";
  // A single curl run makes all 12 calls, separated by --next, with verbose output on and the
  // bodies discarded; a connection kept alive lets curl reuse it.
  std::vector<std::string> argv = {"curl", "-sS", "-v"};
  for (int i = 0; i < 12; ++i) {
    if (i > 0) argv.push_back("--next");
    for (const auto& a : TLS(PostJSON(ping))) argv.push_back(a);
    argv.push_back("-o");
    argv.push_back("/dev/null");
    argv.push_back(svc_.URL());
  }
  // Every call after the first reuses the connection: curl says so on its verbose output.
  ProgramResult r = RunProgram(argv);
  EXPECT_EQ(r.exit, 0) << r.output;
  size_t reused = 0;
  for (size_t p = r.output.find("Re-using existing connection"); p != std::string::npos;
       p = r.output.find("Re-using existing connection", p + 1))
    ++reused;
  // 12 calls give 11 reuses: every call but the first.
  EXPECT_EQ(reused, 11u) << r.output;
}

TEST(Listener, APortInUseIsRefused) {
  api::Dispatcher d;
  // The first listener takes HTTP(false)'s address, and its port is then asked for a second time.
  auto first = api::Listen(HTTP(false), d);
  ASSERT_TRUE(first.has_value());
  std::string address = "127.0.0.1:" + std::to_string((*first)->Port());
  api::HTTPSettings s = HTTP(false);
  s.address = address;
  auto second = api::Listen(s, d);
  ASSERT_FALSE(second.has_value());
  // The refusal text for a port that is already taken.
  EXPECT_EQ(second.error().Text(), "listen tcp " + address + ": bind: address already in use");
  // An address with no port, one whose port is not a number, and one whose port is above 65535 are
  // each refused.
  for (const std::string bad : {"127.0.0.1", "127.0.0.1:port", "127.0.0.1:70000"}) {
    s.address = bad;
    EXPECT_FALSE(api::Listen(s, d).has_value()) << bad;
  }
}

// The process may end as soon as Serve returns, so by then every connection thread has
// ended, its thread-exit work too (where OpenSSL drops its per-thread state).
TEST(Listener, ServeReturnsAfterItsConnectionThreadsHaveEnded) {
  // Statics, because the local struct's destructor and the handler, which captures nothing, cannot
  // reach the test's local variables.
  static std::mutex mu;
  static std::condition_variable cv;
  static bool served = false;
  static int exits = 0;
  struct OnThreadExit {
    // Runs when a connection thread that ran the handler ends.
    ~OnThreadExit() {
      std::unique_lock<std::mutex> lock(mu);
      // A Serve that waits for this thread does not end meanwhile: this wait runs out.
      cv.wait_for(lock, std::chrono::milliseconds(500), [] { return served; });
      ++exits;
      cv.notify_all();
    }
  };
  api::Dispatcher d;
  d.Add("Test", "Mark", [](const api::CallContext&, const api::Json&) {
    // thread_local: built on the first call in a thread and destroyed when that thread exits,
    // which gives the test one mark per connection thread.
    [[maybe_unused]] thread_local OnThreadExit mark;
    return api::CallResult{true, api::Json::object(), nullptr};
  });
  auto server = api::Listen(HTTP(false), d);
  ASSERT_TRUE(server.has_value());
  // Serve runs on its own thread until Stop, and its result after Stop is expected false.
  std::thread serving([&] { EXPECT_FALSE((*server)->Serve()); });
  std::string url = "http://127.0.0.1:" + std::to_string((*server)->Port()) + api::kRPCPath;
  CurlResult r = Curl(url, PostJSON(R"({"jsonrpc":"2.0","method":"Test.Mark","id":1})"));
  EXPECT_EQ(r.status, 200) << r.body;
  (*server)->Stop();
  // Joining waits for Serve to return; if Serve waits for its connection thread, that thread's 500
  // ms wait has run out by now and exits is already 1.
  serving.join();
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_EQ(exits, 1) << "Serve returned while its connection thread was still ending";
  // Releases a connection thread that outlived Serve, then waits up to 30 seconds for it, so the
  // statics are not used after the test ends.
  served = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [] { return exits == 1; }));
}

}  // namespace
}  // namespace varkoll::apitest
