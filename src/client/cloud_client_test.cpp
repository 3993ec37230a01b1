/*
 * Tests the cloud client against a local scripted cloud shared by the suite, and checks the pure
 * helpers (token expiry, retry steps, path escaping, the https rule, enrollment failure text)
 * directly. Each cloud test builds a client on the suite's fake clock, drives its calls one at a
 * time to completion with run, and then checks both the result or error chain and the requests the
 * cloud recorded. Scripts give each path its answers in order. Time moves only when a test
 * advances the clock, so token lifetimes and back-off steps are exact to the second.
 */
#include "cloud_client.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <client/testing/cloud_suite.hpp>
#include <pellmora/testing/fake_clock.hpp>

namespace pellmora_agent::client {
namespace {

using namespace std::chrono_literals;
using testing::TestCloud;
using Time = std::chrono::steady_clock::time_point;

// Spawns the task on a fresh io_context and runs it until no work is left, so every call finishes
// before the test goes on; get() rethrows any exception the coroutine let escape.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// True when any line of the error's context chain equals `line` exactly, wherever it sits, so a
// test can find the failing step even when it is not the headline.
bool chain_has(const pellmora::Error& e, std::string_view line) {
  for (const auto& l : e.chain()) {
    if (l == line) return true;
  }
  return false;
}

// The credentials hold a space, '&', '=' and '+', which the token form must escape: "client 1&x"
// goes out as client+1%26x and "s3cret=+" as s3cret%3D%2B.
const identity::Identity IDENTITY{"agent-1", "client 1&x", "s3cret=+"};
// Its version is what the enroll request's user-agent header names, as pellmora-agent/0.5.3.
const model::AgentInfo AGENT{"host-1", 1, 1, "0.5.3"};

// One cloud for every test of the suite: starting it makes certificates.
class CloudClientTest : public testing::CloudSuite {
 protected:
  // Every client gets its own options: a total timeout, a byte cap on answers (1 MiB unless a test
  // lowers it), and the suite's fake clock, so tokens expire on time_ and not on wall time. An
  // empty url means the suite cloud's default listener.
  CloudClient client(std::string url = "", std::chrono::milliseconds timeout = 10s, std::size_t cap = 1 << 20) {
    ClientOptions o;
    o.http.total_timeout = timeout;
    o.http.max_body_bytes = cap;
    o.clock = time_.clock();
    return CloudClient(url.empty() ? cloud().url() : url, o);
  }

  // Counts the /oauth/token requests the cloud recorded, refused ones included.
  std::size_t tokens_minted() const { return cloud().requests_to("/oauth/token").size(); }

  // Advancing this is the only way time passes for the client's token cache and back-off.
  pellmora::testing::FakeClock time_;
};

// From now = 5 s: a 3600 s lifetime gives now + 3570 s, while 20 s and 30 s both give now because
// the 30-second margin stops at zero. The largest lifetime, and a now ten seconds from the end of
// time, both saturate at Time::max().
TEST(TokenExpiry, ReusesUntilThirtySecondsBeforeTheEndAndSaturates) {
  const Time t0 = Time{} + 5s;
  EXPECT_EQ(token_expiry(t0, 3600), t0 + 3570s);
  EXPECT_EQ(token_expiry(t0, 20), t0);
  EXPECT_EQ(token_expiry(t0, 30), t0);
  EXPECT_EQ(token_expiry(t0, std::numeric_limits<std::uint64_t>::max()), Time::max());
  EXPECT_EQ(token_expiry(Time::max() - 10s, 100), Time::max());
}

// Each kind has its own display text, and debug puts the carried text in parentheses. to_error
// keeps the display text as a line under any added context, as in "enroll: host unreachable: h".
TEST(EnrollFailureText, DisplayAndDebug) {
  const EnrollFailure unreachable{EnrollFailure::Unreachable{"h"}};
  EXPECT_EQ(unreachable.display(), "host unreachable: h");
  EXPECT_EQ(unreachable.debug(), "Unreachable(h)");
  EXPECT_EQ(EnrollFailure{EnrollFailure::Rejected{}}.display(), "the server rejected the code");
  EXPECT_EQ(EnrollFailure{EnrollFailure::Timeout{}}.display(), "the server did not answer in time");
  EXPECT_EQ(EnrollFailure{EnrollFailure::Unexpected{"x"}}.display(), "unexpected answer from the server: x");
  auto error = unreachable.to_error().context("enroll");
  EXPECT_EQ(error.render(), "enroll: host unreachable: h");
}

// Unreserved characters pass unchanged, while '/', '?', '#' and '%' become %2F, %3F, %23 and %25.
// The dots of "../x" stay but its slash does not, so the segment cannot climb out of its path.
TEST(PathSegment, EscapesEverythingButUnreserved) {
  EXPECT_EQ(encode_path_segment("abc-_.~9"), "abc-_.~9");
  EXPECT_EQ(encode_path_segment("a/b?c#d%"), "a%2Fb%3Fc%23d%25");
  EXPECT_EQ(encode_path_segment("../x"), "..%2Fx");
}

TEST(HttpsRule, OnlyHttpsOrPlainHttpToThisMachine) {
  for (const char* ok : {"https://cloud.example", "http://127.0.0.1:80/x", "http://localhost:1", "http://[::1]:8080"}) {
    EXPECT_TRUE(http::allowed_url(ok)) << ok;
  }
  for (const char* no : {"http://cloud.example", "ftp://h", "HTTPS://h", "http://127.0.0.1.example.com/",
                         "file:///etc/passwd", "http://user@127.0.0.1/"}) {
    EXPECT_FALSE(http::allowed_url(no)) << no;
  }
}

// The default token lives 3600 s, so it stops being used at 3570 s. After 3569 s the cached one
// comes back with no request; one second later a second one is minted.
TEST_F(CloudClientTest, TokenIsReusedUntilItsEndThenMintedAgain) {
  auto c = client();
  auto first = run(c.bearer_token(IDENTITY));
  ASSERT_TRUE(first) << first.error().render();
  time_.advance(3569s);
  EXPECT_EQ(run(c.bearer_token(IDENTITY)).value(), *first);
  EXPECT_EQ(tokens_minted(), 1u);
  time_.advance(1s);
  auto second = run(c.bearer_token(IDENTITY));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(tokens_minted(), 2u);

  // The form: three fields in order, escaped, and no bearer header.
  const auto minted = cloud().requests_to("/oauth/token");
  // The fields come in the order grant_type, client_id, client_secret, form-escaped: a space as
  // '+', '&' as %26, '=' as %3D and '+' as %2B.
  EXPECT_EQ(minted[0].body, "grant_type=client_credentials&client_id=client+1%26x&client_secret=s3cret%3D%2B");
  EXPECT_EQ(minted[0].headers.count("authorization"), 0u);
  EXPECT_EQ(minted[0].headers.at("content-type"), "application/x-www-form-urlencoded");
}

// A 20 s lifetime expires the moment it is minted (20 minus 30 stops at zero), so each of the
// first two calls mints again. The largest 64-bit lifetime saturates, so the third token outlives
// a hundred years of fake time.
TEST_F(CloudClientTest, ShortLivedAndEndlessTokens) {
  cloud().script(R"({"/oauth/token":[{"status":200,"json":{"access_token":"short","token_type":"B","expires_in":20}},
                                     {"status":200,"json":{"access_token":"short2","token_type":"B","expires_in":20}},
                                     {"status":200,"json":{"access_token":"forever","token_type":"B","expires_in":18446744073709551615}}]})");
  auto c = client();
  EXPECT_EQ(run(c.bearer_token(IDENTITY)).value(), "short");
  EXPECT_EQ(run(c.bearer_token(IDENTITY)).value(), "short2");
  EXPECT_EQ(run(c.bearer_token(IDENTITY)).value(), "forever");
  time_.advance(24h * 365 * 100);
  EXPECT_EQ(run(c.bearer_token(IDENTITY)).value(), "forever");
  EXPECT_EQ(tokens_minted(), 3u);
}

// Once the cached token has expired, a 401 and then a 200 body missing required fields both fail
// without dropping the stale token, and the held token never appears in the error text.
TEST_F(CloudClientTest, TokenFailuresKeepTheCache) {
  auto c = client();
  const auto held = run(c.bearer_token(IDENTITY)).value();
  time_.advance(4000s);
  cloud().script(R"({"/oauth/token":[{"status":401,"json":{}},{"status":200,"body":"{\"access_token\":\"x\"}"}]})");
  auto refused = run(c.bearer_token(IDENTITY));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(chain_has(refused.error(), "POST /oauth/token status"));
  EXPECT_EQ(refused.error().http_status(), 401);
  EXPECT_EQ(refused.error().code(), pellmora::Error::Code::AuthRefused);
  EXPECT_TRUE(c.has_cached_token());
  // Waiting out the first back-off step lets the next call really ask the endpoint; any sooner and
  // it would get the remembered 401 again.
  time_.advance(token_retry_after(1));
  auto garbled = run(c.bearer_token(IDENTITY));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().headline(), "decode TokenResponse");
  EXPECT_TRUE(c.has_cached_token());
  EXPECT_EQ(garbled.error().render().find(held), std::string::npos);
}

// A token endpoint that refuses (a revoked client, an OAuth server's bad
// minute) is asked once per back-off step, not once for every call; every
// call in between fails with the same refusal.
TEST_F(CloudClientTest, TokenFailuresBackOff) {
  cloud().script(R"({"/oauth/token":[{"status":401,"json":{"error":"invalid_client"}}]})");
  auto c = client();
  // After n failures in a row: the seconds until the next request.
  const std::pair<std::uint32_t, int> steps[] = {{1, 5}, {2, 10}, {3, 20}, {4, 40}, {5, 60}, {6, 60}};
  for (const auto& [failures, wait_s] : steps) {
    SCOPED_TRACE(failures);
    // Three calls per step make at most one token request: the first call after the wait asks, and
    // the other two repeat its refusal.
    for (int call = 0; call < 3; ++call) {
      auto refused = run(c.get_config(IDENTITY));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code(), pellmora::Error::Code::AuthRefused);
      EXPECT_EQ(refused.error().http_status(), 401);
    }
    EXPECT_EQ(tokens_minted(), failures);
    EXPECT_EQ(token_retry_after(failures), std::chrono::seconds(wait_s));
    // One second short of the step, even a different call still gets the repeated refusal and
    // sends nothing; the last second then opens the next request.
    time_.advance(std::chrono::seconds(wait_s - 1));
    ASSERT_FALSE(run(c.heartbeat(IDENTITY, {})));
    EXPECT_EQ(tokens_minted(), failures);
    time_.advance(1s);
  }
  // The endpoint is back: the next request gets a token, and a later
  // failure starts the back-off from its first step.
  cloud().script("{}");
  // Only the config call that got a token reached the cloud: none of the refused calls before it
  // sent anything past the token request.
  ASSERT_TRUE(run(c.get_config(IDENTITY)));
  EXPECT_EQ(cloud().requests_to("/v1/config").size(), 1u) << "no call without a token went out";
  EXPECT_TRUE(cloud().requests_to("/v1/heartbeat").empty());
}

// A 401 on an authenticated call drops the cached token, and the following call mints a new one.
TEST_F(CloudClientTest, A401DropsTheTokenAndTheNextCallMintsAnother) {
  auto c = client();
  ASSERT_TRUE(run(c.get_config(IDENTITY)));
  cloud().script(
      R"({"/v1/config":[{"status":401,"json":{}},{"status":200,"json":{"config_version":2,"heartbeat_interval_s":5,"grace_s":0,"sampling":null,"devices":[]}}]})");
  auto revoked = run(c.get_config(IDENTITY));
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(chain_has(revoked.error(), "GET /v1/config status"));
  EXPECT_EQ(revoked.error().http_status(), 401);
  EXPECT_FALSE(c.has_cached_token());
  auto again = run(c.get_config(IDENTITY));
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(again->config_version, 2);
  EXPECT_EQ(tokens_minted(), 1u);
  const auto calls = cloud().requests_to("/v1/config");
  ASSERT_EQ(calls.size(), 2u);
  // The two config calls carry different bearer headers, so the token really was replaced after
  // the 401.
  EXPECT_NE(calls[0].headers.at("authorization"), calls[1].headers.at("authorization"));
}

// The id is escaped as one segment, so "cmd/../1" stays under /v1/commands/. Only a 2xx counts: a
// 404 and a 302 both fail with their status kept and code Refused, and the redirect is never
// followed.
TEST_F(CloudClientTest, AckEscapesTheIdAndOnlyA2xxCounts) {
  auto c = client();
  ASSERT_TRUE(run(c.ack_command(IDENTITY, "cmd/../1",
                                model::AckRequest{model::AckStatus::Done, std::nullopt, "2026-01-01T00:00:00Z"})));
  const auto acks = cloud().requests();
  EXPECT_EQ(acks.back().path, "/v1/commands/cmd%2F..%2F1/ack");
  // Done serialises as 3, and the empty optional field is left out of the body.
  EXPECT_EQ(acks.back().body, R"({"status":3,"ts_device":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(acks.back().headers.at("content-type"), "application/json");

  cloud().script(
      R"({"/v1/commands/c1/ack":[{"status":404,"json":{}},{"status":302,"headers":{"Location":"/elsewhere"}}]})");
  for (int status : {404, 302}) {
    auto r = run(c.ack_command(IDENTITY, "c1",
                               model::AckRequest{model::AckStatus::Failed, std::nullopt, "2026-01-01T00:00:00Z"}));
    ASSERT_FALSE(r) << status;
    // The headline names the path template with {id}, not the escaped id.
    EXPECT_EQ(r.error().headline(), "POST /v1/commands/{id}/ack status");
    EXPECT_EQ(r.error().http_status(), status);
    EXPECT_EQ(r.error().code(), pellmora::Error::Code::Refused);
  }
  EXPECT_TRUE(cloud().requests_to("/elsewhere").empty());
}

// A 422 maps to Rejected. Other non-2xx statuses (500, 503, 599, 302) map to Unexpected with the
// status in the text. A 2xx missing a field, even a 299, maps to Unexpected with the decode error,
// as do a dropped connection and a body over the cap.
TEST_F(CloudClientTest, EnrollAnswers) {
  struct Case {
    const char* name;
    std::string script;
    std::string failure;  // "" = success
  };
  const std::vector<Case> cases = {
      {"created",
       R"({"status":201,"json":{"agent_id":"A","client_id":"C","client_secret":"S","token_url":"U","config_version":1}})",
       ""},
      {"rejected", R"({"status":422,"json":{"error":"used"}})", "Rejected"},
      {"no secret", R"({"status":200,"json":{"agent_id":"A","client_id":"C","token_url":"U","config_version":1}})",
       "Unexpected(missing field `client_secret`"},
      {"server error", R"({"status":500,"json":{}})", "Unexpected(HTTP 500 Internal Server Error)"},
      {"unavailable", R"({"status":503,"json":{}})", "Unexpected(HTTP 503 Service Unavailable)"},
      {"odd status", R"({"status":299,"body":"{}"})", "Unexpected(missing field"},
      {"unknown status", R"({"status":599,"json":{}})", "Unexpected(HTTP 599 <unknown status code>)"},
      {"redirect not followed", R"({"status":302,"headers":{"Location":"/v1/other"}})", "Unexpected(HTTP 302 Found)"},
      {"connection dropped", R"({"close":true})", "Unexpected("},
      {"body over the cap", R"({"status":201,"oversize":5000})", "Unexpected(the answer is larger than 4096 bytes)"},
  };
  for (const auto& c : cases) {
    cloud().script(R"({"/v1/enroll":[)" + c.script + "]}");
    // A fresh client per case, with a 4096-byte cap so that the oversize case goes over it.
    auto cl = client("", 10s, 4096);
    auto r = run(cl.enroll("Code1", AGENT));
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
      EXPECT_EQ(r->client_secret, "S");
    } else {
      ASSERT_FALSE(r) << c.name;
      // Compared by prefix because some texts, such as the decode errors, continue past what the
      // case names.
      EXPECT_TRUE(r.error().debug().starts_with(c.failure)) << c.name << ": " << r.error().debug();
    }
  }
  EXPECT_TRUE(cloud().requests_to("/v1/other").empty());
  const auto sent = cloud().requests_to("/v1/enroll");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body,
            R"({"enrollment_code":"Code1","agent":{"hostname":"host-1","platform":1,"arch":1,"version":"0.5.3"}})");
  EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
  // The header names the release, as the record does, not this build.
  EXPECT_EQ(sent[0].headers.at("user-agent"), "pellmora-agent/0.5.3");
}

// With nothing listening the result is Unreachable with host:port. A certificate refusal is
// Unexpected, since a connection was made. Plain http to another host is Unexpected with a "not
// sent" text.
TEST_F(CloudClientTest, EnrollCannotReach) {
  struct Case {
    const char* name;
    std::string url;
    std::string failure;
  };
  // A port the test cloud reports as closed, so the connection is refused.
  const std::string refused = "127.0.0.1:" + std::to_string(TestCloud::closed_port());
  const std::vector<Case> cases = {
      {"nothing listens", "https://" + refused, "Unreachable(" + refused + ")"},
      // Reached, and refused for its certificate: not a connection problem.
      {"untrusted certificate", cloud().url("untrusted"),
       "Unexpected(the certificate of " + cloud().url("untrusted").substr(8) + " is not trusted)"},
      {"certificate for another host", cloud().url("wronghost"),
       "Unexpected(the certificate of " + cloud().url("wronghost").substr(8) + " is not trusted)"},
      {"plain http elsewhere", "http://cloud.invalid",
       "Unexpected(not sent: the cloud address must start with https://)"},
  };
  for (const auto& c : cases) {
    auto cl = client(c.url);
    auto r = run(cl.enroll("Code1", AGENT));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().debug(), c.failure) << c.name;
  }
  // No request got through to the handler of the untrusted or wrong-host listeners.
  for (const auto& r : cloud().requests()) EXPECT_EQ(r.listener, "https");
}

TEST_F(CloudClientTest, PlainHttpToThisMachineIsAllowed) {
  auto c = client(cloud().url("http"));
  auto r = run(c.enroll("Code1", AGENT));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(cloud().requests_to("/v1/enroll").back().listener, "http");
}

// Answers are delayed 3 s against a 1 s total timeout. Enroll reports Timeout, while the config
// call fails at its send step with a "timed out" line last in its chain; the token answer is not
// delayed.
TEST_F(CloudClientTest, ASlowAnswerTimesOut) {
  cloud().script(
      R"({"/v1/enroll":[{"status":201,"delay":3,"json":{}}],"/v1/config":[{"status":200,"delay":3,"json":{}}]})");
  auto c = client("", 1s);
  auto r = run(c.enroll("Code1", AGENT));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Timeout");
  auto config = run(c.get_config(IDENTITY));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().headline(), "GET /v1/config send");
  EXPECT_NE(config.error().chain().back().find("timed out"), std::string_view::npos) << config.error().render();
}

// With a 4096-byte cap, an oversized 2xx fails as a decode error, while an oversized 503 fails at
// the status step and its body is never reported.
TEST_F(CloudClientTest, AnOversizedAnswerFailsWhereItWasRead) {
  auto c = client("", 10s, 4096);
  ASSERT_TRUE(run(c.bearer_token(IDENTITY)));
  cloud().script(R"({"/v1/config":[{"status":200,"oversize":100000},{"status":503,"oversize":100000}],
                     "/v1/commands/c1/ack":[{"status":200,"oversize":100000}]})");
  auto big = run(c.get_config(IDENTITY));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().render(), "decode ConfigResponse: the answer is larger than 4096 bytes");
  auto refused = run(c.get_config(IDENTITY));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().headline(), "GET /v1/config status");
  EXPECT_EQ(refused.error().http_status(), 503);
  // An acknowledgement's answer body is never read: a 2xx is a success whatever follows.
  EXPECT_TRUE(run(
      c.ack_command(IDENTITY, "c1", model::AckRequest{model::AckStatus::Done, std::nullopt, "2026-01-01T00:00:00Z"})));
}

// Every answer within its byte bound is also held to a number of values,
// counted before a tree is built: a few hundred kilobytes of tiny values pass
// the byte bound and would build a tree of tens of megabytes. A key the
// record does not know is skipped, so the same answer with fewer values reads.
TEST_F(CloudClientTest, AnAnswerOfTinyValuesIsRefusedBeforeItIsBuilt) {
  // zeros(3) gives "[0,0,0]"; the padding key holds n values inside a body well under 1 MiB.
  const auto zeros = [](std::size_t n) {
    std::string out = "[0";
    for (std::size_t i = 1; i < n; ++i) out += ",0";
    return out + "]";
  };
  struct Case {
    std::string path;
    // The closing brace is left off so the padding key can be appended.
    std::string record;  // the answer, without its closing brace
    std::function<std::optional<pellmora::Error>(CloudClient&)> call;
  };
  // The error of a failed result, nothing on success, so every case can be checked the same way.
  const auto failure = [](const auto& result) -> std::optional<pellmora::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  const model::HeartbeatRequest beat{1, "2026-01-01T00:00:00Z", {"host-1", "0.5.3", 0}};
  const Case cases[] = {
      {"/oauth/token", R"({"access_token":"t","token_type":"Bearer","expires_in":3600)",
       [&](CloudClient& c) { return failure(run(c.bearer_token(IDENTITY))); }},
      {"/v1/config", R"({"config_version":1,"heartbeat_interval_s":5,"grace_s":0,"sampling":null,"devices":[])",
       [&](CloudClient& c) { return failure(run(c.get_config(IDENTITY))); }},
      {"/v1/heartbeat", R"({"server_time":"2026-01-01T00:00:00Z","commands_pending":false,"config_version":1)",
       [&](CloudClient& c) { return failure(run(c.heartbeat(IDENTITY, beat))); }},
      {"/v1/devices", R"({"mapping":{})", [&](CloudClient& c) { return failure(run(c.put_devices(IDENTITY, {}))); }},
      {"/v1/enroll",
       R"({"agent_id":"a","client_id":"c","client_secret":"s","token_url":"/oauth/token","config_version":1)",
       [&](CloudClient& c) -> std::optional<pellmora::Error> {
         auto enrolled = run(c.enroll("Code1", AGENT));
         if (enrolled) return std::nullopt;
         // The enrollment failure is turned into an Error so it renders like the other calls'
         // failures.
         return enrolled.error().to_error();
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    // With 1000 padding values the answer stays under the value bound and the unknown key is
    // skipped. With 65536 zeros plus the record's own values it goes over, so it is refused,
    // although 65536 zeros take only about 131 KB.
    for (const std::size_t padding : {std::size_t{1000}, MAX_ANSWER_VALUES}) {
      const std::string body = k.record + R"(,"padding":)" + zeros(padding) + "}";
      ASSERT_LT(body.size(), std::size_t{1} << 20) << "within the byte bound";
      cloud().script(R"({")" + k.path + R"(":[{"status":200,"json":)" + body + "}]}");
      auto c = client();
      const auto failed = k.call(c);
      if (padding < MAX_ANSWER_VALUES) {
        EXPECT_FALSE(failed) << failed->render();
        continue;
      }
      ASSERT_TRUE(failed) << "an answer of " << padding << " values was read";
      EXPECT_NE(failed->render().find("values; at most 65536 are read"), std::string::npos) << failed->render();
    }
  }
}

// A trailing slash is kept, so the path becomes "//v1/enroll", which the cloud records as a path
// it does not have.
TEST_F(CloudClientTest, ABaseUrlEndingInASlashIsNotNormalised) {
  auto c = client(cloud().url() + "/");
  (void)run(c.enroll("Code1", AGENT));
  EXPECT_EQ(cloud().requests().back().path, "//v1/enroll");
  // A path the cloud does not have, as a real cloud would say.
  EXPECT_EQ(cloud().take_breaches(), std::vector<std::string>{"POST //v1/enroll: no such path"});
}

// A non-URL still builds a client; the first request, the token mint, fails at its send step
// instead.
TEST_F(CloudClientTest, ABadUrlFailsEachCallAndNeverTheClient) {
  CloudClient c("not a url");
  auto r = run(c.get_config(IDENTITY));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().headline(), "POST /oauth/token send");
}

}  // namespace
}  // namespace pellmora_agent::client
