// The shell with a recording icon and the kit's real countdown window.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <pellmora_chrome/testing/ink.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>
#include "shell.hpp"

namespace pellmora_tray::app {
namespace {

using pellmora_chrome::countdown::Answer;
using pellmora_chrome::testing::fonts;
using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::client::ClientRequest;
using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::payload::Health;
using pellmora_ipc::shutdown::ShutdownCause;
using pellmora_ipc::shutdown::ShutdownNotice;
using pellmora_ipc::shutdown::ShutdownPhase;

// Every value the shell sends the icon, in call order, so a test can count calls as well as read
// the last value.
struct Calls {
  std::vector<Health> health;
  std::vector<std::string> brand;
  std::vector<std::string> tooltip;
};

// Records health, brand and tooltip; balloons are dropped and poll never returns a tray command.
class RecordingIcon final : public tray::Icon {
 public:
  // The fixture holds the same Calls and keeps reading them after the icon has moved into the
  // shell.
  explicit RecordingIcon(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  void set_health(Health h) override { calls_->health.push_back(h); }
  void set_brand(std::string_view name) override { calls_->brand.emplace_back(name); }
  void set_tooltip(std::string_view text) override { calls_->tooltip.emplace_back(text); }
  void balloon(std::string_view, std::string_view, bool) override {}
  std::vector<tray::TrayCommand> poll() override { return {}; }

 private:
  std::shared_ptr<Calls> calls_;
};

// Fixed clock passed to sync; reading times and deadlines are set relative to it.
constexpr std::int64_t NOW = 1'800'000'000;

// A TimeCap notice for the mock UPS; with the default Counting phase, can_defer alone decides
// whether Postpone is offered.
ShutdownNotice notice(std::uint64_t episode, std::int64_t deadline, bool can_defer,
                      ShutdownPhase phase = ShutdownPhase::Counting) {
  return ShutdownNotice{episode, phase, ShutdownCause::TimeCap, "mock-onbattery", deadline, can_defer};
}

// A device whose reading carries the given flags and a default timestamp; in these tests 0x1 gives
// Online and 0x2 OnBattery.
DeviceView device(std::uint32_t flags) {
  DeviceView d;
  d.device_uid = "mock-onbattery";
  d.model = "Mock OnBattery UPS";
  DeviceState s;
  s.status_flags = flags;
  d.state = s;
  return d;
}

// A shell with a recording icon and the test fonts, plus the Resident it syncs from; tests change
// the Resident with tell and let the shell catch up with pass.
struct Fixture {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  Shell shell{"UPS", std::make_unique<RecordingIcon>(calls), fonts()};
  state::Resident resident;

  std::vector<ClientRequest> pass() { return shell.sync(resident, NOW); }
  void tell(ClientEvent event) { resident.apply(std::move(event)); }
  void tell_notice(std::optional<ShutdownNotice> n) { tell({ClientEvent::ShutdownNotice{std::move(n)}}); }
  // The answer slot of the open window, or null with none open. Writing to it acts as a button
  // press for the next pass, and comparing pointers tells whether the same window stayed open.
  std::shared_ptr<std::optional<Answer>> cell() { return shell.countdown() ? shell.countdown()->answer : nullptr; }
};

// Gives the episode and defer flag only when the list holds exactly one AnswerShutdown, so any
// other request list fails the comparison.
std::optional<std::pair<std::uint64_t, bool>> answer_of(const std::vector<ClientRequest>& requests) {
  if (requests.size() != 1) return std::nullopt;
  const auto* a = std::get_if<ClientRequest::AnswerShutdown>(&requests[0].kind);
  if (a == nullptr) return std::nullopt;
  return std::pair{a->episode, a->defer};
}

// The icon is called only when a value differs from the last one sent: the repeated pass with the
// same Online reading and the second pass after the brand arrives add nothing.
TEST(Shell, IconFollowsHealthAndBrandWithOneCallPerChange) {
  Fixture f;
  // Before any Connected event the health is Unreachable, so the first pass sends that.
  f.pass();
  EXPECT_EQ(f.calls->health, std::vector<Health>{Health::Unreachable}) << "no connected event yet";
  f.tell({ClientEvent::Connected{}});
  f.tell({ClientEvent::Snapshot{{device(0x1)}}});
  f.pass();
  f.pass();
  f.tell({ClientEvent::Snapshot{{device(0x2)}}});
  f.pass();
  f.tell({ClientEvent::Snapshot{{device(0x1)}}});
  f.pass();
  EXPECT_EQ(f.calls->health,
            (std::vector<Health>{Health::Unreachable, Health::Online, Health::OnBattery, Health::Online}));

  // No brand is sent while the service status names no product.
  EXPECT_TRUE(f.calls->brand.empty());
  pellmora_ipc::payload::ServiceStatus status;
  status.branding.raw_product_name = "Acme Power";
  f.tell({ClientEvent::ServiceStatus{status}});
  f.pass();
  f.pass();
  EXPECT_EQ(f.calls->brand, std::vector<std::string>{"Acme Power"});
}

// A reading older than three sampling intervals (the UPS stopped answering,
// the agent keeps its last reading) is shown as old: the icon takes the
// not-answering look and the tooltip names the reading's age.
TEST(Shell, AnOldReadingShowsAsNotAnsweringWithItsAge) {
  Fixture f;
  pellmora_ipc::payload::ServiceStatus status;
  // With a 30 s interval a reading becomes old after 90 s.
  status.tick_interval_s = 30;
  f.tell({ClientEvent::Connected{}});
  f.tell({ClientEvent::ServiceStatus{status}});
  DeviceView ups = device(0x1);
  ups.state->ts = NOW - 90;  // three intervals: still current
  f.tell({ClientEvent::Snapshot{{ups}}});
  f.pass();
  EXPECT_EQ(f.calls->health.back(), Health::Online);
  EXPECT_EQ(f.calls->tooltip.back(), "UPS");

  // One second later the reading is 91 s old, past three intervals, and the tooltip shows 91 s as
  // 1 min.
  f.shell.sync(f.resident, NOW + 1);
  EXPECT_EQ(f.calls->health.back(), Health::Unreachable);
  EXPECT_EQ(f.calls->tooltip.back(), "UPS \u2014 last reading 1 min ago");
  // 3690 s old is shown in hours.
  f.shell.sync(f.resident, NOW + 3600);
  EXPECT_EQ(f.calls->tooltip.back(), "UPS \u2014 last reading 1 h ago");

  // A new reading makes it current again.
  ups.state->ts = NOW + 3600;
  f.tell({ClientEvent::Snapshot{{ups}}});
  f.shell.sync(f.resident, NOW + 3600);
  EXPECT_EQ(f.calls->health.back(), Health::Online);
  EXPECT_EQ(f.calls->tooltip.back(), "UPS");
}

// While the agent does not answer (not yet, or no longer), the tooltip says
// so rather than only the product's name.
TEST(Shell, TheTooltipSaysWhenTheServiceIsNotAnswering) {
  // Before any Connected event the tooltip names both the product and the service that is not
  // answering.
  Fixture f;
  f.pass();
  ASSERT_FALSE(f.calls->tooltip.empty()) << "no connected event yet";
  EXPECT_EQ(f.calls->tooltip.back(), "UPS \u2014 the UPS service is not answering");
  f.tell({ClientEvent::Connected{}});
  f.tell({ClientEvent::Snapshot{{device(0x1)}}});
  f.pass();
  EXPECT_EQ(f.calls->tooltip.back(), "UPS");
  f.tell({ClientEvent::Disconnected{pellmora_ipc::client::DisconnectClass::NotRunning,
                                    "connect: No such file or directory"}});
  f.pass();
  EXPECT_EQ(f.calls->tooltip.back(), "UPS \u2014 the UPS service is not answering");
}

// Follows episode 7 through its windows: opened, kept across a repeated notice and a lost
// connection, each answer sent once, a Postpone the notice no longer allows refused locally, and
// the window reopened after a failed answer.
TEST(Shell, CountdownWindowFollowsTheNoticeAndSendsTheAnswers) {
  Fixture f;
  f.tell({ClientEvent::Connected{}});
  f.tell({ClientEvent::Snapshot{{device(0x2)}}});
  // A Connected state plus a notice that allows Postpone opens the window on the first pass
  // without sending anything.
  f.tell_notice(notice(7, NOW + 300, true));
  EXPECT_TRUE(f.pass().empty());
  ASSERT_NE(f.shell.countdown(), nullptr);
  EXPECT_TRUE(f.shell.countdown()->chrome.window->shown());
  const auto first = f.cell();

  f.tell_notice(notice(7, NOW + 300, true));  // the periodic poll
  f.pass();
  EXPECT_EQ(f.cell(), first) << "an unchanged notice keeps its window";

  // The window stays and shows its offline note; the Connected told afterwards leaves the same
  // window open for the answer.
  f.tell({ClientEvent::Disconnected{pellmora_ipc::client::DisconnectClass::NotRunning, "gone"}});
  f.pass();
  ASSERT_EQ(f.cell(), first) << "a lost agent leaves the countdown on screen";
  EXPECT_TRUE(f.shell.countdown()->offline_note->visible());
  f.tell({ClientEvent::Connected{}});

  *first = Answer::Postpone;
  // Postpone sends episode 7 with defer true, closes the window and leaves the Resident holding no
  // notice.
  EXPECT_EQ(answer_of(f.pass()), (std::pair<std::uint64_t, bool>{7, true}));
  EXPECT_EQ(f.shell.countdown(), nullptr);
  EXPECT_FALSE(f.resident.dialog.showing);

  // The agent reports the postponed episode: a new deadline, a new window.
  f.tell_notice(notice(7, NOW + 600, false, ShutdownPhase::Deferred));
  f.pass();
  ASSERT_NE(f.shell.countdown(), nullptr);
  const auto second = f.cell();
  EXPECT_NE(second, first);

  // Postpone that the notice no longer allows: nothing is sent, the window comes back.
  *second = Answer::Postpone;
  EXPECT_TRUE(f.pass().empty());
  ASSERT_NE(f.shell.countdown(), nullptr);
  EXPECT_NE(f.cell(), second);

  *f.cell() = Answer::Ignore;
  // Ignore sends the same episode with defer false.
  EXPECT_EQ(answer_of(f.pass()), (std::pair<std::uint64_t, bool>{7, false}));
  EXPECT_EQ(f.shell.countdown(), nullptr);

  // The answer never arrived: the countdown comes back.
  f.tell({ClientEvent::RequestFailed{pellmora_ipc::client::RequestKind::ShutdownAnswer, std::nullopt,
                                     "answering the automatic shutdown: the connection was interrupted"}});
  f.pass();
  ASSERT_NE(f.shell.countdown(), nullptr);

  // An answer chosen after the notice ended sends nothing.
  *f.cell() = Answer::Ignore;
  // The notice ends before the pass reads the Ignore, so no request is made and the window closes.
  f.tell_notice(std::nullopt);
  EXPECT_TRUE(f.pass().empty());
  EXPECT_EQ(f.shell.countdown(), nullptr);
}

// An account the agent does not let answer (no login session, no
// privilege): the window comes back saying so in the agent's sentence, with
// both buttons disabled, since answering again cannot help; a refusal a new
// try may overcome leaves the buttons as they were.
TEST(Shell, ARefusedAnswerShowsTheAgentsSentenceInTheCountdownWindow) {
  using pellmora_ipc::client::RequestKind;
  // Each case gives the failure's text, its deny reason and whether the buttons stay usable; only
  // the NotPrivileged refusal makes the failure final.
  struct Case {
    const char* name;
    std::optional<pellmora_ipc::message::DenyReason> denied;
    std::string text;
    bool answerable;
  };
  for (const Case& c : {Case{"refused for want of privilege", pellmora_ipc::message::DenyReason::NotPrivileged,
                             "answering the automatic shutdown: not enough privileges", false},
                        Case{"refused by the supervisor", std::nullopt, "no countdown to postpone is running", true}}) {
    Fixture f;
    f.tell({ClientEvent::Connected{}});
    f.tell({ClientEvent::Snapshot{{device(0x2)}}});
    f.tell_notice(notice(7, NOW + 300, true));
    f.pass();
    ASSERT_NE(f.shell.countdown(), nullptr) << c.name;
    // Height before any note, to show that the note makes the window taller.
    const int normal = f.shell.countdown()->chrome.window->h();
    *f.cell() = Answer::Postpone;
    EXPECT_EQ(answer_of(f.pass()), (std::pair<std::uint64_t, bool>{7, true})) << c.name;
    // The answer was sent and its notice forgotten, so this failure makes the Resident hold
    // episode 7 again with the failure attached.
    f.tell({ClientEvent::RequestFailed{RequestKind::ShutdownAnswer, std::nullopt, c.text, 0, c.denied}});
    f.pass();
    f.pass();
    const auto* w = f.shell.countdown();
    ASSERT_NE(w, nullptr) << c.name << ": the countdown comes back";
    EXPECT_EQ(std::string(w->offline_note->label()), pellmora_chrome::countdown::refusal_note(c.text)) << c.name;
    EXPECT_NE(std::string(w->offline_note->label()).find(c.text), std::string::npos) << c.name;
    // The note sits below the buttons, and the window must be tall enough to show all of it.
    EXPECT_GT(w->chrome.window->h(), normal) << c.name << ": the window grows to show it";
    EXPECT_GE(w->chrome.window->h(), w->offline_note->y() + w->offline_note->h()) << c.name;
    EXPECT_EQ(w->postpone.state->enabled, c.answerable) << c.name;
    EXPECT_EQ(w->ignore.state->enabled, c.answerable) << c.name;
    // The window must be on screen before its pixels are captured.
    ASSERT_TRUE(pellmora_chrome::testing::wait_viewable(*w->chrome.window)) << c.name;
    if (!c.answerable) pellmora_chrome::testing::document(*w->chrome.window, "countdown_answer_refused");
  }
}

// What the window says of a failed answer once the state has moved on. A
// refusal belongs to its own countdown of its own agent run: after a restart
// the agent numbers its episodes from 1 again, and a new countdown must not
// open with the old refusal. A reply that never came is said as such, not as
// a refusal, and an answer the agent later accepts clears the note.
TEST(Shell, TheCountdownWindowSaysWhatBecameOfTheLastAnswer) {
  using pellmora_chrome::countdown::refusal_note;
  using pellmora_chrome::countdown::unanswered_note;
  using pellmora_ipc::client::DisconnectClass;
  using pellmora_ipc::client::RequestKind;
  // A failed ShutdownAnswer; unanswered chooses between the refusal note and the note for a reply
  // that never came.
  const auto failed = [](std::string text, bool unanswered) {
    return ClientEvent{
        ClientEvent::RequestFailed{RequestKind::ShutdownAnswer, std::nullopt, std::move(text), 0, {}, unanswered}};
  };
  const std::string SUPERVISOR = "no countdown to postpone is running";
  const std::string INTERRUPTED = "answering the automatic shutdown: the connection was interrupted";
  const std::string TIMED_OUT = "answering the automatic shutdown: no answer within the timeout";
  const ClientEvent restart_gone{
      ClientEvent::Disconnected{DisconnectClass::ClosedByAgent, "the connection was closed"}};
  const ClientEvent restart_back{ClientEvent::Connected{}};
  const std::optional<ClientEvent> POSTPONE;  // the user presses Postpone again

  // Each case fails a Postpone of episode 7, checks the note shown then, replays its then steps,
  // ends with the last notice and checks note, buttons and height.
  struct Case {
    std::string name;
    std::vector<ClientEvent> meanwhile;  // what the agent reports before the answer's reply
    ClientEvent failure;
    std::string shown;  // the note right after the failure
    std::vector<std::optional<ClientEvent>> then;
    ShutdownNotice last;  // the notice the agent reports at the end
    std::string note;     // what the window then says under its buttons
    const char* screenshot;
  };
  // In both restart cases the Connected drops the failure, so the final note is empty. A timed-out
  // reply keeps its note while the last notice still allows Postpone, and the Deferred notice that
  // can no longer be postponed clears an unanswered Postpone. A refusal stays with its countdown
  // even when a notice came before it.
  const std::vector<Case> cases = {
      {"refused, then the agent restarts and counts an episode 7 of its own",
       {},
       failed(SUPERVISOR, false),
       refusal_note(SUPERVISOR),
       {restart_gone, restart_back},
       notice(7, NOW + 500, true),
       "",
       "countdown_after_agent_restart"},
      {"no reply in time",
       {},
       failed(TIMED_OUT, true),
       unanswered_note(TIMED_OUT),
       {},
       notice(7, NOW + 300, true),
       unanswered_note(TIMED_OUT),
       "countdown_answer_unanswered"},
      {"the connection broke, and the agent counts on",
       {},
       failed(INTERRUPTED, true),
       unanswered_note(INTERRUPTED),
       {restart_gone, restart_back},
       notice(7, NOW + 300, true),
       "",
       nullptr},
      {"refused, then a later Postpone is accepted",
       {},
       failed(SUPERVISOR, false),
       refusal_note(SUPERVISOR),
       {POSTPONE},
       notice(7, NOW + 600, false, ShutdownPhase::Deferred),
       "",
       nullptr},
      {"no reply in time, then the stalled agent carries out the Postpone",
       {},
       failed(TIMED_OUT, true),
       unanswered_note(TIMED_OUT),
       {},
       notice(7, NOW + 600, false, ShutdownPhase::Deferred),
       "",
       "countdown_late_postponement_carried_out"},
      {"the countdown is announced again, then the agent refuses the Postpone",
       {ClientEvent{ClientEvent::Push{pellmora_ipc::payload::Push{notice(7, NOW + 300, true)}}}},
       failed(SUPERVISOR, false),
       refusal_note(SUPERVISOR),
       {},
       notice(7, NOW + 300, true),
       refusal_note(SUPERVISOR),
       "countdown_refusal_after_notice"},
  };
  // The face used to find the note's text among the window's pixels.
  const auto regular = fonts().regular;
  for (const Case& c : cases) {
    Fixture f;
    f.tell({ClientEvent::Connected{}});
    f.tell({ClientEvent::Snapshot{{device(0x2)}}});
    f.tell_notice(notice(7, NOW + 300, true));
    // The first pass opens the window for episode 7, and its height is the baseline for a window
    // without a note.
    f.pass();
    ASSERT_NE(f.shell.countdown(), nullptr) << c.name;
    const int normal = f.shell.countdown()->chrome.window->h();
    *f.cell() = Answer::Postpone;
    ASSERT_EQ(answer_of(f.pass()), (std::pair<std::uint64_t, bool>{7, true})) << c.name;
    // Events that arrive after the answer but before its failure, as in the last case, where the
    // same notice is pushed again.
    for (const auto& event : c.meanwhile) {
      f.tell(event);
      f.pass();
    }
    // The failure brings episode 7 back with c.shown as its note; both the label and the drawn
    // lines are checked, the empty result meaning no line went unread.
    f.tell(c.failure);
    f.pass();
    const auto* w = f.shell.countdown();
    ASSERT_NE(w, nullptr) << c.name << ": the countdown comes back";
    ASSERT_TRUE(pellmora_chrome::testing::wait_viewable(*w->chrome.window)) << c.name;
    const Fl_Box& note = *w->offline_note;
    EXPECT_EQ(std::string(note.label()), c.shown) << c.name;
    EXPECT_EQ(
        pellmora_chrome::testing::unread_lines(*w->chrome.window, {note.x(), note.y(), note.w(), note.h()}, note.y(),
                                               c.shown, regular, 12, true, pellmora_chrome::paint::WINDOW_BG),
        "")
        << c.name << ": the note is drawn";

    // A present step is told to the Resident; a missing one presses Postpone again, which must
    // send episode 7 once more.
    for (const auto& step : c.then) {
      if (step) {
        f.tell(*step);
      } else {
        *f.cell() = Answer::Postpone;
        ASSERT_EQ(answer_of(f.pass()), (std::pair<std::uint64_t, bool>{7, true})) << c.name;
      }
      f.pass();
    }
    // The agent's final notice; Postpone is enabled exactly when it allows deferring, and Ignore
    // always is.
    f.tell_notice(c.last);
    f.pass();
    w = f.shell.countdown();
    ASSERT_NE(w, nullptr) << c.name;
    const Fl_Window& window = *w->chrome.window;
    ASSERT_TRUE(pellmora_chrome::testing::wait_viewable(window)) << c.name;
    EXPECT_EQ(std::string(w->offline_note->label()), c.note) << c.name;
    EXPECT_EQ(w->postpone.state->enabled, c.last.can_defer) << c.name;
    EXPECT_TRUE(w->ignore.state->enabled) << c.name;
    // With no note the window returns to its baseline height and the strip below the buttons shows
    // only the background colour.
    if (c.note.empty()) {
      EXPECT_EQ(window.h(), normal) << c.name;
      // Nothing is drawn between the buttons and the window's one-pixel frame.
      const int top = w->postpone.widget->y() + w->postpone.widget->h();
      // From under the Postpone button to just above the frame, across the column; ink_columns
      // gives none when no pixel differs from the background.
      const auto below = pellmora_chrome::testing::picture(window, pellmora_chrome::countdown::COLUMN_X, top,
                                                           pellmora_chrome::countdown::COLUMN_W, window.h() - top - 1);
      EXPECT_EQ(pellmora_chrome::testing::ink_columns(
                    below, 0, below.h, pellmora_chrome::testing::pixel_of(pellmora_chrome::paint::WINDOW_BG)),
                std::nullopt)
          << c.name << ": " << pellmora_chrome::testing::keep(below, "countdown_below_buttons");
    } else {
      // With a note, its text must be drawn in the window as it is now.
      const Fl_Box& now = *w->offline_note;
      EXPECT_EQ(pellmora_chrome::testing::unread_lines(window, {now.x(), now.y(), now.w(), now.h()}, now.y(), c.note,
                                                       regular, 12, true, pellmora_chrome::paint::WINDOW_BG),
                "")
          << c.name;
    }
    // Screenshots are kept only for cases that name one.
    if (c.screenshot != nullptr) pellmora_chrome::testing::document(window, c.screenshot);
  }
}

// The null notice and its repeat both reach the Resident before one pass; the notice equals the
// Built key the window was made for, so the same window stays.
TEST(Shell, NoticeClearedAndAnnouncedAgainInOnePassKeepsTheWindow) {
  Fixture f;
  f.tell({ClientEvent::Connected{}});
  f.tell_notice(notice(3, NOW + 100, true));
  f.pass();
  const auto first = f.cell();
  ASSERT_TRUE(first);
  f.tell_notice(std::nullopt);
  f.tell_notice(notice(3, NOW + 100, true));
  // Both notices passed through the dialog, leaving changed set for the next pass to take.
  EXPECT_TRUE(f.resident.dialog.changed);
  f.pass();
  EXPECT_EQ(f.cell(), first);
  EXPECT_FALSE(f.resident.dialog.changed) << "raised, and the flag taken";
}

}  // namespace
}  // namespace pellmora_tray::app
