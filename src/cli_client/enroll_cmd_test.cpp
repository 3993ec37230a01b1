/*
 * Tests the enroll command's three stages: prepare_blob, enroll_with and the socket handover from
 * oneshot_handover. The first two are table-driven and compare whole results, so any change to a
 * user-facing message must be mirrored in the expected strings here. enroll_with is driven through
 * EnrollRoutes filled with fakes: a scripted handover, a ScriptedExchange for the status read, and
 * a counting direct enrollment. The handover test alone uses a real socket, pointing PELLMORA_PIPE
 * at a FakeAgent that plays a scripted service, so the request_written flag is observed on actual
 * traffic.
 */
#include "enroll_cmd.hpp"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora_ipc/connect.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>

namespace pellmora_agent::cli_client::enroll_cmd {
namespace {

using namespace test;
using config::SourceKind;
namespace connect = pellmora_ipc::connect;
namespace st = pellmora_ipc::testing::steps;

const std::string CLOUD = "https://cloud.example.net:8443";
const std::string CODE = "Code4711";
// The blob prepare_blob must produce for CODE with CLOUD as its address, and the only blob the
// fake direct enrollment accepts.
const std::string BLOB = connect::encode(CLOUD, CODE);
// Kept in step with INVALID_CODE in enroll_cmd.cpp by hand; editing only one of them fails the
// cases that expect it.
const std::string INVALID = "Invalid or incomplete connection code. Copy it again from the portal.";
const std::string NEEDS_ADDRESS =
    "This is a code without an address. Add --url followed by the cloud's address (for example "
    "--url https://portal.example.com), or give the whole connection string the portal shows (it starts with \"UPS1\" "
    "and carries the address itself).";
const std::string USB_CAVEAT =
    "\"--source usb\" was not applied: the service enrolls with the source it is configured with. Set it with "
    "\"pellmora-agent config set --set-source\".";
// Enrolled with an agent_id, so enrolled_line names both the cloud and the agent;
// UNENROLLED_STATUS has neither and must fall back to the plain "Enrolled.".
const std::string ENROLLED_STATUS =
    R"({"t":"service_status","agent_version":"0.5.3","agent_id":"agent-9","enrolled":true,"cloud_url":"https://cloud.example.net:8443","cloud_reachable":true,"last_ship_ts":null,"buffer_depth":0,"source":"mock","source_unavailable":null,"tick_interval_s":30,"branding":{"product_name":null,"accent_color":null},"shutdown":null})";
const std::string UNENROLLED_STATUS =
    R"({"t":"service_status","agent_version":"0.5.3","agent_id":null,"enrolled":false,"cloud_url":"","cloud_reachable":false,"last_ship_ts":null,"buffer_depth":0,"source":"mock","source_unavailable":null,"tick_interval_s":30,"branding":{"product_name":null,"accent_color":null},"shutdown":null})";

// The string with its last (check) character replaced by another valid one.
std::string damaged(std::string blob) {
  // Always differs from the original: a trailing 'A' becomes 'B', anything else becomes 'A', so
  // the check character no longer matches.
  blob.back() = blob.back() == 'A' ? 'B' : 'A';
  return blob;
}

TEST(EnrollPrepare, CodesAddressesAndNotes) {
  struct Case {
    const char* name;
    std::string code;
    std::optional<std::string> url;
    std::string configured;
    std::optional<SourceKind> source;
    std::variant<Prepared, CliOutcome> expected;
  };
  // Cases worth knowing: a padded connection string is kept with its blanks because decode
  // accepted it; the note shows the host with its port (cloud.example.net:8443); a blank --url
  // still wins over the configured address, because prepare_blob chooses --url whenever it is set
  // and only blob_for_bare_code trims it; a damaged string fails even with --url, because the
  // PREFIX test comes before the bare-code route; plain http passes only for 127.0.0.1.
  const std::vector<Case> cases = {
      {"connection string", BLOB, std::nullopt, "", std::nullopt, Prepared{BLOB, {}, std::nullopt}},
      {"connection string with blanks is sent as typed", "  " + BLOB + " ", std::nullopt, "", std::nullopt,
       Prepared{"  " + BLOB + " ", {}, std::nullopt}},
      {"connection string with --url", BLOB, "https://other.example", "", std::nullopt,
       Prepared{BLOB,
                {"Note: --url is ignored; the connection string already carries cloud.example.net:8443."},
                std::nullopt}},
      {"bare code with --url", CODE, CLOUD, "https://configured.example", std::nullopt,
       Prepared{BLOB, {}, std::nullopt}},
      {"bare code with the configured address", CODE, std::nullopt, CLOUD, std::nullopt,
       Prepared{BLOB, {}, std::nullopt}},
      {"bare code, no address anywhere", CODE, std::nullopt, "", std::nullopt, CliOutcome::failed(NEEDS_ADDRESS)},
      {"bare code, blank --url beats the configured one", CODE, "   ", CLOUD, std::nullopt,
       CliOutcome::failed(NEEDS_ADDRESS)},
      {"bare code, address without a scheme", CODE, "cloud.example.net", "", std::nullopt,
       CliOutcome::failed("\"cloud.example.net\" is not a usable cloud address: it has to start with \"http://\" or "
                          "\"https://\" and carry a host name.")},
      {"bare code that no connection string can carry", "not-a-code!", CLOUD, "", std::nullopt,
       CliOutcome::failed(INVALID)},
      {"code too long for a connection string", std::string(65, 'A'), CLOUD, "", std::nullopt,
       CliOutcome::failed(INVALID)},
      {"--source usb", BLOB, std::nullopt, "", SourceKind::Usb, Prepared{BLOB, {}, USB_CAVEAT}},
      // A connection string damaged in copying (its check character changed),
      // with or without an address to fall back on: not a bare code.
      {"connection string with a wrong check character", damaged(BLOB), std::nullopt, "", std::nullopt,
       CliOutcome::failed(INVALID)},
      {"damaged connection string with --url", damaged(BLOB), CLOUD, "", std::nullopt, CliOutcome::failed(INVALID)},
      // A good code with an address the agent never sends to: the address is
      // what is refused, before anything is sent.
      {"bare code with a plain http --url", CODE, "http://example.com", "", std::nullopt,
       CliOutcome::failed("The cloud address must use https:// (\"http://example.com\" was refused: plain http:// is "
                          "accepted only for this "
                          "machine's own loopback address). Nothing was sent and the code is still unused.")},
      {"bare code with a plain http configured address", CODE, std::nullopt, "http://example.com", std::nullopt,
       CliOutcome::failed("The cloud address must use https:// (\"http://example.com\" was refused: plain http:// is "
                          "accepted only for this "
                          "machine's own loopback address). Nothing was sent and the code is still unused.")},
      {"connection string carrying plain http", connect::encode("http://192.0.2.1", CODE), std::nullopt, "",
       std::nullopt,
       CliOutcome::failed("The cloud address must use https:// (\"http://192.0.2.1\" was refused: plain http:// is "
                          "accepted only for this "
                          "machine's own loopback address). Nothing was sent and the code is still unused.")},
      {"plain http to this machine itself", CODE, "http://127.0.0.1:8080", "", std::nullopt,
       Prepared{connect::encode("http://127.0.0.1:8080", CODE), {}, std::nullopt}},
  };
  for (const auto& c : cases) {
    // Compares the whole variant, so the notes and the caveat are checked as well as the blob.
    EXPECT_EQ(prepare_blob(c.code, c.url, c.configured, c.source), c.expected) << c.name;
  }
}

TEST(EnrollPrepare, NoMessageShowsTheCode) {
  // Both calls fail, one with no address anywhere and one with an ftp address; neither failure
  // message may contain the code, which stays a secret until the cloud spends it.
  for (const std::optional<std::string>& url : {std::optional<std::string>(), std::optional<std::string>("ftp://x")}) {
    const auto got = prepare_blob("Secret99", url, "", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<CliOutcome>(got));
    EXPECT_EQ(std::get<CliOutcome>(got).message.find("Secret99"), std::string::npos);
  }
}

// A handover whose answer and fate are scripted.
HandoverExchange scripted_handover(Outcome outcome, bool written, std::vector<pellmora_ipc::message::Request>& sent) {
  // outcome and written are copied into the closure, while sent is captured by reference, so the
  // caller's vector must outlive every call; each call records the request it was handed.
  return [outcome, written, &sent](const pellmora_ipc::message::Request& req) -> asio::awaitable<Handover> {
    sent.push_back(req);
    co_return Handover{outcome, written};
  };
}

// What one enroll_with run left behind: its output and outcome, how often the direct route ran,
// and the tags of the status requests made afterwards.
struct Enrolling {
  Seen seen;
  int direct_calls = 0;
  std::string status_requests;
};

// Runs enroll_with once. handed and written script the handover, status_answers feed the status
// read, and direct_result is what the direct enrollment returns; held is what held_data_folder
// reports, nullopt meaning no service holds the folder.
Enrolling enroll_once(Outcome handed, bool written, std::vector<Outcome> status_answers,
                      pellmora::Result<std::optional<std::string>> direct_result,
                      std::optional<std::string> caveat = std::nullopt,
                      std::optional<std::filesystem::path> held = std::nullopt) {
  std::vector<pellmora_ipc::message::Request> sent;
  ScriptedExchange status(std::move(status_answers));
  std::ostringstream out;
  std::ostringstream err;
  Enrolling r;
  EnrollRoutes routes;
  routes.handover = scripted_handover(std::move(handed), written, sent);
  routes.exchange = status.fn();
  // Counts the calls and fails the test if the direct route is given anything other than the
  // prepared blob.
  routes.direct = [&r,
                   direct_result](std::string blob) -> asio::awaitable<pellmora::Result<std::optional<std::string>>> {
    ++r.direct_calls;
    EXPECT_EQ(blob, BLOB);
    co_return direct_result;
  };
  // Always set, so enroll_with always asks; only the returned value decides whether the direct
  // route is blocked.
  routes.held_data_folder = [held] { return held; };
  routes.say = [&out](std::string_view line) { out << line << '\n'; };
  routes.notes = &err;
  const Prepared prepared{BLOB, {}, std::move(caveat)};
  const CliOutcome outcome = run(enroll_with(routes, prepared));
  r.seen = seen(out.str(), outcome);
  // The notes stream is prepended, so DIRECT_SENTENCE comes before the note or failure text that
  // follows it, as a user reading standard error would see it.
  r.seen.err = err.str() + r.seen.err;
  r.status_requests = status.tags();
  // Every route, the direct one included, asks the service exactly once, and only with Enroll
  // carrying the prepared blob.
  EXPECT_EQ(sent.size(), 1u);
  if (!sent.empty()) {
    EXPECT_EQ(sent[0], pellmora_ipc::message::Request{pellmora_ipc::message::Request::Enroll{BLOB}});
  }
  return r;
}

// Success with no note, which enroll_with turns into CliOutcome::done().
pellmora::Result<std::optional<std::string>> direct_done() { return std::optional<std::string>(); }

TEST(EnrollWith, ThroughTheServiceOrDirectlyOnlyWhenTheRequestNeverWentOut) {
  const std::string direct = std::string(DIRECT_SENTENCE) + "\n";
  pellmora::Error rejected("the server rejected the code");
  // Contexts render outermost first, giving "enrollment failed: enroll: the server rejected the
  // code" in the direct-refusal case below.
  rejected.context("enroll").context("enrollment failed");
  struct Case {
    const char* name;
    Outcome handed;
    bool written;
    std::vector<Outcome> status;
    pellmora::Result<std::optional<std::string>> direct_result;
    std::optional<std::string> caveat;
    Seen expected;
    int direct_calls;
    std::string status_requests;
  };
  // Rules these rows pin down: the status is read only after ok or ok_with_warning; the --source
  // caveat is added to a service success but dropped on failures and on the direct route, which
  // returns before with_source_caveat runs; UntrustedOwner and protocol errors fail even with
  // written false, because only Transport errors can lead to direct enrollment; a Transport error
  // after the write never enrolls directly and reports no_answer_after_handover instead.
  const std::vector<Case> cases = {
      {"service enrolls and names the agent",
       answer(R"({"t":"ok"})"),
       true,
       {answer(ENROLLED_STATUS)},
       direct_done(),
       {},
       {"Enrolled with https://cloud.example.net:8443 (agent agent-9).\n", "", 0},
       0,
       "get_service_status"},
      {"status not readable afterwards",
       answer(R"({"t":"ok"})"),
       true,
       {failure(OneShotError::transport("gone"))},
       direct_done(),
       {},
       {"Enrolled.\n", "", 0},
       0,
       "get_service_status"},
      {"status says not enrolled",
       answer(R"({"t":"ok"})"),
       true,
       {answer(UNENROLLED_STATUS)},
       direct_done(),
       {},
       {"Enrolled.\n", "", 0},
       0,
       "get_service_status"},
      {"service warns, and --source was given",
       answer(R"({"t":"ok_with_warning","message":"Saved elsewhere."})"),
       true,
       {answer(ENROLLED_STATUS)},
       direct_done(),
       USB_CAVEAT,
       {"Enrolled with https://cloud.example.net:8443 (agent agent-9).\n", "Saved elsewhere. " + USB_CAVEAT + "\n", 0},
       0,
       "get_service_status"},
      {"--source given, plain success",
       answer(R"({"t":"ok"})"),
       true,
       {answer(ENROLLED_STATUS)},
       direct_done(),
       USB_CAVEAT,
       {"Enrolled with https://cloud.example.net:8443 (agent agent-9).\n", USB_CAVEAT + "\n", 0},
       0,
       "get_service_status"},
      {"answer of another kind",
       answer(UNENROLLED_STATUS),
       true,
       {},
       direct_done(),
       USB_CAVEAT,
       {"", "The agent gave an unexpected answer to Enroll: ServiceStatus\n", 1},
       0,
       ""},
      {"already attached",
       answer(R"({"t":"error","message":"This agent is already attached to c (agent a). Use the portal to move it."})"),
       true,
       {},
       direct_done(),
       USB_CAVEAT,
       {"", "This agent is already attached to c (agent a). Use the portal to move it.\n", 1},
       0,
       ""},
      {"code refused",
       answer(
           R"({"t":"error","message":"Invalid code, already used, or expired. Generate a new one from the portal."})"),
       true,
       {},
       direct_done(),
       {},
       {"", "Invalid code, already used, or expired. Generate a new one from the portal.\n", 1},
       0,
       ""},
      {"not privileged",
       answer(R"({"t":"denied","reason":1})"),
       true,
       {},
       direct_done(),
       {},
       {"", std::string(NEEDS_ADMINISTRATOR) + "\n", 2},
       0,
       ""},
      {"socket of somebody else",
       failure(OneShotError{OneShotError::Kind::UntrustedOwner, {}, {}}),
       false,
       {},
       direct_done(),
       {},
       {"", std::string(NOT_THE_SERVICE) + "\n", 3},
       0,
       ""},
      {"no welcome that can be read",
       failure(OneShotError::protocol("no greeting from the service")),
       false,
       {},
       direct_done(),
       {},
       {"", "no greeting from the service\n", 1},
       0,
       ""},
      {"no service: direct enrollment",
       failure(OneShotError::transport("connection refused")),
       false,
       {},
       direct_done(),
       USB_CAVEAT,
       {"", direct, 0},
       1,
       ""},
      {"no service: direct enrollment with a note",
       failure(OneShotError::transport("connection refused")),
       false,
       {},
       std::optional<std::string>("Saved, but config.json was not."),
       {},
       {"", direct + "Saved, but config.json was not.\n", 0},
       1,
       ""},
      {"no service: direct enrollment refused by the cloud",
       failure(OneShotError::transport("connection refused")),
       false,
       {},
       std::unexpected(rejected),
       {},
       {"", direct + "enrollment failed: enroll: the server rejected the code\n", 1},
       1,
       ""},
      {"request sent, then no answer in time",
       failure(OneShotError::transport("the agent did not answer within the expected time")),
       true,
       {},
       direct_done(),
       USB_CAVEAT,
       {"", no_answer_after_handover("the agent did not answer within the expected time") + "\n", 1},
       0,
       ""},
      {"request sent, then the connection broke",
       failure(OneShotError::transport("the service closed without answering")),
       true,
       {},
       direct_done(),
       {},
       {"", no_answer_after_handover("the service closed without answering") + "\n", 1},
       0,
       ""},
  };
  for (const auto& c : cases) {
    // No held folder is passed, so every row that reaches the direct route actually runs it.
    const Enrolling r = enroll_once(c.handed, c.written, c.status, c.direct_result, c.caveat);
    EXPECT_EQ(r.seen, c.expected) << c.name;
    EXPECT_EQ(r.direct_calls, c.direct_calls) << c.name;
    EXPECT_EQ(r.status_requests, c.status_requests) << c.name;
  }
}

// A service that holds its data folder is there, whatever became of its
// socket: nothing is enrolled beside it, and the code stays unused.
TEST(EnrollWith, NeverDirectlyBesideAServiceThatHoldsItsDataFolder) {
  // The rows here all have written set to false, so only held_data_folder decides between refusing
  // and enrolling directly.
  const std::filesystem::path data = "/var/lib/pellmora";
  const std::string refused = held_by_a_silent_service(data) + "\n";
  const std::string direct = std::string(DIRECT_SENTENCE) + "\n";
  struct Case {
    const char* name;
    Outcome handed;
    std::optional<std::filesystem::path> held;
    Seen expected;
    int direct_calls;
  };
  // A time-out and a refused connection are treated alike: with the folder held, both refuse and
  // the direct enrollment never runs; the time-out with the folder free does enroll directly.
  const Case cases[] = {
      {"no greeting in time, folder held",
       failure(OneShotError::transport("the agent did not answer within the expected time")),
       data,
       {"", refused, 1},
       0},
      {"connection refused, folder held",
       failure(OneShotError::transport("connection refused")),
       data,
       {"", refused, 1},
       0},
      {"no greeting in time, folder free",
       failure(OneShotError::transport("the agent did not answer within the expected time")),
       std::nullopt,
       {"", direct, 0},
       1},
  };
  for (const Case& c : cases) {
    const Enrolling r = enroll_once(c.handed, false, {}, direct_done(), USB_CAVEAT, c.held);
    EXPECT_EQ(r.seen, c.expected) << c.name;
    EXPECT_EQ(r.direct_calls, c.direct_calls) << c.name;
  }
  // Pins the full refusal text, including how display_path shows the folder.
  EXPECT_EQ(refused,
            "The pellmora-agent service holds the data folder /var/lib/pellmora but did not answer, so this enrollment "
            "was not done directly and the code is still unused: wait a minute, or restart the service, and try "
            "again.\n");
}

// The production handover on a real socket, against a scripted service.
Handover hand_over(const std::string& pipe, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // The environment variable is set only for this call; oneshot_handover opens the socket it names
  // once the returned exchange runs.
  pellmora::testing::ScopedEnv env("PELLMORA_PIPE", pipe.c_str());
  const pellmora_ipc::message::Request req{pellmora_ipc::message::Request::Enroll{BLOB}};
  // Uses the production handover, so the greeting, the written flag and the time limit are all the
  // real code.
  const HandoverExchange handover = oneshot_handover(limit);
  return run(handover(req));
}

TEST(EnrollHandover, TellsWhetherTheRequestReachedTheService) {
  using Steps = std::vector<pellmora_ipc::testing::Step>;
  // The tail is run after the greeting steps, so each script only needs to describe what the
  // service does once it has greeted.
  const auto with_greeting = [](Steps tail) {
    Steps all = st::greet(1, true);
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    const char* name;
    Steps script;
    bool written;
    std::string failure;  // empty: answered
  };
  // The written flag turns true only after a valid welcome: a service that closes or stays silent
  // before greeting leaves it false, which is what lets the command enroll directly. One that has
  // greeted leaves it true even if it then closes or stays silent, so the code is not spent twice.
  const std::vector<Case> cases = {
      {"answered", with_greeting({st::answer(R"({"t":"ok"})")}), true, ""},
      {"closes before its welcome", {st::read_line(), st::close()}, false, "the service closed the channel"},
      {"never greets", {st::read_line(), st::hold()}, false, "the agent did not answer within the expected time"},
      {"reads the request and closes", with_greeting({st::read_line(), st::close()}), true,
       "the service closed without answering"},
      {"reads the request and never answers", with_greeting({st::read_line(), st::hold()}), true,
       "the agent did not answer within the expected time"},
  };
  for (const auto& c : cases) {
    pellmora_ipc::testing::FakeAgent agent({c.script});
    // A 300 ms limit keeps the two hold cases short; the time-out surfaces as a Transport error
    // with the fixed time-out text.
    const Handover got = hand_over(agent.path(), std::chrono::milliseconds(300));
    EXPECT_EQ(got.request_written, c.written) << c.name;
    if (c.failure.empty()) {
      EXPECT_TRUE(got.outcome.has_value()) << c.name;
    } else {
      ASSERT_FALSE(got.outcome.has_value()) << c.name;
      EXPECT_EQ(got.outcome.error(), OneShotError::transport(c.failure)) << c.name;
    }
    if (c.written) {
      // Checks that the request really reached the socket: the second line the fake received,
      // after the hello, must be the enroll request.
      ASSERT_TRUE(agent.wait_for_lines(0, 2)) << c.name;
      EXPECT_NE(agent.received(0).at(1).find("\"t\":\"enroll\""), std::string::npos) << c.name;
    }
  }

  // With nothing at the path, opening fails before any write, so the failure must be Transport
  // with written false, the combination ask_the_service maps to EnrollDirectly.
  const Handover nobody = hand_over("/nonexistent/pellmora.sock");
  EXPECT_FALSE(nobody.request_written);
  ASSERT_FALSE(nobody.outcome.has_value());
  EXPECT_EQ(nobody.outcome.error().kind, OneShotError::Kind::Transport);
}

}  // namespace
}  // namespace pellmora_agent::cli_client::enroll_cmd
