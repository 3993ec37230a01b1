// The configuration editor in the main window on the rig's X server, fed a
// console the test writes: what its controls put into the draft, what Save
// and Test send (once per click), and what the live lines say afterwards.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Secret_Input.H>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <pellmora_chrome/paint.hpp>
#include <pellmora_chrome/testing/ink.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_settings/page.hpp>
#include <pellmora_settings/window.hpp>
#include <pellmora_settings/words.hpp>

namespace pellmora_settings::page {
namespace {

namespace rig = pellmora_chrome::testing;
using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::client::ClientRequest;
using pellmora_ipc::config::ConfigView;
using pellmora_ipc::config::SnmpTargetView;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::payload::ServiceStatus;

// Every event is applied and every pass is synced at this one fixed time.
constexpr std::uint64_t AT = 1'800'000'000;

// A connected service status that is enrolled and reports SNMP as its running source.
ServiceStatus enrolled_status() {
  ServiceStatus s;
  s.agent_version = "0.5.3";
  s.agent_id = "agent-7";
  s.enrolled = true;
  s.cloud_url = "https://cloud.example.com";
  s.source = "snmp";
  return s;
}

// Only the uid and model are set, so two devices can differ in uid while showing the same model
// label.
DeviceView model_ups(std::string uid, std::string model) {
  DeviceView d;
  d.device_uid = std::move(uid);
  d.model = std::move(model);
  return d;
}

// The view stores SNMP, has one target per host on port 161 with a community set, and has shutdown
// disabled with no device named.
ConfigView config_view(std::string based_on, std::vector<std::string> hosts = {}) {
  ConfigView v;
  v.based_on = std::move(based_on);
  v.source = pellmora_ipc::config::SourceChoice::Snmp;
  for (auto& h : hosts) {
    SnmpTargetView t;
    t.host = std::move(h);
    t.port = 161;
    t.community_set = true;
    v.snmp_targets.push_back(std::move(t));
  }
  v.shutdown = {false, std::nullopt, 10, 60};
  return v;
}

// The shell on its Configuration tab, connected and privileged, for an
// enrolled agent; the test feeds the console and runs the passes.
struct Editor {
  // The console is declared first so that it is initialised before the shell opens on it.
  state::Console console;
  window::Shell shell = window::Shell::open(console, rig::fonts());

  // `view` none: the read of the configuration has not been answered.
  explicit Editor(std::optional<ConfigView> view, std::vector<DeviceView> devices = {}, bool privileged = true) {
    tell({ClientEvent::Connected{privileged, "0.5.3"}});
    tell({ClientEvent::ServiceStatus{enrolled_status()}});
    tell({ClientEvent::Snapshot{std::move(devices)}});
    shell.select_tab(window::Tab::Configuration);
    EXPECT_TRUE(rig::wait_viewable(*shell.chrome().window));
    const auto first = pass();
    // The first pass after selecting the tab must send exactly one configuration read.
    EXPECT_EQ(reads(first), 1u) << "the tab reads the configuration once";
    if (!view) return;
    tell({ClientEvent::ConfigView{std::move(*view)}});
    // Answering that read and passing again builds the editor from the view.
    pass();
  }
  void tell(ClientEvent event) { console.apply_at(std::move(event), AT); }
  // The requests returned are those that this pass sent.
  window::Requests pass() { return shell.sync(console, AT); }
  const Fl_Window& window() { return *shell.chrome().window; }
  Fl_Widget* find(std::string_view label) { return rig::find_labelled(window(), label); }
  std::size_t count(std::string_view label) {
    std::size_t n = 0;
    // Only labels that match exactly are counted.
    for (const auto& node : rig::widget_tree(window())) n += node.label == label ? 1 : 0;
    return n;
  }
  // What a click does, without scrolling the control into view first.
  bool operate(std::string_view label) {
    Fl_Widget* w = find(label);
    if (w == nullptr) return false;
    // The widget's callback runs directly, with no X event and no scrolling.
    w->do_callback();
    return true;
  }
  // The text field beside a row's label (the first such label on the page).
  Fl_Input* field_beside(std::string_view label) {
    const Fl_Widget* l = find(label);
    if (l == nullptr) return nullptr;
    for (const auto& node : rig::widget_tree(window())) {
      auto* input = dynamic_cast<Fl_Input*>(node.widget);
      // The field is taken to be the first input whose y is the label's y plus 3 and that lies to
      // its right.
      if (input != nullptr && node.y == l->y() + 3 && node.x > l->x()) return input;
    }
    return nullptr;
  }
  // Typing, as the field reports it: the whole new text.
  bool type(Fl_Input* field, std::string_view text) {
    if (field == nullptr) return false;
    // The whole text is replaced before the callback runs, as one change.
    field->value(std::string(text).c_str());
    field->do_callback();
    return true;
  }
  static std::size_t reads(const window::Requests& sent) {
    std::size_t n = 0;
    // Only configuration reads are counted; other requests in `sent` are ignored.
    for (const auto& r : sent) n += std::holds_alternative<ClientRequest::GetConfigView>(r.kind) ? 1 : 0;
    return n;
  }
  // When no Save button was built, this counts as disabled.
  bool save_enabled() const { return shell.live().editor.save && shell.live().editor.save->state->enabled; }
  bool test_enabled(std::size_t row) const {
    const auto& rows = shell.live().editor.rows;
    // A row index past the end counts as disabled rather than failing.
    return row < rows.size() && rows[row].test.state->enabled;
  }
};

// Whether the frame shows its whole label, read from the screen's pixels over
// `background`, and stands wholly inside the visible part of the page.
::testing::AssertionResult seen(const window::Shell& shell, const Fl_Widget& frame, unsigned int background) {
  // Flushing first makes the pixels that are read show the current state.
  Fl::flush();
  const Fl_Widget& area = *shell.scroll_area();
  // Geometry is checked before pixels: a frame that reaches outside the scroll area fails with
  // both vertical ranges.
  if (frame.y() < area.y() || frame.y() + frame.h() > area.y() + area.h()) {
    return ::testing::AssertionFailure() << "\"" << frame.label() << "\" at y " << frame.y() << ".."
                                         << frame.y() + frame.h() << ", out of the visible " << area.y() << ".."
                                         << area.y() + area.h();
  }
  // unread_lines returns the lines of the label that cannot be read in the frame. An empty result
  // means every line was read.
  const std::string unread = rig::unread_lines(*frame.window(), {frame.x(), frame.y(), frame.w(), frame.h()}, frame.y(),
                                               frame.label(), frame.labelfont(), frame.labelsize(), true, background);
  if (!unread.empty()) return ::testing::AssertionFailure() << unread;
  return ::testing::AssertionSuccess();
}

// The first widget whose label starts with `text`.
Fl_Widget* starting_with(const Fl_Window& window, std::string_view text) {
  for (const auto& node : rig::widget_tree(window)) {
    if (node.label.starts_with(text)) return node.widget;
  }
  return nullptr;
}

// A countdown of 9 shows the range error and keeps Save off. " 45", with a leading space, clears
// the error, and the patch carries 45.
TEST(EditorX11, SaveSendsOnePatchPerClickAndShowsItsOutcome) {
  Editor e(config_view("aaaa"));
  ASSERT_NE(e.find("Automatic shutdown"), nullptr) << rig::dump(e.window());
  EXPECT_FALSE(e.save_enabled()) << "nothing changed yet";

  ASSERT_TRUE(e.type(e.field_beside("Countdown (seconds)"), "9"));
  e.pass();
  EXPECT_NE(e.find("The countdown must be between 10 and 300 seconds."), nullptr);
  EXPECT_FALSE(e.save_enabled());
  ASSERT_TRUE(e.type(e.field_beside("Countdown (seconds)"), " 45"));
  e.pass();
  EXPECT_EQ(e.find("The countdown must be between 10 and 300 seconds."), nullptr);
  ASSERT_TRUE(e.save_enabled());

  // A double click: one request.
  ASSERT_TRUE(e.operate("Save"));
  ASSERT_TRUE(e.operate("Save"));
  const auto sent = e.pass();
  ASSERT_EQ(sent.size(), 1u);
  const auto& patch = std::get<ClientRequest::SetConfig>(sent[0].kind).patch;
  // The patch carries the tag of the view it was made from.
  EXPECT_EQ(patch.based_on, "aaaa");
  ASSERT_TRUE(patch.shutdown);
  EXPECT_EQ(patch.shutdown->countdown_s, 45u);
  // Right after sending, the status line reads Saving… and Save is off.
  EXPECT_NE(e.find("Saving\u2026"), nullptr);
  EXPECT_FALSE(e.save_enabled());

  // A successful save result must trigger exactly one new read and show the saved note.
  e.tell({ClientEvent::ConfigSaved{std::nullopt}});
  EXPECT_EQ(Editor::reads(e.pass()), 1u) << "a save result reads the configuration again";
  EXPECT_NE(e.find("Configuration saved."), nullptr) << rig::dump(e.window());
}

// Whatever is stored, while the agent reads another source (an override
// holds) the editor says so above the choices, and choosing one promises no
// change of what the agent reads.
TEST(EditorX11, AnOverrideThatHoldsIsNamedAndTheNoticeHoldsToIt) {
  using pellmora_ipc::config::SourceChoice;
  struct Case {
    SourceChoice stored;
    std::string running;
    std::string_view choose;
    std::string_view note;  // how the note starts
    std::string_view reads;
  };
  // Each case gives the stored source, the source the agent reports, the radio to click, the
  // note's opening, and what the notice says is being read.
  const Case cases[] = {
      {SourceChoice::Snmp, "mock", "USB", "SNMP is stored, but the agent reads the simulated UPSes instead",
       "the simulated UPSes"},
      {SourceChoice::Unconfigured, "mock", "SNMP",
       "No source is stored. The agent reads the simulated UPSes only because", "the simulated UPSes"},
      {SourceChoice::Usb, "snmp", "SNMP", "USB is stored, but the agent reads SNMP instead", "SNMP"},
  };
  // The panel colour of the SURFACE palette is the background that the text inside cards is read
  // against.
  const unsigned int panel = pellmora_chrome::paint::palette(window::SURFACE).panel;
  for (const auto& c : cases) {
    auto view = config_view("aaaa");
    view.source = c.stored;
    // A fresh Editor per case means each case starts from its own shell and console.
    Editor e(view);
    auto status = enrolled_status();
    status.source = c.running;
    e.tell({ClientEvent::ServiceStatus{status}});
    e.pass();
    const Fl_Widget* note = starting_with(e.window(), c.note);
    ASSERT_NE(note, nullptr) << c.running << rig::dump(e.window());
    EXPECT_TRUE(seen(e.shell, *note, panel)) << c.running;
    const Fl_Widget* choice = e.find(c.choose);
    ASSERT_NE(choice, nullptr);
    // The note must end above the radios.
    EXPECT_GE(choice->y(), note->y() + note->h()) << "the choices follow the note";

    // This is a real click through the X server. The wait runs passes until the draft's source
    // changes, since the click arrives asynchronously.
    ASSERT_TRUE(rig::click(e.window(), *choice));
    ASSERT_TRUE(rig::wait_until([&] {
      e.pass();
      return e.shell.form().draft->source != c.stored;
    }));
    // One more pass lets refresh_editor write the notice for the new draft.
    e.pass();
    const Fl_Widget* notice = e.shell.live().editor.source_notice;
    ASSERT_NE(notice, nullptr);
    const std::string expected = "Once saved, this choice is stored, but the agent goes on reading " +
                                 std::string(c.reads) +
                                 " until the service is restarted without --source (or UPS_SOURCE).";
    EXPECT_EQ(std::string_view(notice->label()), expected) << rig::dump(e.window());
    EXPECT_TRUE(seen(e.shell, *notice, panel)) << c.running;
    // No text may be drawn outside its frame.
    EXPECT_EQ(rig::texts_outside_frames(e.window()), std::vector<std::string>{});
  }
}

// The agent names what holds its source (UPS_SOURCE, --source): whatever it
// names, also no UPS or the stored source itself, the note above the choices
// names it, and choosing another source promises no effect, immediate or
// after a restart. Without an override the plain notice stays.
TEST(EditorX11, WhileAnOverrideHoldsNoNoticePromisesAnEffect) {
  using pellmora_ipc::config::SourceChoice;
  // Builds the sentence expected while an override holds, from what is read and what holds it.
  const auto held = [](std::string_view what, std::string_view by) {
    return "Once saved, this choice is stored, but the agent goes on reading " + std::string(what) +
           " while it runs with " + std::string(by) +
           ": it reads the stored source only once the service is started without it.";
  };
  struct Case {
    std::string_view state;
    SourceChoice stored;
    std::string running;
    std::optional<std::string> held_by;
    std::string_view choose;
    std::optional<std::string_view> note;  // how the note starts; none: no note
    std::string notice;
  };
  // Only the first case has no override. It keeps the plain restart notice, while every other case
  // expects the override sentence.
  const Case cases[] = {
      {"none", SourceChoice::Snmp, "snmp", std::nullopt, "USB", std::nullopt,
       "This change takes effect only when the service is restarted."},
      {"UPS_SOURCE naming another source", SourceChoice::Snmp, "mock", "UPS_SOURCE=mock", "USB",
       "SNMP is stored, but the agent reads the simulated UPSes instead: it was started with UPS_SOURCE=mock,",
       held("the simulated UPSes", "UPS_SOURCE=mock")},
      {"--source naming another source", SourceChoice::Usb, "snmp", "--source snmp", "SNMP",
       "USB is stored, but the agent reads SNMP instead: it was started with --source snmp,",
       held("SNMP", "--source snmp")},
      {"UPS_SOURCE=unset over a stored source", SourceChoice::Mock, "unset", "UPS_SOURCE=unset", "SNMP",
       "The simulated source is stored (set by hand in config.json; it is no longer offered here), but the agent "
       "reads no UPS instead: it was started with UPS_SOURCE=unset,",
       held("no UPS", "UPS_SOURCE=unset")},
      {"an override equal to the stored source", SourceChoice::Snmp, "snmp", "UPS_SOURCE=snmp", "USB",
       "SNMP is stored, and the agent was also started with UPS_SOURCE=snmp,", held("SNMP", "UPS_SOURCE=snmp")},
  };
  const unsigned int panel = pellmora_chrome::paint::palette(window::SURFACE).panel;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state));
    auto view = config_view("aaaa");
    view.source = c.stored;
    Editor e(view);
    auto status = enrolled_status();
    status.source = c.running;
    status.source_override = c.held_by;
    e.tell({ClientEvent::ServiceStatus{status}});
    e.pass();
    const Fl_Widget* notice = e.shell.live().editor.source_notice;
    ASSERT_NE(notice, nullptr);
    // Before any click the draft equals the stored source, so refresh leaves the notice empty.
    EXPECT_STREQ(notice->label(), "") << "nothing is chosen yet";
    if (c.note) {
      const Fl_Widget* note = starting_with(e.window(), *c.note);
      ASSERT_NE(note, nullptr) << rig::dump(e.window());
      EXPECT_TRUE(seen(e.shell, *note, panel));
    }
    Fl_Widget* choice = e.find(c.choose);
    ASSERT_NE(choice, nullptr);
    ASSERT_TRUE(rig::click(e.window(), *choice));
    ASSERT_TRUE(rig::wait_until([&] {
      e.pass();
      return e.shell.form().draft->source != c.stored;
    }));
    e.pass();
    notice = e.shell.live().editor.source_notice;
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(std::string_view(notice->label()), c.notice) << rig::dump(e.window());
    EXPECT_TRUE(seen(e.shell, *notice, panel));
    // No case may promise an immediate effect.
    EXPECT_EQ(e.find("This change takes effect immediately, with no restart."), nullptr);
    EXPECT_EQ(rig::texts_outside_frames(e.window()), std::vector<std::string>{});
  }
}

// A save the agent refuses as made from an older configuration: the window
// reads the configuration again and shows it from a rebuilt page. The note
// under Save then says that the edits were not saved and that the page shows
// the current configuration, and it is in view, read on the screen.
TEST(EditorX11, AStaleSaveSaysWhatBecameOfTheEditInView) {
  // Saving an edited countdown of 50 sends one request. The agent's STALE refusal must then cause
  // one new read.
  Editor e(config_view("aaaa"));
  ASSERT_TRUE(e.type(e.field_beside("Countdown (seconds)"), "50"));
  e.pass();
  ASSERT_TRUE(e.operate("Save"));
  ASSERT_EQ(e.pass().size(), 1u);
  e.tell({ClientEvent::RequestFailed{pellmora_ipc::client::RequestKind::SetConfig, std::nullopt,
                                     std::string(form::STALE), 0}});
  EXPECT_EQ(Editor::reads(e.pass()), 1u);
  // The reloaded view carries a new tag and a different shutdown value, so the page must be built
  // again and the field must show 30.
  auto changed = config_view("bbbb");
  changed.shutdown = {false, std::nullopt, 10, 30};
  e.tell({ClientEvent::ConfigView{changed}});
  const auto builds = e.shell.builds();
  e.pass();
  ASSERT_GT(e.shell.builds(), builds) << "the page is built again from the new configuration";
  EXPECT_STREQ(e.field_beside("Countdown (seconds)")->value(), "30");
  const Fl_Widget* line = e.shell.live().editor.save_status;
  ASSERT_NE(line, nullptr);
  // The note under Save reads RELOADED. The page has been scrolled down to it, and it is read on
  // the window background because it sits outside the cards.
  EXPECT_EQ(std::string_view(line->label()), form::RELOADED);
  ASSERT_GT(e.shell.offset(), 0) << "the page is no longer at its top";
  EXPECT_TRUE(seen(e.shell, *line, pellmora_chrome::paint::WINDOW_BG));

  // Once the user moves the page, a later rebuild shows the page from its top.
  const int offset = e.shell.offset();
  const Fl_Widget& area = *e.shell.scroll_area();
  const auto centre = rig::screen_centre(e.window(), area);
  ASSERT_TRUE(centre && rig::move_pointer(centre->first, centre->second));
  ASSERT_TRUE(rig::xdotool({"click", "4"}));
  ASSERT_TRUE(rig::wait_until([&] {
    e.pass();
    return e.shell.offset() < offset;
  }));
  // After the user has scrolled, another new view puts the page back at offset 0.
  e.tell({ClientEvent::ConfigView{config_view("cccc")}});
  e.pass();
  EXPECT_EQ(e.shell.offset(), 0);
}

TEST(EditorX11, TheMainsPickMapsItsRowsToUidsByPosition) {
  // Two UPSes of one model: their rows read the same.
  auto view = config_view("aaaa", {"10.0.0.1"});
  // The draft is enabled and names the second device, B.
  view.shutdown = {true, "usb:serial:B", 5, 45};
  Editor e(view, {model_ups("usb:serial:A", "Back-UPS 700"), model_ups("usb:serial:B", "Back-UPS 700")});
  Fl::flush();
  // The screenshot expectation is non-fatal and only records the page. The tests below do not
  // depend on it.
  const std::string shot = ::testing::TempDir() + "settings-editor.png";
  EXPECT_TRUE(rig::screenshot(rig::xid_of(e.window()), shot)) << shot;
  // Both rows show the same label; only their position tells them apart.
  ASSERT_EQ(e.count("Back-UPS 700"), 2u) << rig::dump(e.window());
  std::vector<Fl_Widget*> rows;
  // The rows are collected in widget-tree order. The test then checks that the second maps to B
  // and the first to A.
  for (const auto& node : rig::widget_tree(e.window())) {
    if (node.label == "Back-UPS 700") rows.push_back(node.widget);
  }
  rows[1]->do_callback();
  EXPECT_EQ(e.shell.form().draft->shutdown.mains_device_id, "usb:serial:B");
  rows[0]->do_callback();
  EXPECT_EQ(e.shell.form().draft->shutdown.mains_device_id, "usb:serial:A");
  // The None row clears the named device.
  ASSERT_TRUE(e.operate("None"));
  EXPECT_EQ(e.shell.form().draft->shutdown.mains_device_id, std::nullopt);
}

// With no targets, adding one gives a row with an empty address: its error shows and Test is off.
TEST(EditorX11, ATargetRowIsCheckedTestedOnceAndKeepsItsCommunityOffTheScreen) {
  Editor e(config_view("aaaa"));
  ASSERT_NE(e.find("No SNMP target configured."), nullptr) << rig::dump(e.window());
  ASSERT_TRUE(e.operate("Add target"));
  e.pass();
  ASSERT_NE(e.find("no credential stored"), nullptr) << rig::dump(e.window());
  EXPECT_NE(e.find("The target address cannot be empty."), nullptr);
  EXPECT_FALSE(e.test_enabled(0));

  // A padded address clears the error and enables Test. The request later carries it trimmed.
  ASSERT_TRUE(e.type(e.field_beside("Address"), " 127.0.0.1 "));
  e.pass();
  EXPECT_EQ(e.find("The target address cannot be empty."), nullptr);
  EXPECT_TRUE(e.test_enabled(0));

  ASSERT_TRUE(e.operate("Replace"));
  e.pass();
  Fl_Input* secret = nullptr;
  for (const auto& node : rig::widget_tree(e.window())) {
    // The last secret input in the tree is taken, which is the one Replace revealed.
    if (auto* s = dynamic_cast<Fl_Secret_Input*>(node.widget)) secret = s;
  }
  ASSERT_TRUE(e.type(secret, "hunter2"));
  const auto builds = e.shell.builds();
  e.pass();
  // Typing into the secret field changes the draft but must not cause a rebuild.
  EXPECT_EQ(e.shell.builds(), builds) << "typing a secret rebuilds nothing";
  // The typed secret appears neither in the widget dump nor in the shell's key.
  EXPECT_EQ(rig::dump(e.window()).find("hunter2"), std::string::npos);
  EXPECT_EQ(e.shell.key().find("hunter2"), std::string::npos);

  // Two clicks before one pass must yield exactly one test request. It carries the secret as set
  // and the view's tag.
  ASSERT_TRUE(e.operate("Test"));
  ASSERT_TRUE(e.operate("Test"));
  const auto sent = e.pass();
  ASSERT_EQ(sent.size(), 1u) << "one click, one test";
  const auto& test = std::get<ClientRequest::TestSnmpTarget>(sent[0].kind);
  EXPECT_EQ(test.target.host, "127.0.0.1");
  EXPECT_EQ(test.target.community, pellmora_ipc::config::SecretPatch::set("hunter2"));
  EXPECT_EQ(test.based_on, "aaaa");
  EXPECT_NE(e.find("Testing\u2026"), nullptr);
  // While the test runs, the row shows Testing… and its Test button is off.
  EXPECT_FALSE(e.test_enabled(0));

  pellmora_ipc::config::SnmpProbeResult answered;
  answered.outcome = pellmora_ipc::config::ProbeOutcome::Reachable;
  answered.vendor = "APC";
  answered.model = "Smart-UPS";
  // The probe answer names the host and port of the row it belongs to, and the row's Test comes
  // back on.
  e.tell({ClientEvent::SnmpProbe{"127.0.0.1", 161, answered}});
  e.pass();
  EXPECT_NE(e.find("Answers: APC Smart-UPS."), nullptr) << rig::dump(e.window());
  EXPECT_TRUE(e.test_enabled(0));
}

// The common failure of a test is two lines long at the card's width: the row
// grows to it in place, and what lies below moves down with it.
TEST(EditorX11, ATargetRowGrowsToTheSentenceOfItsTest) {
  // Two rows are set up. The test records the gap between row 0's status and its Test button, row
  // 1's position, the build count and the content height.
  Editor e(config_view("aaaa", {"10.0.0.1", "10.0.0.2"}));
  const auto& rows = e.shell.live().editor.rows;
  ASSERT_EQ(rows.size(), 2u) << rig::dump(e.window());
  Fl_Widget* status = rows[0].status;
  Fl_Widget* test = rows[0].test.widget;
  Fl_Widget* below = rows[1].test.widget;
  const int gap = test->y() - (status->y() + status->h());
  const int below_y = below->y();
  const auto builds = e.shell.builds();
  const auto height = e.shell.content_height();

  pellmora_ipc::config::SnmpProbeResult silent;
  silent.outcome = pellmora_ipc::config::ProbeOutcome::NoResponse;
  e.tell({ClientEvent::SnmpProbe{"10.0.0.1", 161, silent}});
  e.pass();
  // The row's status must read exactly this sentence.
  const std::string sentence = silent.user_message("10.0.0.1", 161);
  ASSERT_EQ(std::string(status->label()), sentence);
  EXPECT_EQ(e.shell.builds(), builds) << "grown in place, not rebuilt";
  EXPECT_GE(status->h(),
            pellmora_chrome::text::measure(status->labelfont(), status->labelsize(), sentence, status->w()));
  // Row 0's status grows downward while its Test keeps the same gap beneath it.
  EXPECT_EQ(test->y() - (status->y() + status->h()), gap) << "Test stays below the line";
  const int grown = below->y() - below_y;
  EXPECT_GT(grown, 0);
  // The content height grows by exactly the distance the next row moved.
  EXPECT_EQ(e.shell.content_height(), height + grown);
  EXPECT_EQ(rig::texts_outside_frames(e.window()), std::vector<std::string>{});

  // Built again (a rebuild keeps the report), the row has the room at once.
  e.shell.select_tab(window::Tab::Configuration);
  e.pass();
  const auto& rebuilt = e.shell.live().editor.rows;
  ASSERT_EQ(rebuilt.size(), 2u);
  EXPECT_EQ(std::string(rebuilt[0].status->label()), sentence);
  EXPECT_EQ(rig::texts_outside_frames(e.window()), std::vector<std::string>{});
  // Records the window under the given name.
  rig::document(e.window(), "snmp_row_no_answer");
}

// A host name far wider than the card (one word, no space to wrap at) is
// broken inside the test's sentence, which shows whole within the row.
TEST(EditorX11, TheSentenceOfALongHostWrapsWithinItsRow) {
  // The host is made by repeating a fragment up to 175 characters and ending in 'x'. It has no
  // space, so wrapping must break inside the word.
  std::string host;
  while (host.size() < 175) host += "rack-ups-17.";
  host.resize(175);
  host.back() = 'x';
  Editor e(config_view("aaaa", {host}));
  const auto& rows = e.shell.live().editor.rows;
  ASSERT_EQ(rows.size(), 1u) << rig::dump(e.window());
  pellmora_ipc::config::SnmpProbeResult silent;
  silent.outcome = pellmora_ipc::config::ProbeOutcome::NoResponse;
  e.tell({ClientEvent::SnmpProbe{host, 161, silent}});
  e.pass();
  Fl::flush();
  const Fl_Widget& status = *rows[0].status;
  const std::string sentence = silent.user_message(host, 161);
  ASSERT_EQ(std::string(status.label()), sentence);
  EXPECT_EQ(rig::texts_outside_frames(e.window()), std::vector<std::string>{});
  // Every line of the sentence must be readable within the status frame, against the panel colour.
  EXPECT_EQ(rig::unread_lines(e.window(), {status.x(), status.y(), status.w(), status.h()}, status.y(), sentence,
                              status.labelfont(), status.labelsize(), true,
                              pellmora_chrome::paint::palette(window::SURFACE).panel),
            "");
}

TEST(EditorX11, RemovingARowTakesItsTestAlong) {
  Editor e(config_view("aaaa", {"10.0.0.1", "10.0.0.2"}));
  ASSERT_EQ(e.count("Test"), 2u) << rig::dump(e.window());
  // Test the second row, then remove the first while the test runs.
  e.shell.live().editor.rows[1].test.widget->do_callback();
  e.pass();
  ASSERT_TRUE(e.operate("Remove"));
  e.pass();
  // One row remains, and it still shows Testing…
  ASSERT_EQ(e.count("Test"), 1u);
  EXPECT_NE(e.find("Testing\u2026"), nullptr) << "the remaining row is the one under test";
  // The failure of the test lands on the remaining row, now at index 0, and the probe note names
  // row 0.
  e.tell({ClientEvent::RequestFailed{pellmora_ipc::client::RequestKind::TestSnmp, std::nullopt,
                                     "testing the SNMP target: no answer within the timeout", 0}});
  e.pass();
  EXPECT_NE(e.find("testing the SNMP target: no answer within the timeout"), nullptr) << rig::dump(e.window());
  EXPECT_EQ(e.shell.form().probe_note->row, 0u);
}

TEST(EditorX11, AFailedReadOffersTryAgainAlsoWithoutPrivilege) {
  // The editor starts unprivileged with the read unanswered, so it shows Reading the
  // configuration….
  Editor e(std::nullopt, {}, false);
  EXPECT_NE(e.find("Reading the configuration\u2026"), nullptr) << rig::dump(e.window());
  e.tell({ClientEvent::RequestFailed{pellmora_ipc::client::RequestKind::ConfigView, std::nullopt,
                                     "reading the configuration: not enough privileges", 0}});
  e.pass();
  // A failed read shows its text under the privilege banner.
  EXPECT_NE(e.find("reading the configuration: not enough privileges"), nullptr) << rig::dump(e.window());
  EXPECT_NE(e.find("Administrator rights are needed to change the configuration."), nullptr);
  // Try again is clicked through X. The wait runs passes until one of them sends a read.
  ASSERT_TRUE(rig::click(e.window(), *e.find("Try again")));
  ASSERT_TRUE(rig::wait_until([&] { return Editor::reads(e.pass()) == 1; }));
}

// A read the agent refused for want of privilege cannot succeed on a retry:
// the editor says who may read and change the configuration, and offers no
// "Try again".
TEST(EditorX11, AReadRefusedForWantOfPrivilegeSaysWhoMayAndOffersNoRetry) {
  Editor e(std::nullopt, {}, false);
  // The same failure, marked NotPrivileged, counts as refused.
  e.tell({ClientEvent::RequestFailed{pellmora_ipc::client::RequestKind::ConfigView, std::nullopt,
                                     "reading the configuration: not enough privileges", 0,
                                     pellmora_ipc::message::DenyReason::NotPrivileged}});
  e.pass();
  EXPECT_NE(e.find("The agent refused to show the configuration: only root or members of the pellmora-admin group "
                   "can read and change the configuration."),
            nullptr)
      << rig::dump(e.window());
  // No retry is built, and no text spills outside its frame.
  EXPECT_EQ(e.find("Try again"), nullptr) << rig::dump(e.window());
  EXPECT_EQ(rig::texts_outside_frames(e.window()), std::vector<std::string>{});
}

TEST(EditorX11, WithoutPrivilegeOrLinkTheBannerSaysWhy) {
  Editor e(config_view("aaaa"));
  // After the view is shown, a reconnect without privilege brings up the privilege banner.
  e.tell({ClientEvent::Connected{false, "0.5.3"}});
  e.pass();
  EXPECT_NE(e.find("Administrator rights are needed to change the configuration."), nullptr) << rig::dump(e.window());
  // Losing the link swaps in the not-answering banner. The built sections stay, and Save stays
  // off.
  e.tell({ClientEvent::Disconnected{pellmora_ipc::client::DisconnectClass::NotRunning,
                                    "connect: No such file or directory"}});
  e.pass();
  EXPECT_NE(e.find("The service is not answering \u2014 the configuration cannot be changed."), nullptr);
  EXPECT_NE(e.find("Automatic shutdown"), nullptr) << "the last configuration stays on screen";
  EXPECT_FALSE(e.save_enabled());
}

}  // namespace
}  // namespace pellmora_settings::page
