// The enrolment dialog's rules without a window: what is typed, the buttons
// and the console in; the prompt, the status line, the buttons' states and
// what a step yields out.
#include <pellmora_settings/dialog.hpp>

#include <gtest/gtest.h>

#include <string>

#include <pellmora_ipc/connect.hpp>

namespace pellmora_settings::dialog {
namespace {

namespace connect = pellmora_ipc::connect;

// A code the flow accepts; the "K7-Q2" case below is one it refuses.
const std::string CODE = "K7Q2ZP9M";

// A console whose link is Connected, the only link state in which the cases below expect Connect
// to be enabled for a valid pair.
state::Console live_console() {
  state::Console c;
  c.link = state::Connected{true, "0.5.3"};
  return c;
}

// One dialog's flow with its two cells, stepped like the window's loop does.
struct Typed {
  // The flow under test. Each step hands it the current cells, and it keeps the prompt, status and
  // button states that the checks read afterwards.
  EnrolFlow flow;
  // Both cells go into every Input, and the flow can empty them there: after a success that
  // carries a message, the outcome test finds them empty.
  std::string address;
  std::string code;
  // Once set it stays set across steps, as a used close button would. While the flow is waiting it
  // is held, not acted on.
  bool close_used = false;

  // Builds a fresh Input from the cells and the given presses on each call. Both presses default
  // to false, so a bare step(console) is a pass with no button pressed.
  EnrolFlow::Decision step(const state::Console& console, bool connect = false, bool cancel = false) {
    return flow.advance(EnrolFlow::Input{address, code, connect, cancel, close_used}, console);
  }
};

// Does what the agent's report of an answer does: the count goes up first and the record carries
// the new count as its sequence. With one earlier result the count is 1, so a Connect sent then
// records sent_seq 1, and only the next result, sequence 2, ends the wait.
void add_result(state::Console& c, bool success, std::optional<std::string> text) {
  c.enrol_count += 1;
  c.enrol_result = state::ResultRecord{std::move(text), c.enrol_count, success};
}

// Each case is one step with no press. Nothing typed gives no prompt. Half a pair or a malformed
// code gives INVALID_CODE. A valid pair names the host, and Connect turns on only while the link
// is Connected.
TEST(EnrolFlow, PromptAndConnectFollowWhatIsTypedAndTheLink) {
  const state::Console down = [] {
    state::Console c;
    c.link = state::Down{pellmora_ipc::client::DisconnectClass::NotRunning, "not running"};
    return c;
  }();
  // A default console stands for the time before the first connection: the prompt shows, but
  // Connect stays off.
  const state::Console connecting;
  struct Case {
    const char* name;
    std::string address;
    std::string code;
    // Held by reference, so each case points at one of the three consoles declared here without
    // copying it.
    const state::Console& console;
    std::string prompt;
    bool connect_enabled;
  };
  const state::Console live = live_console();
  // The bare host with surrounding white space, and the down and connecting cases, all expect this
  // prompt. Spaces are trimmed, and the prompt names only the host, while the port case keeps the
  // port and drops the path.
  const std::string to_cloud = "You will be connected to cloud.example.com. Continue?";
  const Case cases[] = {
      {"both empty", "", "", live, "", false},
      {"only white space", "  \t", " ", live, "", false},
      {"only the address", "https://cloud.example.com", "", live, INVALID_CODE, false},
      {"only the code", "", CODE, live, INVALID_CODE, false},
      {"a code that is no code", "https://cloud.example.com", "K7-Q2", live, INVALID_CODE, false},
      {"an address without a scheme", " cloud.example.com ", CODE, live, to_cloud, true},
      {"a port is part of the host", "http://10.0.0.7:8443/api", CODE, live,
       "You will be connected to 10.0.0.7:8443. Continue?", true},
      {"a valid pair while the agent is down", "cloud.example.com", CODE, down, to_cloud, false},
      {"a valid pair before the first connection", "cloud.example.com", CODE, connecting, to_cloud, false},
  };
  for (const Case& c : cases) {
    Typed t{{}, c.address, c.code};
    const auto d = t.step(c.console);
    // Typing alone never yields anything but Stay, and Cancel stays enabled whatever is typed.
    EXPECT_EQ(d.step, EnrolStep{Stay{}}) << c.name;
    EXPECT_EQ(t.flow.prompt, c.prompt) << c.name;
    EXPECT_EQ(t.flow.connect_enabled, c.connect_enabled) << c.name;
    EXPECT_TRUE(t.flow.cancel_enabled) << c.name;
    EXPECT_EQ(t.flow.status, "") << c.name;
  }
}

TEST(EnrolFlow, ConnectSendsOneStringAndWaitsForANewResult) {
  state::Console console = live_console();
  // This earlier result has sequence 1, and the flow must not take it for the answer to the new
  // Connect.
  add_result(console, false, "an earlier attempt failed");  // sequence 1, already shown
  Typed t{{}, "cloud.example.com", CODE};

  const auto sent = t.step(console, /*connect=*/true);
  ASSERT_TRUE(std::holds_alternative<Connect>(sent.step));
  const auto decoded = connect::decode(std::get<Connect>(sent.step).blob);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->url, "https://cloud.example.com");
  EXPECT_EQ(decoded->code, CODE);
  EXPECT_EQ(t.flow.status, "");
  // sent_seq is the result count seen when the string was sent, so only a higher sequence counts
  // as the answer.
  EXPECT_EQ(t.flow.sent_seq, 1U);

  // Until an answer comes: "Connecting…", both buttons off, presses and the
  // close button change nothing, and no second string is sent.
  t.close_used = true;
  // Three passes with both buttons pressed and the close used. While the wait lasts, none of them
  // is acted on.
  for (int pass = 0; pass < 3; ++pass) {
    const auto d = t.step(console, /*connect=*/true, /*cancel=*/true);
    EXPECT_EQ(d.step, EnrolStep{Stay{}});
    EXPECT_EQ(t.flow.status, CONNECTING);
    EXPECT_FALSE(t.flow.connect_enabled);
    EXPECT_FALSE(t.flow.cancel_enabled);
  }
  // The answer ends the wait; the close used meanwhile now takes effect,
  // and the outcome the dialog can no longer show goes with it.
  add_result(console, false, "The code was already used.");
  // The result with sequence 2 ends the wait. Because close_used is set, the flow closes and puts
  // the prefixed outcome into Close.
  EXPECT_EQ(t.step(console).step, EnrolStep{Close{"Connecting to the cloud: The code was already used."}});
}

// A close during the wait is held until the result comes. Close then carries "Connecting to the
// cloud: " plus the result's text, or "connected." or "could not connect." when no text came.
TEST(EnrolFlow, AnOutcomeAfterTheDialogWasClosedLeavesWithTheClose) {
  struct Case {
    const char* name;
    bool success;
    std::optional<std::string> text;
    std::optional<std::string> outcome;
  };
  const Case cases[] = {
      {"success without a message", true, std::nullopt, "Connecting to the cloud: connected."},
      {"success with a message", true, "Enrolled; the cloud is not reachable yet.",
       "Connecting to the cloud: Enrolled; the cloud is not reachable yet."},
      {"failure with its text", false, "The code has expired.", "Connecting to the cloud: The code has expired."},
      {"failure without a text", false, std::nullopt, "Connecting to the cloud: could not connect."},
  };
  for (const Case& c : cases) {
    state::Console console = live_console();
    Typed t{{}, "cloud.example.com", CODE};
    ASSERT_TRUE(std::holds_alternative<Connect>(t.step(console, true).step)) << c.name;
    t.close_used = true;
    // Closing while the wait lasts yields Stay, not Close.
    EXPECT_EQ(t.step(console).step, EnrolStep{Stay{}}) << c.name;
    add_result(console, c.success, c.text);
    EXPECT_EQ(t.step(console).step, EnrolStep{Close{c.outcome}}) << c.name;
  }
}

// With no close used: a bare success closes without an outcome. A success with a message stays
// open, shows the message and empties both fields. A failure stays open with its text, or
// COULD_NOT_CONNECT, and keeps the fields.
TEST(EnrolFlow, EachOutcomeAsTheDialogShowsIt) {
  struct Case {
    const char* name;
    bool success;
    std::optional<std::string> text;
    EnrolStep step;
    std::string status;
    bool fields_kept;
  };
  const Case cases[] = {
      {"success without a message closes", true, std::nullopt, Close{}, "", true},
      {"success with a message empties the fields", true, "Enrolled; the cloud is not reachable yet.", Stay{},
       "Enrolled; the cloud is not reachable yet.", false},
      {"failure shows its text", false, "The code has expired.", Stay{}, "The code has expired.", true},
      {"failure without a text", false, std::nullopt, Stay{}, COULD_NOT_CONNECT, true},
  };
  for (const Case& c : cases) {
    state::Console console = live_console();
    Typed t{{}, "cloud.example.com", CODE};
    ASSERT_TRUE(std::holds_alternative<Connect>(t.step(console, true).step)) << c.name;
    add_result(console, c.success, c.text);
    const auto d = t.step(console);
    EXPECT_EQ(d.step, c.step) << c.name;
    // A Close ends the dialog, so there is no status or field left to check.
    if (std::holds_alternative<Close>(c.step)) continue;
    EXPECT_FALSE(t.flow.waiting) << c.name;
    EXPECT_EQ(t.flow.status, c.status) << c.name;
    // fields_emptied reports the same emptying the cells show right after the step.
    EXPECT_EQ(d.fields_emptied, !c.fields_kept) << c.name;
    EXPECT_EQ(t.address.empty(), !c.fields_kept) << c.name;
    EXPECT_EQ(t.code.empty(), !c.fields_kept) << c.name;
    // Kept fields can be sent again at once; emptied ones cannot.
    EXPECT_EQ(t.flow.connect_enabled, c.fields_kept) << c.name;
    EXPECT_EQ(t.flow.prompt.empty(), !c.fields_kept) << c.name;
  }
}

// The link drops after Connect: the flow keeps waiting and Connect stays off, but Cancel comes
// back on, so the user is not held by an answer that may never arrive.
TEST(EnrolFlow, TheLinkDroppingWhileWaitingFreesCancelButTheWaitGoesOn) {
  state::Console console = live_console();
  Typed t{{}, "cloud.example.com", CODE};
  ASSERT_TRUE(std::holds_alternative<Connect>(t.step(console, true).step));
  console.link = state::Down{pellmora_ipc::client::DisconnectClass::ClosedByAgent, "interrupted"};
  auto d = t.step(console);
  EXPECT_EQ(d.step, EnrolStep{Stay{}});
  EXPECT_TRUE(t.flow.waiting);
  EXPECT_EQ(t.flow.status, CONNECTING);
  EXPECT_TRUE(t.flow.cancel_enabled);
  EXPECT_FALSE(t.flow.connect_enabled);
  // Cancel now closes at once, even though no result came.
  EXPECT_EQ(t.step(console, false, /*cancel=*/true).step, EnrolStep{Close{}});
}

TEST(EnrolFlow, CancelAndCloseFromIdle) {
  state::Console console = live_console();
  // The code is empty, so Connect cannot act.
  Typed t{{}, "cloud.example.com", ""};
  // A Connect press that cannot act leaves the Cancel press to be looked at.
  auto d = t.step(console, /*connect=*/true, /*cancel=*/true);
  // An unconsumed Connect leaves the Cancel press in the same step free to close.
  EXPECT_FALSE(d.connect_consumed);
  EXPECT_EQ(d.step, EnrolStep{Close{}});
  // Empty cells with the close used close at the first step.
  Typed closed{{}, "", ""};
  closed.close_used = true;
  EXPECT_EQ(closed.step(console).step, EnrolStep{Close{}});
}

TEST(Wipe, OverwritesTheWholeBufferAndEmpties) {
  std::string s(100, 'A');
  s = "K7Q2";  // the longer text's tail stays behind the end
  const char* bytes = s.data();
  // The whole capacity is checked, not just size(), so the left-over 'A' tail past the short text
  // must be cleared too.
  const std::size_t room = s.capacity();
  wipe(s);
  EXPECT_TRUE(s.empty());
  // The buffer must be the same one, for the loop below to read the very bytes wipe cleared.
  EXPECT_EQ(s.data(), bytes);
  for (std::size_t i = 0; i < room; ++i) ASSERT_EQ(bytes[i], '\0') << i;
}

}  // namespace
}  // namespace pellmora_settings::dialog
