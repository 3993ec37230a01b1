/*
 * Exercises the settings Form through a small Window harness that feeds scripted client events
 * into a state::Console. Each pass then runs note_connection, reconcile and adopt in that order,
 * and reports whether a configuration read was queued and whether the draft was rebuilt. The cases
 * cover when the configuration is read and when a new view replaces the draft. They also cover how
 * save and test outcomes are matched to their requests by sequence number, the notes left by
 * refused or unanswered saves, how removing a row moves test state, and which parts of the editor
 * draft_key follows.
 */
#include <pellmora_settings/form.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellmora_settings::form {
namespace {

using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::client::ClientRequest;
using pellmora_ipc::client::RequestKind;
using pellmora_ipc::config::ConfigView;
using pellmora_ipc::config::ProbeOutcome;
using pellmora_ipc::config::SnmpProbeResult;
using pellmora_ipc::config::SnmpTargetView;
using pellmora_ipc::config::SourceChoice;
using E = ClientEvent;

// Must match the text Form compares a refusal with: only this exact wording marks the edits as
// stale and later turns the note into the reload note.
constexpr std::string_view STALE = "The configuration has changed since you opened it. Reload it and try again.";

// Each host becomes a target on port 161 whose community is reported as stored; the fingerprint is
// what adopt compares, and the countdown is the field the save tests edit.
ConfigView view_with(std::string based_on, std::uint32_t countdown_s, std::vector<std::string> hosts = {}) {
  ConfigView v;
  v.based_on = std::move(based_on);
  v.source = SourceChoice::Snmp;
  for (auto& h : hosts) {
    SnmpTargetView t;
    t.host = std::move(h);
    t.port = 161;
    t.community_set = true;
    v.snmp_targets.push_back(std::move(t));
  }
  // The device uid "mock-online" here is the one that appears later in draft_key's expected text.
  v.shutdown = {true, "mock-online", 5, countdown_s};
  return v;
}

E connected(bool privileged = true) { return {E::Connected{privileged, "0.5.3"}}; }
E disconnected() {
  return {E::Disconnected{pellmora_ipc::client::DisconnectClass::ClosedByAgent, "the connection was closed"}};
}
E view_answer(ConfigView v) { return {E::ConfigView{std::move(v)}}; }
// Leaves the unanswered flag unset, so the failure counts as a refusal the agent gave.
E failed(RequestKind kind, std::string text) { return {E::RequestFailed{kind, std::nullopt, std::move(text), 0}}; }
// A failed read with the unanswered flag set; it brings no view, so it can tell nothing about an
// earlier save.
E unanswered_read() {
  return {E::RequestFailed{RequestKind::ConfigView, std::nullopt,
                           "reading the configuration: no answer within the timeout", 0, std::nullopt, true}};
}
// A warning, when given, becomes the save note in place of the plain saved note.
E saved(std::optional<std::string> warning = std::nullopt) { return {E::ConfigSaved{std::move(warning)}}; }
E probed(std::string host) {
  SnmpProbeResult r;
  r.outcome = ProbeOutcome::Reachable;
  return {E::SnmpProbe{std::move(host), 161, r}};
}

// The console fed with scripted session events, and the form driven the way
// the main window drives it on every pass of the GUI loop.
struct Window {
  state::Console console;
  Form form;
  // Stands for the Configuration tab being shown; reconcile queues a read only while it is true.
  bool tab_shown = true;

  bool connected() const { return std::holds_alternative<state::Connected>(console.link); }
  bool privileged() const {
    const auto* live = std::get_if<state::Connected>(&console.link);
    return live && live->privileged;
  }

  struct Pass {
    int reads = 0;  // configuration reads queued
    bool rebuild = false;
  };
  // note_connection runs first so a disconnect in these events clears the read flag and any test
  // in flight before reconcile. adopt runs last so a draft dropped by a successful save is made
  // anew from the held view in the same pass.
  Pass pass(std::vector<E> events = {}) {
    // Every event is applied at the same fixed clock value.
    for (auto& e : events) console.apply_at(std::move(e), 1'700'000'000);
    Pass out;
    form.note_connection(connected());
    if (form.reconcile(console, connected(), tab_shown)) ++out.reads;
    if (console.view) out.rebuild = form.adopt(*console.view);
    return out;
  }

  // Save and Test as their buttons send them, against the view the page was built from.
  std::optional<ClientRequest> save() { return form.send_save(console, *console.view); }
  std::optional<ClientRequest> test(std::size_t row) { return form.send_probe(console, *console.view, row); }
};

const pellmora_ipc::config::ConfigPatch& patch_of(const std::optional<ClientRequest>& request) {
  // value() and get throw when no request was made or it is of another kind, so a wrong request
  // fails the test instead of reading garbage.
  return std::get<ClientRequest::SetConfig>(request.value().kind).patch;
}
const ClientRequest::TestSnmpTarget& target_of(const std::optional<ClientRequest>& request) {
  return std::get<ClientRequest::TestSnmpTarget>(request.value().kind);
}

// A window connected and privileged that has adopted `view`.
Window opened(ConfigView view) {
  Window w;
  // The first pass connects and queues the one read; the second delivers the view, which is
  // adopted.
  EXPECT_EQ(w.pass({connected()}).reads, 1);
  EXPECT_TRUE(w.pass({view_answer(std::move(view))}).rebuild);
  return w;
}

TEST(Form, ReadsOncePerConnectionWhileTheTabIsShown) {
  Window w;
  w.tab_shown = false;
  // Nothing is read while the tab is hidden, even on a fresh connection.
  EXPECT_EQ(w.pass({connected()}).reads, 0) << "the Status tab reads nothing";
  w.tab_shown = true;
  EXPECT_EQ(w.pass().reads, 1);
  w.tab_shown = false;
  EXPECT_EQ(w.pass().reads, 0);
  w.tab_shown = true;
  // read_requested stays set for the rest of the connection, so showing the tab again reads
  // nothing.
  EXPECT_EQ(w.pass().reads, 0) << "switching back does not read again";
  EXPECT_EQ(w.pass({disconnected()}).reads, 0);
  // note_connection(false) cleared read_requested on the disconnect, so the new connection reads
  // once more.
  EXPECT_EQ(w.pass({connected()}).reads, 1) << "a new connection reads again";
}

TEST(Form, AdoptsANewFingerprintOnlyAndKeepsTheEdits) {
  Window w = opened(view_with("aaaa", 60));
  ASSERT_TRUE(w.form.draft);
  EXPECT_EQ(w.form.based_on, "aaaa");
  w.form.draft->shutdown.countdown_s = "90";
  // adopt returns early on a matching fingerprint, leaving the typed 90 in the draft.
  EXPECT_FALSE(w.pass({view_answer(view_with("aaaa", 60))}).rebuild) << "same fingerprint: no rebuild";
  EXPECT_EQ(w.form.draft->shutdown.countdown_s, "90");
  // A new fingerprint rebuilds the draft, so the edit gives way to the view's 30.
  EXPECT_TRUE(w.pass({view_answer(view_with("bbbb", 30))}).rebuild);
  EXPECT_EQ(w.form.draft->shutdown.countdown_s, "30");
}

TEST(Form, NoViewSaysWhy) {
  Window w;
  EXPECT_EQ(w.form.no_view(w.console), NoView{Loading{}});
  EXPECT_EQ(to_string(w.form.no_view(w.console)), "Loading");
  // A refused read sets the console's view error, which no_view reports as Failed.
  w.pass({connected(), failed(RequestKind::ConfigView, "reading the configuration: \"x\" refused")});
  EXPECT_EQ(w.form.no_view(w.console), NoView{Failed{"reading the configuration: \"x\" refused"}});
  // The text is printed escaped and quoted; refused is false here, so no ", refused" suffix.
  EXPECT_EQ(to_string(w.form.no_view(w.console)), R"(Failed("reading the configuration: \"x\" refused"))");
}

TEST(Form, SaveOutcomes) {
  struct Case {
    const char* what;
    E outcome;
    std::string note;
    bool draft_dropped;
  };
  const std::vector<Case> cases = {
      {"saved", saved(), "Configuration saved.", true},
      {"saved with a warning", saved("Saved. It will take effect when the service is restarted."),
       "Saved. It will take effect when the service is restarted.", true},
      {"refused", failed(RequestKind::SetConfig, "Configuration not saved: shutdown.countdown_s: too long."),
       "Configuration not saved: shutdown.countdown_s: too long.", false},
  };
  for (const auto& c : cases) {
    Window w = opened(view_with("aaaa", 60));
    w.form.draft->shutdown.countdown_s = "45";
    const auto request = w.save();
    ASSERT_TRUE(request) << c.what;
    EXPECT_EQ(patch_of(request).based_on, "aaaa");
    EXPECT_EQ(patch_of(request).shutdown->countdown_s, 45u);
    // saving is set, so can_save is false whatever the draft holds.
    EXPECT_FALSE(w.form.can_save(*w.console.view, true, true)) << c.what << ": Save is off while in flight";

    const auto after = w.pass({c.outcome});
    // reconcile asks for a read after any outcome, including a refusal, because the stored
    // configuration may have moved on.
    EXPECT_EQ(after.reads, 1) << c.what << ": every outcome reads the configuration again";
    EXPECT_FALSE(w.form.saving) << c.what;
    EXPECT_EQ(w.form.save_note, c.note) << c.what;
    ASSERT_TRUE(w.form.draft) << c.what;
    // A success drops the draft, which the same pass makes anew from the view still held.
    EXPECT_EQ(after.rebuild, c.draft_dropped) << c.what;
    // On success draft and fingerprint are reset, so adopt rebuilds from the "aaaa" view still
    // held with 60; a refusal keeps the typed 45.
    EXPECT_EQ(w.form.draft->shutdown.countdown_s, c.draft_dropped ? "60" : "45") << c.what;
  }
}

TEST(Form, OneClickOneSave) {
  Window w = opened(view_with("aaaa", 60));
  w.form.draft->shutdown.countdown_s = "45";
  ASSERT_TRUE(w.save());
  EXPECT_FALSE(w.save()) << "a second click while the save is in flight sends nothing";
  w.form.draft->shutdown.countdown_s = "50";
  EXPECT_FALSE(w.save()) << "not even after another edit";
  w.pass({saved()});
  w.form.draft->shutdown.countdown_s = "50";
  EXPECT_TRUE(w.save()) << "the next save goes once the first has ended";
}

TEST(Form, OnlyANewerSaveResultEndsTheSave) {
  Window w = opened(view_with("aaaa", 60));
  // This result gets sequence number 1 before any save is sent.
  w.pass({saved()});  // an earlier save's result, numbered 1
  w.form.draft->shutdown.countdown_s = "45";
  ASSERT_TRUE(w.save());
  // send_save records the latest result number it saw, 1, so only a result numbered above 1 ends
  // it.
  EXPECT_EQ(w.form.saving, 1u);
  // Result 1 is not newer than the baseline, and the read flag is already set, so nothing is
  // queued.
  EXPECT_EQ(w.pass().reads, 0);
  EXPECT_TRUE(w.form.saving) << "result 1 is not this save's";
  w.pass({saved()});
  EXPECT_FALSE(w.form.saving);
}

TEST(Form, AStaleRefusalReadsAgainAndTheNewViewReplacesTheDraft) {
  Window w = opened(view_with("aaaa", 60));
  w.form.draft->shutdown.countdown_s = "45";
  ASSERT_TRUE(w.save());
  // Meanwhile `config set --countdown 30` changed the stored configuration.
  const auto refused = w.pass({failed(RequestKind::SetConfig, std::string(STALE))});
  // The stale refusal reads again, but the draft and fingerprint stay, because only a success
  // resets them.
  EXPECT_EQ(refused.reads, 1);
  EXPECT_EQ(w.form.save_note, STALE);
  EXPECT_EQ(w.form.draft->shutdown.countdown_s, "45") << "the edits stay until the new view arrives";
  const auto reread = w.pass({view_answer(view_with("bbbb", 30))});
  EXPECT_TRUE(reread.rebuild);
  EXPECT_EQ(w.form.based_on, "bbbb");
  EXPECT_EQ(w.form.draft->shutdown.countdown_s, "30");
  // adopt finds stale_edits set, clears it and replaces the note with RELOADED.
  EXPECT_EQ(w.form.save_note, RELOADED) << "the note says what became of the edits: the window has reloaded";
  EXPECT_FALSE(w.form.can_save(*w.console.view, true, true)) << "the new draft equals the new view";
}

// The note after a refused save says what the window did with the edits:
// the refusal's own words while the draft keeps them, the reload once
// another configuration replaced them.
TEST(Form, TheNoteOfARefusedSaveFollowsWhatBecameOfTheEdits) {
  const std::string invalid = "Configuration not saved: shutdown.countdown_s: too long.";
  struct Case {
    const char* what;
    std::string refusal;
    std::string reread;  // the fingerprint the configuration is read again with
    std::string note;
    std::string countdown;
    std::string later;  // the note once yet another configuration replaced the draft
  };
  // Same fingerprint: adopt returns early, stale_edits stays set and the note stays STALE until
  // "cccc" rebuilds the draft. Another reason: the text is not STALE, stale_edits is never set,
  // and the refusal's words outlast every rebuild.
  const std::vector<Case> cases = {
      {"stale, then another configuration", std::string(STALE), "bbbb", std::string(RELOADED), "30",
       std::string(RELOADED)},
      {"stale, then the same configuration again", std::string(STALE), "aaaa", std::string(STALE), "45",
       std::string(RELOADED)},
      {"refused for another reason, then another configuration", invalid, "bbbb", invalid, "30", invalid},
  };
  for (const auto& c : cases) {
    Window w = opened(view_with("aaaa", 60));
    w.form.draft->shutdown.countdown_s = "45";
    ASSERT_TRUE(w.save()) << c.what;
    w.pass({failed(RequestKind::SetConfig, c.refusal)});
    w.pass({view_answer(view_with(c.reread, 30))});
    EXPECT_EQ(w.form.save_note, c.note) << c.what;
    EXPECT_EQ(w.form.draft->shutdown.countdown_s, c.countdown) << c.what;
    // A change from elsewhere, later: edits kept after a stale refusal go now.
    w.pass({view_answer(view_with("cccc", 20))});
    EXPECT_EQ(w.form.save_note, c.later) << c.what;
  }
}

// A save that got no answer may still be carried out by the agent (a hung
// agent answers in order once it resumes): its time-out note stays only until
// the configuration read afterwards says what became of it.
TEST(Form, ASaveWithoutAnAnswerIsJudgedByTheNextReadOfTheConfiguration) {
  const std::string timed_out = "saving the configuration: no answer within the timeout";
  const std::string interrupted = "saving the configuration: the connection was interrupted";
  struct Case {
    const char* what;
    std::string failure;
    ConfigView reread;
    std::string note;
    std::string countdown;  // the draft's afterwards
  };
  const std::vector<Case> cases = {
      {"applied after all", timed_out, view_with("bbbb", 45), std::string(APPLIED_LATE), "45"},
      {"not applied: the same configuration", timed_out, view_with("aaaa", 60), std::string(NOT_APPLIED), "45"},
      {"another change came instead", timed_out, view_with("bbbb", 90), std::string(APPLIED_OTHERWISE), "90"},
      {"a lost link, then applied", interrupted, view_with("bbbb", 45), std::string(APPLIED_LATE), "45"},
  };
  for (const auto& c : cases) {
    Window w = opened(view_with("aaaa", 60));
    w.form.draft->shutdown.countdown_s = "45";
    ASSERT_TRUE(w.save()) << c.what;
    // The last field marks the save as unanswered, so reconcile keeps the draft and fingerprint it
    // was sent with, along with the current view count.
    EXPECT_EQ(
        w.pass({{E::RequestFailed{RequestKind::SetConfig, std::nullopt, c.failure, 0, std::nullopt, true}}}).reads, 1)
        << c.what;
    // Passes go by with the view held from before: it says nothing of the save.
    w.pass();
    w.pass({unanswered_read()});
    EXPECT_EQ(w.form.save_note, c.failure) << c.what;
    // Same fingerprint gives NOT_APPLIED and keeps the edits. Otherwise the sent draft is compared
    // with the new view: 45 against "bbbb" with 45 leaves no patch, so APPLIED_LATE. Against 90 a
    // patch remains, so APPLIED_OTHERWISE, and adopt rebuilds the draft with 90.
    w.pass({view_answer(c.reread)});
    EXPECT_EQ(w.form.save_note, c.note) << c.what;
    EXPECT_EQ(w.form.draft->shutdown.countdown_s, c.countdown) << c.what;
    // A later change of the configuration tells nothing more of that save.
    w.pass({view_answer(view_with("cccc", 20))});
    EXPECT_EQ(w.form.save_note, c.note) << c.what;
  }
  // A new target with a typed community: the view shows only that one is
  // stored, at the place the row had.
  {
    Window w = opened(view_with("aaaa", 60));
    ASSERT_TRUE(w.form.add_row());
    w.form.draft->targets[0].host = "10.0.0.9";
    w.form.draft->targets[0].community = pellmora_ipc::form::SecretDraft::typed("public");
    ASSERT_TRUE(w.save());
    w.pass({{E::RequestFailed{RequestKind::SetConfig, std::nullopt, timed_out, 0, std::nullopt, true}}});
    // as_held_by gives the new row its place 0 and, since the view reports the community stored,
    // turns the typed secret back to untouched, so no patch remains and the save counts as
    // applied.
    w.pass({view_answer(view_with("bbbb", 60, {"10.0.0.9"}))});
    EXPECT_EQ(w.form.save_note, APPLIED_LATE);
  }
  // A save refused by the agent was answered: the read that follows leaves its note.
  Window w = opened(view_with("aaaa", 60));
  w.form.draft->shutdown.countdown_s = "45";
  ASSERT_TRUE(w.save());
  w.pass({failed(RequestKind::SetConfig, "Configuration not saved: disk full.")});
  // The refusal was answered, so no unanswered save is kept and the read leaves the refusal's
  // note.
  w.pass({view_answer(view_with("aaaa", 60))});
  EXPECT_EQ(w.form.save_note, "Configuration not saved: disk full.");
}

TEST(Form, ADisconnectDuringASaveKeepsItWaitingForItsOutcome) {
  Window w = opened(view_with("aaaa", 60));
  w.form.draft->shutdown.countdown_s = "45";
  ASSERT_TRUE(w.save());
  w.pass({disconnected()});
  // note_connection leaves saving alone; only a numbered outcome ends it.
  EXPECT_TRUE(w.form.saving) << "a lost link does not end the save";
  EXPECT_FALSE(w.save());
  // The session client reports the request it lost before it reconnects.
  const auto failed_pass =
      w.pass({failed(RequestKind::SetConfig, "saving the configuration: the connection was interrupted")});
  EXPECT_FALSE(w.form.saving);
  EXPECT_EQ(w.form.save_note, "saving the configuration: the connection was interrupted");
  EXPECT_EQ(w.form.draft->shutdown.countdown_s, "45") << "a failure keeps the edits";
  EXPECT_EQ(failed_pass.reads, 1);
  // The disconnect cleared read_requested, so the new connection reads again.
  EXPECT_EQ(w.pass({connected()}).reads, 1) << "and the new connection reads once more";
  // The kept edits can be saved again, but only over a connected, privileged session.
  EXPECT_FALSE(w.form.can_save(*w.console.view, false, false));
  EXPECT_TRUE(w.form.can_save(*w.console.view, true, true));
}

TEST(Form, TestOutcomes) {
  Window w = opened(view_with("aaaa", 60, {"10.0.0.1", "10.0.0.2"}));
  // A failure lands on the tested row.
  const auto request = w.test(1);
  ASSERT_TRUE(request);
  EXPECT_EQ(target_of(request).target.host, "10.0.0.2");
  // The request carries the row's place in the view along with the fingerprint it was tested
  // against.
  EXPECT_EQ(target_of(request).target.from, 1u);
  EXPECT_EQ(target_of(request).based_on, "aaaa");
  w.pass({failed(RequestKind::TestSnmp, "testing the SNMP target: no answer within the timeout")});
  EXPECT_FALSE(w.form.probing);
  // The failure is attached to the row recorded when the test was sent.
  EXPECT_EQ(w.form.probe_note, (ProbeNote{1, "testing the SNMP target: no answer within the timeout"}));

  // A report clears it; a report and a failure both newer: the report wins.
  ASSERT_TRUE(w.test(0));
  EXPECT_FALSE(w.form.probe_note) << "a new test clears the old note";
  // Both are newer, but reconcile checks the report first, so the failure is never attached.
  w.pass({failed(RequestKind::TestSnmp, "x"), probed("10.0.0.1")});
  EXPECT_FALSE(w.form.probing);
  EXPECT_FALSE(w.form.probe_note);

  // A new view clears the note.
  ASSERT_TRUE(w.test(0));
  w.pass({failed(RequestKind::TestSnmp, "y")});
  ASSERT_TRUE(w.form.probe_note);
  // adopt clears the test note whenever it takes a new fingerprint.
  w.pass({view_answer(view_with("bbbb", 60, {"10.0.0.1"}))});
  EXPECT_FALSE(w.form.probe_note);
}

TEST(Form, OneClickOneTest) {
  Window w = opened(view_with("aaaa", 60, {"10.0.0.1", "10.0.0.2"}));
  w.form.add_row();
  ASSERT_TRUE(w.test(0));
  EXPECT_FALSE(w.test(0)) << "a second click on the row under test sends nothing";
  // can_probe is false while any test is in flight, so the outcome cannot be taken for another
  // row's.
  EXPECT_FALSE(w.test(1)) << "nor a click on another row: its outcome would be taken for this one's";
  EXPECT_FALSE(w.form.can_probe(0));
  EXPECT_FALSE(w.form.can_probe(1));
  w.pass({probed("10.0.0.1")});
  EXPECT_TRUE(w.test(1));
  w.pass({probed("10.0.0.2")});
  // The new empty row fails field_error, so it cannot be tested.
  EXPECT_FALSE(w.form.can_probe(2)) << "the added row has no address yet";
  EXPECT_FALSE(w.test(2));
  // Row 7 is past the end of the draft, so nothing is sent.
  EXPECT_FALSE(w.test(7)) << "no such row";
  EXPECT_FALSE(w.form.probing);
}

TEST(Form, ADisconnectDuringATestEndsIt) {
  Window w = opened(view_with("aaaa", 60, {"10.0.0.1"}));
  ASSERT_TRUE(w.test(0));
  // Both events land before note_connection(false), which drops the test and its note, so
  // reconcile then has no test to attach the failure to.
  w.pass({failed(RequestKind::TestSnmp, "testing the SNMP target: the connection was interrupted"), disconnected()});
  EXPECT_FALSE(w.form.probing) << "no \"Testing…\" remains";
  EXPECT_FALSE(w.form.probe_note) << "and the row forgets the failure";
  w.pass({connected()});
  EXPECT_TRUE(w.form.can_probe(0));
  // A report that arrives later is still the Console's to show.
  w.pass({probed("10.0.0.1")});
  // The form has forgotten the test, but the console still records the report.
  EXPECT_EQ(w.console.probe->host, "10.0.0.1");
}

TEST(Form, RemovingARowMovesTheTestStateOfTheRowsBelow) {
  Window w = opened(view_with("aaaa", 60, {"a", "b", "c"}));
  // A note on row 2 ("c") and a test in flight for row 1 ("b").
  ASSERT_TRUE(w.test(2));
  w.pass({failed(RequestKind::TestSnmp, "c failed")});
  ASSERT_TRUE(w.test(1));
  // Removing row 0 moves the test on row 1 up to row 0, with its target.
  ASSERT_TRUE(w.form.remove_row(0));
  EXPECT_EQ(w.form.draft->targets[0].host, "b");
  EXPECT_EQ(w.form.probing->row, 0u) << "the test goes with its target";
  EXPECT_FALSE(w.form.probe_note) << "the new test cleared the older note";
  w.pass({failed(RequestKind::TestSnmp, "b failed")});
  EXPECT_EQ(w.form.probe_note, (ProbeNote{0, "b failed"})) << "the failure lands on b";

  // Removing the row under test: its outcome attaches to no row.
  ASSERT_TRUE(w.test(1));
  // Removing the row under test keeps the test in flight with no row, so its outcome clears the
  // note instead of landing on a row.
  ASSERT_TRUE(w.form.remove_row(1));
  EXPECT_TRUE(w.form.probing) << "still in flight";
  EXPECT_FALSE(w.form.probing->row);
  EXPECT_FALSE(w.test(0)) << "one test at a time";
  w.pass({failed(RequestKind::TestSnmp, "c failed again")});
  EXPECT_FALSE(w.form.probing);
  EXPECT_FALSE(w.form.probe_note);
}

TEST(Form, RemovingARowMovesOrDropsTheNote) {
  struct Case {
    std::size_t note_row;
    std::size_t removed;
    std::optional<std::size_t> expected;
  };
  // A note below the removed row moves up one, a note on it is dropped, and a note above it stays:
  // 2 less 0 gives 1, 0 less 2 gives 0.
  for (const auto& c : std::vector<Case>{{2, 0, 1}, {2, 2, std::nullopt}, {0, 2, 0}, {1, 1, std::nullopt}}) {
    Window w = opened(view_with("aaaa", 60, {"a", "b", "c"}));
    w.form.probe_note = ProbeNote{c.note_row, "note"};
    ASSERT_TRUE(w.form.remove_row(c.removed));
    if (c.expected) {
      EXPECT_EQ(w.form.probe_note, (ProbeNote{*c.expected, "note"})) << c.note_row << " less " << c.removed;
    } else {
      EXPECT_FALSE(w.form.probe_note) << c.note_row << " less " << c.removed;
    }
  }
  Window w = opened(view_with("aaaa", 60, {"a"}));
  // A row past the end is refused and the draft is left unchanged.
  EXPECT_FALSE(w.form.remove_row(1));
  EXPECT_EQ(w.form.draft->targets.size(), 1u);
}

TEST(Form, WithoutADraftNothingIsSent) {
  Window w;
  w.pass({connected()});
  const ConfigView view = view_with("aaaa", 60, {"a"});
  // With no draft every action is refused, even with a view passed in directly.
  EXPECT_FALSE(w.form.send_save(0, view));
  EXPECT_FALSE(w.form.send_probe(0, view, 0));
  EXPECT_FALSE(w.form.can_save(view, true, true));
  EXPECT_FALSE(w.form.can_probe(0));
  EXPECT_FALSE(w.form.add_row());
  EXPECT_FALSE(w.form.remove_row(0));
}

TEST(Form, SaveNeedsAPrivilegedSessionAndAChange) {
  Window w = opened(view_with("aaaa", 60));
  const ConfigView& view = *w.console.view;
  // A draft equal to the view leaves nothing to patch, so Save stays off.
  EXPECT_FALSE(w.form.can_save(view, true, true)) << "nothing changed";
  EXPECT_FALSE(w.save());
  w.form.draft->source = SourceChoice::Usb;
  EXPECT_TRUE(w.form.can_save(view, true, true));
  EXPECT_FALSE(w.form.can_save(view, true, false));
  EXPECT_FALSE(w.form.can_save(view, false, false));
}

TEST(Form, DraftKeyFollowsTheEditorsShapeButNeverItsTexts) {
  Window w;
  EXPECT_EQ(draft_key(w.form, w.console), "") << "no draft";
  ConfigView view = view_with("aaaa", 60, {"a", "b"});
  view.snmp_targets[1].version = pellmora_ipc::config::SnmpVersionChoice::V3;
  view.snmp_targets[1].v3 = pellmora_ipc::config::SnmpV3View{
      "u",  pellmora_ipc::config::SecurityLevel::AuthNoPriv, pellmora_ipc::config::AuthProto::Sha, true, std::nullopt,
      false};
  view.shutdown.mains_device_id = "usb:serial:GONE";
  pellmora_ipc::payload::DeviceView ups;
  ups.device_uid = "mock-online";
  w = opened(view);
  w.pass({E{E::Snapshot{{ups}}}});
  const std::string start = draft_key(w.form, w.console);
  // n2 rows; each secret is u for untouched although the view reports it stored; "mock-online" is
  // in the snapshot so it ends in +, the gone device in -, each led by its length, 11 and 15.
  EXPECT_EQ(start, "|n2|V2c|u|V3|u|AuthNoPriv|u|u|11:mock-online+|15:usb:serial:GONE-");

  auto& rows = w.form.draft->targets;
  rows[0].host = "typed host";
  // Even an empty typed secret reads as t; only untouched, cleared or typed is recorded.
  rows[0].community = pellmora_ipc::form::SecretDraft::typed("");
  const std::string typed = draft_key(w.form, w.console);
  EXPECT_EQ(typed, "|n2|V2c|t|V3|u|AuthNoPriv|u|u|11:mock-online+|15:usb:serial:GONE-");
  rows[0].community = pellmora_ipc::form::SecretDraft::typed("hunter2");
  EXPECT_EQ(draft_key(w.form, w.console), typed) << "typing into a secret field rebuilds nothing";
  EXPECT_EQ(draft_key(w.form, w.console).find("hunter2"), std::string::npos);

  rows[1].v3->priv_key = pellmora_ipc::form::SecretDraft::cleared();
  rows[1].v3->security_level = pellmora_ipc::config::SecurityLevel::AuthPriv;
  // A V3 row with no v3 block adds no security part to the key.
  rows[0].version = pellmora_ipc::config::SnmpVersionChoice::V3;  // no block yet: nothing more to show
  w.form.add_row();
  // The added row shows as V2c with an untouched community, and row 1's cleared private key as c.
  EXPECT_EQ(draft_key(w.form, w.console), "|n3|V3|t|V3|u|AuthPriv|u|c|V2c|u|11:mock-online+|15:usb:serial:GONE-");
  rows[1].version = pellmora_ipc::config::SnmpVersionChoice::V2c;
  // A 2c row's v3 block is left out even though it is still held.
  EXPECT_EQ(draft_key(w.form, w.console), "|n3|V3|t|V2c|u|V2c|u|11:mock-online+|15:usb:serial:GONE-")
      << "a 2c row's hidden block is not part of the key";
}

}  // namespace
}  // namespace pellmora_settings::form
