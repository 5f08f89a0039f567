// The cross-origin filter and the refusal of pages of other origins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/harness.h"

namespace varkoll::apitest {
namespace {

// The body every posting case sends: a Ping without params, whose answer starts with {"jsonrpc" as
// several cases expect.
const std::string kPing = R"({"jsonrpc":"2.0","method":"Api.Ping","id":1})";

// One row of the table: the CORS option the service starts with, the curl arguments sent, and what
// must come back; an empty body skips the body check.
struct Case {
  const char* name;
  std::string configured;  // the CORS option
  std::vector<std::string> options;
  int status;
  std::map<std::string, std::string> headers;  // expected values; "" means absent
  std::string body;                            // expected start, when set
};

class CrossOrigin : public ::testing::TestWithParam<Case> {};

// Each case starts its own plain-HTTP service, so its configured origin applies to it alone, then
// sends one curl request and compares the status, the listed headers and the start of the body.
TEST_P(CrossOrigin, Answers) {
  const Case& c = GetParam();
  Service svc;
  svc.Start({}, HTTP(false, "", c.configured));
  CurlResult r = Curl(svc.URL(), c.options);
  EXPECT_EQ(r.status, c.status) << r.headers << r.body;
  // Only the headers named in the case are checked; any other header may carry any value.
  for (const auto& [name, value] : c.headers) EXPECT_EQ(r.Header(name), value) << name;
  if (!c.body.empty()) {
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
  }
}

// A JSON POST of kPing, with the case's extra curl arguments, such as an Origin header, appended
// after those PostJSON gives.
std::vector<std::string> Post(std::vector<std::string> more) {
  std::vector<std::string> o = PostJSON(kPing);
  o.insert(o.end(), more.begin(), more.end());
  return o;
}

// Expected in full and in this order on an allowed cross-origin POST.
const std::string kExposed =
    "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization";

// Without a configured origin, a request carrying an Origin header is refused while one without it
// passes. A preflight is answered 204 whether or not it is allowed, and only the CORS headers show
// the verdict. The origin is matched without letter case and echoed in the client's spelling, the
// requested method is matched without case, the requested headers are echoed as sent, and no
// Max-Age is given. An OPTIONS without Access-Control-Request-Method is no preflight and meets the
// POST check. With "*" no credentials header is sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrossOrigin,
    ::testing::Values(
        Case{
            "no origin, no filter", "", Post({}), 200, {{"Access-Control-Allow-Origin", ""}}, "{\"jsonrpc\""},
        Case{"a page without filter is refused",
             "",
             Post({"-H", "Origin: http://evil.example"}),
             403,
             {{"Access-Control-Allow-Origin", ""}},
             "rpc: origin not allowed: http://evil.example"},
        Case{"the allowed origin",
             "http://pos.example",
             Post({"-H", "Origin: http://pos.example"}),
             200,
             {{"Access-Control-Allow-Origin", "http://pos.example"},
              {"Access-Control-Allow-Credentials", "true"},
              {"Access-Control-Expose-Headers", kExposed},
              {"Vary", "Origin"}},
             "{\"jsonrpc\""},
        Case{"origin compared without letter case",
             "http://POS.example",
             Post({"-H", "Origin: http://pos.EXAMPLE"}),
             200,
             {{"Access-Control-Allow-Origin", "http://pos.EXAMPLE"}},
             ""},
        Case{"another origin",
             "http://pos.example",
             Post({"-H", "Origin: http://evil.example"}),
             403,
             {{"Access-Control-Allow-Origin", ""}},
             "rpc: origin not allowed: http://evil.example"},
        Case{"preflight",
             "http://pos.example",
             {"-X", "OPTIONS", "-H", "Origin: http://pos.example", "-H",
              "Access-Control-Request-Method: post", "-H", "Access-Control-Request-Headers: content-type"},
             204,
             {{"Access-Control-Allow-Origin", "http://pos.example"},
              {"Access-Control-Allow-Methods", "POST"},
              {"Access-Control-Allow-Headers", "content-type"},
              {"Access-Control-Allow-Credentials", "true"},
              {"Access-Control-Max-Age", ""}},
             ""},
        Case{"preflight of a header outside the set",
             "http://pos.example",
             {"-X", "OPTIONS", "-H", "Origin: http://pos.example", "-H",
              "Access-Control-Request-Method: POST", "-H", "Access-Control-Request-Headers: X-Secret"},
             204,
             {{"Access-Control-Allow-Origin", ""}},
             ""},
        Case{"preflight of another method",
             "http://pos.example",
             {"-X", "OPTIONS", "-H", "Origin: http://pos.example", "-H",
              "Access-Control-Request-Method: DELETE"},
             204,
             {{"Access-Control-Allow-Origin", ""}},
             ""},
        Case{"OPTIONS that is no preflight",
             "http://pos.example",
             {"-X", "OPTIONS", "-H", "Origin: http://pos.example"},
             405,
             {},
             "rpc: POST method required, received OPTIONS"},
        Case{"any origin, without credentials",
             "*",
             Post({"-H", "Origin: http://any.example"}),
             200,
             {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Credentials", ""}},
             "{\"jsonrpc\""},
        Case{"any origin preflight",
             "*",
             {"-X", "OPTIONS", "-H", "Origin: http://any.example", "-H",
              "Access-Control-Request-Method: POST"},
             204,
             {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Credentials", ""}},
             ""}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // '_': "no origin, no filter" becomes "no_origin__no_filter".
      std::string n = info.param.name;
      // The cast keeps std::isalnum from getting a negative char value, for which its behaviour is
      // undefined.
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace varkoll::apitest
