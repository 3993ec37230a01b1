// The main window on the rig's X server, fed a console the test writes: what
// rebuilds a page and what only refreshes it, the scroll rules, and what the
// buttons record for the next pass.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Scroll.H>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pellmora_chrome/paint.hpp>
#include <pellmora_chrome/testing/ink.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_settings/app.hpp>
#include <pellmora_settings/window.hpp>
#include <pellmora_settings/words.hpp>

namespace pellmora_settings::window {
namespace {

namespace rig = pellmora_chrome::testing;
using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::client::ClientRequest;
using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::payload::ServiceStatus;

constexpr std::uint64_t NOW = 1'800'000'000;

DeviceView ups(std::string uid, std::string model, std::uint32_t flags, std::vector<std::string> caps) {
  DeviceView d;
  d.device_uid = std::move(uid);
  d.model = std::move(model);
  d.capabilities = std::move(caps);
  DeviceState s;
  s.ts = static_cast<std::int64_t>(NOW);  // read just now: no age to tell
  s.status_flags = flags;
  s.battery_charge = 87.0;
  s.input_voltage = 230.0;
  d.state = s;
  return d;
}

ServiceStatus status_of(std::string product = "UPS") {
  ServiceStatus s;
  s.agent_version = "0.5.3";
  s.source = "mock";
  s.tick_interval_s = 30;
  s.branding.raw_product_name = std::move(product);
  return s;
}

struct Window {
  state::Console console;
  Shell shell = Shell::open(console, rig::fonts());

  Window() {
    tell({ClientEvent::Connected{true, "0.5.3"}});
    tell({ClientEvent::ServiceStatus{status_of()}});
    tell({ClientEvent::Snapshot{
        {ups("usb:serial:A", "Back-UPS 700", 0x1, {"beeper_enable", "battery_test_quick", "battery_test_deep"})}}});
    EXPECT_TRUE(rig::wait_viewable(*shell.chrome().window));
  }
  void tell(ClientEvent event) { console.apply_at(std::move(event), NOW); }
  Requests pass(std::uint64_t now = NOW) { return shell.sync(console, now); }
  const Fl_Window& window() { return *shell.chrome().window; }
  Fl_Widget* find(std::string_view label) { return rig::find_labelled(window(), label); }
  bool click(std::string_view label) {
    Fl_Widget* w = find(label);
    return w != nullptr && rig::click(window(), *w);
  }
  // Clicks the strip's tab at `index`.
  bool click_tab(int index) {
    const Fl_Widget& strip = *shell.tab_strip();
    const auto font = rig::fonts().regular;
    const auto spans = pellmora_chrome::tabs::spans(
        {pellmora_chrome::text::width(font, 14, "Status"), pellmora_chrome::text::width(font, 14, "Configuration")});
    const auto at = rig::screen_rect(rig::xid_of(window()));
    const auto& span = spans.at(static_cast<std::size_t>(index));
    return at && rig::move_pointer(at->x + strip.x() + span.x + span.w / 2, at->y + strip.y() + strip.h() / 2) &&
           rig::xdotool({"click", "1"}) &&
           rig::wait_until([&] { return shell.tab() == Tab{static_cast<std::uint8_t>(index)}; });
  }
  // How far the page is scrolled, from where a widget stands now and where it
  // stood at the top.
  int top_of_title = 0;
  int scrolled(std::string_view title) {
    const Fl_Widget* w = find(title);
    return w == nullptr ? -1 : top_of_title - w->y();
  }
  // Clicks, then lets the click's events be handled.
  bool press(std::string_view label) {
    if (!click(label)) return false;
    rig::wait_until([] { return false; }, std::chrono::milliseconds(200));
    return true;
  }
};

TEST(SettingsShell, RebuildsOnlyWhenWhatThePageShowsChanges) {
  Window w;
  w.pass();
  const auto first = w.shell.builds();
  ASSERT_NE(w.find("Back-UPS 700"), nullptr) << rig::dump(w.window());
  ASSERT_NE(w.find("87%"), nullptr);

  // A push with a new time stamp and a battery voltage the card does not show.
  DeviceState same = *w.console.devices[0].state;
  same.ts += 30;
  same.battery_voltage = 13.6;
  w.tell({ClientEvent::Push{{pellmora_ipc::payload::Push::Sample{"usb:serial:A", same}}}});
  w.pass();
  EXPECT_EQ(w.shell.builds(), first);

  DeviceState lower = same;
  lower.battery_charge = 86.4;  // shown as 86%
  w.tell({ClientEvent::Push{{pellmora_ipc::payload::Push::Sample{"usb:serial:A", lower}}}});
  w.pass();
  EXPECT_EQ(w.shell.builds(), first + 1);
  EXPECT_NE(w.find("86%"), nullptr);

  // The brand's name retitles the window and its bar without a rebuild.
  w.tell({ClientEvent::ServiceStatus{status_of("Acme Power")}});
  w.pass();
  EXPECT_EQ(w.shell.builds(), first + 1);
  EXPECT_STREQ(w.window().label(), "Acme Power");

  // Switching tabs builds the other page at the top even when nothing changed.
  ASSERT_TRUE(w.click_tab(1));
  w.pass();
  EXPECT_EQ(w.shell.tab(), Tab::Configuration);
  EXPECT_EQ(w.shell.builds(), first + 2);
  EXPECT_NE(w.find("Diagnostics"), nullptr);
  w.pass();
  EXPECT_EQ(w.shell.builds(), first + 2);
}

TEST(SettingsShell, TheConfigurationTabRefreshesItsValuesInPlace) {
  Window w;
  w.shell.select_tab(Tab::Configuration);
  w.pass();
  auto built = w.shell.builds();
  ASSERT_NE(w.find("live (agent 0.5.3, privileged session)"), nullptr) << rig::dump(w.window());
  EXPECT_NE(w.find("No event recorded."), nullptr);
  EXPECT_NE(w.find("30 s"), nullptr);

  auto status = status_of();
  status.tick_interval_s = 10;
  status.buffer_depth = 42;
  w.tell({ClientEvent::ServiceStatus{status}});
  w.tell(
      {ClientEvent::Push{{pellmora_ipc::payload::Push::Event{"usb:serial:A", 1, 2, static_cast<std::int64_t>(NOW)}}}});
  w.pass();
  EXPECT_EQ(w.shell.builds(), built);
  EXPECT_NE(w.find("10 s"), nullptr);
  EXPECT_NE(w.find("42"), nullptr);
  EXPECT_NE(w.find("just now  \u2014  Back-UPS 700  \u2014  Switched to battery"), nullptr) << rig::dump(w.window());

  // Enrolled with a cloud that does not answer: the header names the cloud's
  // host and the agent, and says that the cloud does not answer, as the
  // Diagnostics' "Cloud reachable" does; once it answers, the line says so
  // in place.
  status.enrolled = true;
  status.cloud_url = "https://cloud.example.com:8443/api";
  status.agent_id = "ag-7";
  status.cloud_reachable = false;
  w.tell({ClientEvent::ServiceStatus{status}});
  w.pass();
  EXPECT_EQ(w.shell.builds(), built + 1);
  EXPECT_NE(w.find("Enrolled with cloud.example.com:8443"), nullptr) << rig::dump(w.window());
  EXPECT_EQ(w.find("Connected to cloud.example.com:8443"), nullptr) << "not while the cloud does not answer";
  EXPECT_NE(w.find("The cloud is not answering; readings wait in the queue."), nullptr) << rig::dump(w.window());
  EXPECT_NE(w.find("No"), nullptr);
  EXPECT_NE(w.find("Agent ag-7"), nullptr);
  EXPECT_NE(w.find("Enrolled"), nullptr);
  rig::document(w.window(), "settings_enrolled_cloud_not_answering");
  ++built;
  status.cloud_reachable = true;
  w.tell({ClientEvent::ServiceStatus{status}});
  w.pass();
  EXPECT_EQ(w.shell.builds(), built);
  EXPECT_NE(w.find("The cloud is answering."), nullptr) << rig::dump(w.window());
  EXPECT_EQ(w.find("The cloud is not answering; readings wait in the queue."), nullptr);

  // A lost link changes the shape (Refresh is disabled): a rebuild, with the
  // disconnection text in the detail line.
  w.tell({ClientEvent::Disconnected{pellmora_ipc::client::DisconnectClass::NotRunning,
                                    "connect: No such file or directory"}});
  w.pass();
  EXPECT_EQ(w.shell.builds(), built + 1);
  EXPECT_NE(w.find("connect: No such file or directory"), nullptr);
}

// The agent stops while the cloud answered: the status it sent last no longer
// tells anything of the cloud, and the header says only what is known, read
// on the screen; once the agent answers again, the line follows its status.
TEST(SettingsShell, TheHeaderSaysNothingOfTheCloudWhileTheAgentIsNotAnswering) {
  Window w;
  auto status = status_of();
  status.enrolled = true;
  status.cloud_url = "https://cloud.example.com:8443/api";
  status.agent_id = "ag-7";
  status.cloud_reachable = true;
  w.tell({ClientEvent::ServiceStatus{status}});
  w.shell.select_tab(Tab::Configuration);
  w.pass();
  ASSERT_NE(w.find("The cloud is answering."), nullptr) << rig::dump(w.window());

  w.tell({ClientEvent::Disconnected{pellmora_ipc::client::DisconnectClass::NotRunning,
                                    "connect: No such file or directory"}});
  w.pass();
  EXPECT_EQ(w.find("The cloud is answering."), nullptr) << rig::dump(w.window());
  const Fl_Widget* line = w.shell.live().cloud;
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::string_view(line->label()), words::CLOUD_UNKNOWN);
  Fl::flush();
  EXPECT_EQ(
      rig::unread_lines(w.window(), {line->x(), line->y(), line->w(), line->h()}, line->y(), line->label(),
                        line->labelfont(), line->labelsize(), true, pellmora_chrome::paint::palette(SURFACE).panel),
      "");
  EXPECT_EQ(rig::texts_outside_frames(w.window()), std::vector<std::string>{});

  w.tell({ClientEvent::Connected{true, "0.5.3"}});
  w.pass();
  EXPECT_NE(w.find("The cloud is answering."), nullptr) << rig::dump(w.window());
}

// The Diagnostics card's values are set after the card was laid out: a longer
// text stays inside its frame, and a shorter one after it leaves nothing of
// the longer one behind.
TEST(SettingsShell, DiagnosticsTextsStayInsideTheirFramesAsTheyChange) {
  Window w;
  w.shell.select_tab(Tab::Configuration);
  w.pass();
  const Fl_Scroll& page = *w.shell.scroll_area();
  const auto shot = [&] { return rig::picture(w.window(), page.x(), page.y(), page.w() - 20, page.h()); };
  // The server draws after FLTK flushes: pictures are compared once they stop
  // changing, and only once there is one (none while the window manager has
  // not yet mapped the window).
  rig::Picture first = shot();
  ASSERT_TRUE(rig::wait_until([&] {
    rig::Picture again = shot();
    const bool settled = again.w > 0 && rig::differing(again, first) == 0;
    first = std::move(again);
    return settled;
  }));

  const std::string failure =
      "The agent did not answer the request within 20 seconds; it may be busy writing its outbox or stopping. "
      "Try again in a moment, and look at the agent's log when it keeps failing.";
  w.tell({ClientEvent::RequestFailed{pellmora_ipc::client::RequestKind::Snapshot, std::nullopt, failure}});
  w.pass();
  ASSERT_NE(w.find(failure), nullptr) << rig::dump(w.window());
  EXPECT_EQ(rig::texts_outside_frames(w.window()), std::vector<std::string>{});
  EXPECT_TRUE(rig::wait_until([&] { return rig::differing(shot(), first) > 0; })) << "the failure shows";

  w.tell({ClientEvent::ServiceStatus{status_of()}});  // an answer clears the failure
  w.pass();
  ASSERT_EQ(w.find(failure), nullptr);
  EXPECT_TRUE(rig::wait_until([&] { return rig::differing(shot(), first) == 0; }))
      << "pixels of the longer text stayed: " << rig::differing(shot(), first) << " differ between "
      << rig::keep(first, "diagnostics-before") << " and " << rig::keep(shot(), "diagnostics-after");

  // The agent stops: the page is built for the longer sentences it then shows.
  w.tell({ClientEvent::Disconnected{pellmora_ipc::client::DisconnectClass::NotRunning,
                                    "connect: No such file or directory (while opening /run/pellmora/agent.sock "
                                    "as the agent's socket, which the service creates when it starts)"}});
  w.pass();
  const std::string summary =
      "interrupted \u2014 The UPS agent service does not appear to be running on this computer.";
  Fl_Widget* connection = w.find(summary);
  ASSERT_NE(connection, nullptr) << rig::dump(w.window());
  EXPECT_GE(connection->h(),
            pellmora_chrome::text::measure(connection->labelfont(), connection->labelsize(), summary, connection->w()));
  EXPECT_EQ(rig::texts_outside_frames(w.window()), std::vector<std::string>{});
  rig::document(w.window(), "diagnostics_agent_stopped");
}

TEST(SettingsShell, StatusPageWithoutALiveLinkOrWithoutReadings) {
  state::Console console;
  Shell shell = Shell::open(console, rig::fonts());
  ASSERT_TRUE(rig::wait_viewable(*shell.chrome().window));
  const Fl_Window& window = *shell.chrome().window;
  auto shows = [&](std::string_view label) { return rig::find_labelled(window, label) != nullptr; };

  // Connecting, nothing known yet: the banner alone, with no "last known
  // values" and no word on UPSes; no detail, no shutdown line, no invitation.
  shell.sync(console, NOW);
  EXPECT_TRUE(shows("The UPS service is not answering.")) << rig::dump(window);
  EXPECT_FALSE(shows("The UPS service is not answering \u2014 last known values"));
  EXPECT_FALSE(shows("The UPS agent service does not appear to be running on this computer."));
  EXPECT_FALSE(shows("This agent is not connected to a cloud."));
  EXPECT_FALSE(shows("The agent is not seeing any UPS."));

  // A refused connection has its own headline and sentence.
  console.apply_at({ClientEvent::Disconnected{pellmora_ipc::client::DisconnectClass::AccessRefused, "owner"}}, NOW);
  shell.sync(console, NOW);
  EXPECT_TRUE(shows("Connection refused.")) << rig::dump(window);
  EXPECT_TRUE(
      shows("Something on this computer is answering in place of the UPS service. It is not being used, for "
            "safety. Check that the \u201cpellmora-agent\u201d service is running."));

  // Connected: no banner; a source that is unavailable says why.
  console.apply_at({ClientEvent::Connected{true, "0.5.3"}}, NOW);
  auto status = status_of();
  status.source_unavailable = "No USB UPS was found.";
  status.shutdown = pellmora_ipc::shutdown::ShutdownStatus{true, ""};
  console.apply_at({ClientEvent::ServiceStatus{status}}, NOW);
  shell.sync(console, NOW);
  EXPECT_FALSE(shows("Connection refused \u2014 last known values"));
  EXPECT_TRUE(shows("No USB UPS was found."));
  EXPECT_TRUE(shows("Automatic shutdown: off. This computer will not be shut down when the power fails."))
      << "an empty mains UPS is off";

  // A UPS without a reading shows its title and nothing else, whatever it offers.
  auto silent = ups("usb:serial:S", "Silent UPS", 0, {"beeper_enable"});
  silent.state.reset();
  console.apply_at({ClientEvent::Snapshot{{silent}}}, NOW);
  shell.sync(console, NOW);
  EXPECT_TRUE(shows("Silent UPS"));
  EXPECT_TRUE(shows("No reading received."));
  EXPECT_FALSE(shows("Enable beeper"));
  EXPECT_FALSE(shows("Battery charge"));

  // Flags with no known bit read as the em dash.
  console.apply_at({ClientEvent::Snapshot{{ups("usb:serial:S", "Silent UPS", 0x400, {})}}}, NOW);
  shell.sync(console, NOW);
  EXPECT_TRUE(shows("Status: \u2014")) << rig::dump(window);
}

std::optional<std::pair<std::string, std::uint8_t>> command_of(const ClientRequest& r) {
  const auto* c = std::get_if<ClientRequest::SendCommand>(&r.kind);
  if (c == nullptr) return std::nullopt;
  return std::pair{c->device_uid, c->code};
}

TEST(SettingsShell, ButtonsOnlyRecordWhatTheNextPassSends) {
  Window w;
  w.tell({ClientEvent::Snapshot{
      {ups("usb:serial:A", "Back-UPS 700", 0x1, {"beeper_enable", "battery_test_quick", "battery_test_deep"}),
       ups("usb:serial:B", "Smart-UPS 1500", 0x1, {"beeper_mute"})}}});
  w.pass();
  // Two battery-test presses between passes: only the second one waits, and
  // nothing is sent for either.
  ASSERT_TRUE(w.press("Quick battery test"));
  ASSERT_TRUE(w.press("Deep battery test"));
  EXPECT_TRUE(w.pass().empty());
  EXPECT_EQ(w.shell.take_confirmation(), (Confirmation{"usb:serial:A", 5}));
  EXPECT_EQ(w.shell.take_confirmation(), std::nullopt);

  // Requests queued by several presses leave together, in the order pressed.
  ASSERT_TRUE(w.press("Mute beeper"));
  ASSERT_TRUE(w.press("Enable beeper"));
  const auto sent = w.pass();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(command_of(sent[0]), std::pair(std::string("usb:serial:B"), std::uint8_t{3}));
  EXPECT_EQ(command_of(sent[1]), std::pair(std::string("usb:serial:A"), std::uint8_t{1}));
  EXPECT_TRUE(w.pass().empty());

  // The invitation's button raises the one-shot flag.
  ASSERT_TRUE(w.press("Connect to the cloud"));
  EXPECT_TRUE(w.shell.take_open_enrolment());
  EXPECT_FALSE(w.shell.take_open_enrolment());
}

TEST(SettingsShell, WithoutPrivilegeTheButtonsAreDisabledAndTheNotesSayWhy) {
  Window w;
  w.tell({ClientEvent::Connected{false, "0.5.3"}});
  w.pass();
  EXPECT_NE(w.find("Administrator rights are needed to connect the agent."), nullptr) << rig::dump(w.window());
  EXPECT_NE(w.find("Administrator rights are needed to send commands."), nullptr);
  ASSERT_TRUE(w.press("Enable beeper"));
  ASSERT_TRUE(w.press("Quick battery test"));
  ASSERT_TRUE(w.press("Connect to the cloud"));
  EXPECT_TRUE(w.pass().empty());
  EXPECT_EQ(w.shell.take_confirmation(), std::nullopt);
  EXPECT_FALSE(w.shell.take_open_enrolment());
}

TEST(SettingsShell, ScrollsTallPagesAndPinsShortOnes) {
  Window w;
  std::vector<DeviceView> many;
  for (int i = 0; i < 9; ++i)
    many.push_back(ups("usb:serial:" + std::to_string(i), "UPS " + std::to_string(i), 0x1, {"beeper_enable"}));
  w.tell({ClientEvent::Snapshot{many}});
  w.pass();
  Fl_Scroll& area = *w.shell.scroll_area();
  const int visible = area.h();
  ASSERT_GT(w.shell.content_height(), visible);
  ASSERT_NE(w.find("UPS 0"), nullptr);
  w.top_of_title = w.find("UPS 0")->y();

  ASSERT_TRUE(rig::focus(w.window()));
  const auto centre = rig::screen_centre(w.window(), area);
  ASSERT_TRUE(centre);
  ASSERT_TRUE(rig::move_pointer(centre->first, centre->second));
  ASSERT_TRUE(rig::xdotool({"click", "5"}));  // the wheel towards the user
  ASSERT_TRUE(rig::wait_until([&] { return w.shell.offset() != 0; }));
  w.pass();
  const int wheel = visible / 6 >= 25 ? visible / 6 : 24;
  EXPECT_EQ(w.shell.offset(), wheel);
  EXPECT_EQ(w.scrolled("UPS 0"), wheel);

  {
    // The scrollbar stands over the scroll area's right edge: a repaint of
    // the area must not leave it hidden.
    const std::string shot = ::testing::TempDir() + "settings-scrolled.png";
    Fl::flush();
    ASSERT_TRUE(rig::screenshot(rig::xid_of(w.window()), shot));
    const auto bar_y = area.y() + 6 + 20;
    const auto px = rig::run({"convert", shot, "-format", "%[pixel:p{748," + std::to_string(bar_y) + "}]", "info:"});
    EXPECT_NE(px.out, "srgb(11,14,22)") << "no scrollbar in " << shot;
  }
  ASSERT_TRUE(rig::xdotool({"key", "Next"}));
  ASSERT_TRUE(rig::wait_until([&] { return w.shell.offset() != wheel; }));
  w.pass();
  EXPECT_EQ(w.scrolled("UPS 0"), wheel + (visible - 24) - 24);

  // Far past the end: held at the last position; far before the top: 0.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(rig::xdotool({"key", "Next"}));
  rig::wait_until([] { return false; }, std::chrono::milliseconds(300));
  w.pass();
  EXPECT_EQ(w.scrolled("UPS 0"), w.shell.content_height() - visible);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(rig::xdotool({"key", "Prior"}));
  rig::wait_until([] { return false; }, std::chrono::milliseconds(300));
  w.pass();
  EXPECT_EQ(w.shell.offset(), 0);
  EXPECT_EQ(w.scrolled("UPS 0"), 0);

  // A rebuild shows the new page from its top; a short page never scrolls.
  ASSERT_TRUE(rig::xdotool({"key", "Next"}));
  rig::wait_until([] { return false; }, std::chrono::milliseconds(300));
  w.pass();
  ASSERT_GT(w.scrolled("UPS 0"), 0);
  w.tell({ClientEvent::Snapshot{{many[0]}}});
  w.pass();
  EXPECT_EQ(w.scrolled("UPS 0"), 0);
  ASSERT_LT(w.shell.content_height(), visible);
  ASSERT_TRUE(rig::xdotool({"key", "Next"}));
  ASSERT_TRUE(rig::xdotool({"click", "5"}));
  rig::wait_until([] { return false; }, std::chrono::milliseconds(300));
  w.pass();
  EXPECT_EQ(w.shell.offset(), 0);
  EXPECT_EQ(w.scrolled("UPS 0"), 0);
  EXPECT_NE(w.find("UPS 0"), nullptr);
}

// A UPS's name from outside shows whole and as it is in its card's title,
// whatever "@", "&" or markup it holds, wrapped to the card and no wider.
TEST(SettingsShell, ACardTitleShowsTheUpsNameLiterally) {
  std::string long_name;
  while (long_name.size() < 200) long_name += "Rack-Tower-UPS-";
  long_name.resize(200);
  const std::string names[] = {"@",
                               "@@",
                               "@home",
                               "&",
                               "&&",
                               "<b>UPS</b>",
                               "Rack & Tower <b>UPS</b> 3000 @home /lab",
                               long_name,
                               "\u05d0\u05e1\u05e4\u05e7\u05ea \u05db\u05d5\u05d7 @2"};
  Window w;
  for (const std::string& name : names) {
    w.tell({ClientEvent::Snapshot{{ups("snmp:rack", name, 0x1, {})}}});
    w.pass();
    Fl::flush();
    const Fl_Widget* title = w.find(name);
    ASSERT_NE(title, nullptr) << name;
    const auto& bold = rig::fonts().bold;
    EXPECT_EQ(title->h(), pellmora_chrome::text::measure(bold, 15, name, title->w())) << name;
    EXPECT_EQ(rig::unread_lines(w.window(), {title->x(), title->y(), title->w(), title->h()}, title->y(), name, bold,
                                15, true, pellmora_chrome::paint::palette(SURFACE).panel),
              "")
        << name;
    EXPECT_TRUE(rig::texts_outside_frames(w.window()).empty()) << name;
    if (name.starts_with("Rack & Tower")) rig::document(w.window(), "status_card_name_with_at_and_markup");
  }
}

// An agent without a configured UPS names its source in a sentence: the
// Diagnostics row grows to show all of it.
TEST(SettingsShell, TheDiagnosticsSourceRowGrowsToItsSentence) {
  Window w;
  ServiceStatus s = status_of();
  s.source =
      "none: no UPS is configured yet. Set \"source\" (usb, snmp or mock) with pellmora-agent config set, or in "
      "the editor above, and the agent starts reading it at once.";
  w.tell({ClientEvent::ServiceStatus{s}});
  w.shell.select_tab(Tab::Configuration);
  w.pass();
  Fl::flush();
  const Fl_Widget* source = w.find(s.source);
  ASSERT_NE(source, nullptr) << rig::dump(w.window());
  const auto& bold = rig::fonts().bold;
  EXPECT_GE(source->h(), pellmora_chrome::text::measure(bold, 14, s.source, source->w()));
  EXPECT_EQ(rig::unread_lines(w.window(), {source->x(), source->y(), source->w(), source->h()}, source->y(), s.source,
                              bold, 14, true, pellmora_chrome::paint::palette(SURFACE).panel),
            "");
  rig::document(w.window(), "diagnostics_source_sentence");
}

// Tab walks the focus through the buttons of a page taller than the window:
// each widget that takes the focus stands in the visible part of the page,
// which scrolls down as the focus goes below it.
TEST(SettingsShell, TabScrollsTheFocusedWidgetIntoView) {
  Window w;
  std::vector<DeviceView> many;
  for (int i = 0; i < 9; ++i)
    many.push_back(ups("usb:serial:" + std::to_string(i), "UPS " + std::to_string(i), 0x1, {"beeper_enable"}));
  w.tell({ClientEvent::Snapshot{many}});
  w.pass();
  Fl_Scroll& area = *w.shell.scroll_area();
  ASSERT_GT(w.shell.content_height(), area.h());
  ASSERT_TRUE(rig::focus(w.window()));
  int beyond_the_first_screen = 0;
  const Fl_Widget* last = Fl::focus();
  for (int i = 0; i < 16 && beyond_the_first_screen < 2; ++i) {
    ASSERT_TRUE(rig::xdotool({"key", "Tab"}));
    ASSERT_TRUE(rig::wait_until([&] { return Fl::focus() != last; })) << "Tab " << i + 1;
    last = Fl::focus();
    w.pass();
    if (last == nullptr || area.contains(last) == 0) continue;
    if (w.shell.offset() > 0) ++beyond_the_first_screen;
    EXPECT_GE(last->y(), area.y()) << "Tab " << i + 1;
    EXPECT_LE(last->y() + last->h(), area.y() + area.h()) << "Tab " << i + 1;
  }
  EXPECT_GE(beyond_the_first_screen, 2) << "the focus never went below the first screen";
}

}  // namespace
}  // namespace pellmora_settings::window

namespace pellmora_settings::app {
namespace {

namespace rig = pellmora_chrome::testing;
using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::client::ClientRequest;

constexpr std::uint64_t UI_NOW = 1'800'000'000;

pellmora_ipc::payload::DeviceView tested_ups() {
  pellmora_ipc::payload::DeviceView d;
  d.device_uid = "usb:serial:T";
  d.model = "Test UPS";
  d.capabilities = {"battery_test_quick", "battery_test_deep"};
  d.state = pellmora_ipc::payload::DeviceState{};
  return d;
}

struct UiRig {
  state::Console console;
  Ui ui = Ui::open(console, rig::fonts());

  UiRig() {
    console.apply_at({ClientEvent::Connected{true, "0.5.3"}}, UI_NOW);
    pellmora_ipc::payload::ServiceStatus status;
    status.agent_version = "0.5.3";
    console.apply_at({ClientEvent::ServiceStatus{status}}, UI_NOW);
    console.apply_at({ClientEvent::Snapshot{{tested_ups()}}}, UI_NOW);
    EXPECT_TRUE(rig::wait_viewable(*ui.shell().chrome().window))
        << rig::run({"xwininfo", "-id", rig::xid_of(*ui.shell().chrome().window)}).out
        << rig::run({"xwininfo", "-root", "-children"}).out << rig::run({"pgrep", "-a", "openbox"}).out;
    ui.sync(console, UI_NOW);
  }
  const Fl_Window& main() { return *ui.shell().chrome().window; }
  bool press(std::string_view label) {
    Fl_Widget* w = rig::find_labelled(main(), label);
    if (w == nullptr || !rig::click(main(), *w)) return false;
    rig::wait_until([] { return false; }, std::chrono::milliseconds(200));
    return true;
  }
};

TEST(SettingsUi, OneEnrolmentDialogHoweverOftenItIsAskedFor) {
  UiRig r;
  ASSERT_TRUE(r.press("Connect to the cloud"));
  EXPECT_TRUE(r.ui.sync(r.console, UI_NOW).empty());
  ASSERT_NE(r.ui.enrol(), nullptr);
  Fl_Window* first = &r.ui.enrol()->window();
  EXPECT_TRUE(rig::wait_viewable(*first));
  // The main window is still there to be pressed again.
  ASSERT_TRUE(r.press("Connect to the cloud"));
  r.ui.sync(r.console, UI_NOW);
  ASSERT_NE(r.ui.enrol(), nullptr);
  EXPECT_EQ(&r.ui.enrol()->window(), first);
  EXPECT_FALSE(r.ui.shell().take_open_enrolment()) << "the pass cleared the flag";

  r.ui.close_dialogs();
  EXPECT_FALSE(first->shown());
  r.ui.sync(r.console, UI_NOW);
  EXPECT_EQ(r.ui.enrol(), nullptr) << "a hidden dialog counts as closed";
}

// Closed while "Connecting…": the outcome comes to the Configuration tab's
// request line, since the dialog is no longer there to show it.
TEST(SettingsUi, AnEnrolmentOutcomeAfterTheDialogWasClosedShowsOnTheConfigurationTab) {
  UiRig r;
  ASSERT_TRUE(r.press("Connect to the cloud"));
  r.ui.sync(r.console, UI_NOW);
  ASSERT_NE(r.ui.enrol(), nullptr);
  auto& dialog = *r.ui.enrol();
  ASSERT_TRUE(rig::wait_viewable(dialog.window()));
  dialog.parts().address.input->value("cloud.example.com");
  dialog.parts().address.input->do_callback();
  dialog.parts().code.input->value("K7Q2ZP9M");
  dialog.parts().code.input->do_callback();
  r.ui.sync(r.console, UI_NOW);
  dialog.parts().connect.widget->do_callback();
  const auto sent = r.ui.sync(r.console, UI_NOW);
  ASSERT_EQ(sent.size(), 1U);
  ASSERT_TRUE(std::holds_alternative<ClientRequest::Enroll>(sent[0].kind));

  // The window manager's close while the cloud has not answered yet.
  dialog.window().hide();
  r.ui.sync(r.console, UI_NOW);
  ASSERT_NE(r.ui.enrol(), nullptr) << "the request is still out";
  EXPECT_EQ(r.ui.shell().tab(), window::Tab::Status);
  // "Connect to the cloud" meanwhile shows the attempt that runs.
  ASSERT_TRUE(r.press("Connect to the cloud"));
  r.ui.sync(r.console, UI_NOW);
  ASSERT_TRUE(rig::wait_viewable(dialog.window()));
  EXPECT_STREQ(dialog.parts().status->label(), dialog::CONNECTING);
  EXPECT_FALSE(dialog.parts().connect.state->enabled);
  dialog.window().hide();  // and closed again
  r.ui.sync(r.console, UI_NOW);

  // The failure as the session client reports it: it is also the console's
  // latest request failure, which the labelled outcome stands for at once.
  const std::string outcome = "The server did not answer in time.";
  r.console.apply_at({ClientEvent::RequestFailed{pellmora_ipc::client::RequestKind::Enroll, std::nullopt, outcome}},
                     UI_NOW);
  ASSERT_EQ(r.console.request_error, outcome);
  r.ui.sync(r.console, UI_NOW);
  EXPECT_EQ(r.ui.enrol(), nullptr);
  r.ui.sync(r.console, UI_NOW);
  EXPECT_EQ(r.ui.shell().tab(), window::Tab::Configuration);
  const auto& lines = r.ui.shell().live().diagnostics;
  ASSERT_GT(lines.size(), 2U);
  EXPECT_EQ(std::string(lines[2]->label()), "Connecting to the cloud: " + outcome);
  EXPECT_EQ(rig::texts_outside_frames(r.main()), std::vector<std::string>{});
  rig::document(r.main(), "enrolment_outcome_after_close");

  // A new attempt shows its own outcome in its dialog.
  r.ui.shell().select_tab(window::Tab::Status);
  r.ui.sync(r.console, UI_NOW);
  ASSERT_TRUE(r.press("Connect to the cloud"));
  r.ui.sync(r.console, UI_NOW);
  EXPECT_NE(r.ui.enrol(), nullptr);
  EXPECT_EQ(r.ui.shell().enrolment_outcome(), std::nullopt);
}

TEST(SettingsUi, ABatteryTestWaitsForItsConfirmationAndANewPressReplacesIt) {
  UiRig r;
  ASSERT_TRUE(r.press("Quick battery test"));
  EXPECT_TRUE(r.ui.sync(r.console, UI_NOW).empty());
  ASSERT_NE(r.ui.confirm(), nullptr);
  EXPECT_EQ(r.ui.confirm()->code(), 4);
  // A window of its own, not one embedded in the page the last pass built.
  EXPECT_EQ(r.ui.confirm()->window().parent(), nullptr);
  const Fl_Window* quick = &r.ui.confirm()->window();
  ASSERT_TRUE(rig::wait_viewable(*quick));

  ASSERT_TRUE(r.press("Deep battery test"));
  EXPECT_TRUE(r.ui.sync(r.console, UI_NOW).empty());
  ASSERT_NE(r.ui.confirm(), nullptr);
  EXPECT_EQ(r.ui.confirm()->code(), 5);
  EXPECT_EQ(r.ui.confirm()->device_uid(), "usb:serial:T");
  ASSERT_TRUE(rig::wait_viewable(r.ui.confirm()->window()));

  Fl_Widget* run = rig::find_labelled(r.ui.confirm()->window(), "Run the test");
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(rig::click(r.ui.confirm()->window(), *run));
  std::vector<ClientRequest> sent;
  rig::wait_until([&] {
    for (auto& q : r.ui.sync(r.console, UI_NOW)) sent.push_back(std::move(q));
    return r.ui.confirm() == nullptr;
  });
  for (int i = 0; i < 5; ++i) {
    rig::wait_until([] { return false; }, std::chrono::milliseconds(50));
    for (auto& q : r.ui.sync(r.console, UI_NOW)) sent.push_back(std::move(q));
  }
  ASSERT_EQ(sent.size(), 1U);
  const auto* command = std::get_if<ClientRequest::SendCommand>(&sent[0].kind);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->device_uid, "usb:serial:T");
  EXPECT_EQ(command->code, 5);
}

}  // namespace
}  // namespace pellmora_settings::app
