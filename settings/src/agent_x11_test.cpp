// The window's own parts in this process — the session client on its runtime
// thread, the console and the window — against the real agent on its
// simulated source (or a recorded USB UPS), in private folders, on the rig's
// X server. The screenshots go to <build>/settings/screenshots.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <client/testing/cloud_suite.hpp>
#include <pellmora/version.hpp>
#include <pellmora/testing/agent_sandbox.hpp>
#include <snmp/testing/snmpd.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora_chrome/paint.hpp>
#include <pellmora_chrome/tabs.hpp>
#include <pellmora_chrome/testing/ink.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/connect.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>
#include <pellmora_ipc/transport.hpp>
#include <pellmora_settings/app.hpp>
#include <pellmora_settings/form.hpp>
#include <pellmora_settings/words.hpp>

namespace pellmora_settings {
namespace {

namespace fs = std::filesystem;
namespace rig = pellmora_chrome::testing;
using namespace std::chrono_literals;
using pellmora::testing::AgentSandbox;
using pellmora::testing::Process;
using pellmora::testing::ScopedEnv;
using pellmora_ipc::client::ClientRequest;

constexpr auto PATIENCE = 60s;

fs::path screenshot_dir() {
  const fs::path dir = fs::path(PELLMORA_BINARY_DIR) / "settings" / "screenshots";
  fs::create_directories(dir);
  return dir;
}

// The program's loop in this process, with the requests of every pass kept.
class Desk {
 public:
  explicit Desk(pellmora_ipc::client::Opener opener = {}) {
    session_.emplace(std::move(opener));
    ui_.emplace(app::Ui::open(console, rig::fonts()));
    EXPECT_TRUE(rig::wait_viewable(window()));
  }
  ~Desk() {
    ui_->close_dialogs();
    session_->stop();
    ui_.reset();
  }

  void pass() {
    for (auto& event : session_->take_events()) console.apply(std::move(event));

    for (auto& request : ui_->sync(console, app::now())) {
      sent.push_back(request);
      session_->send(std::move(request));
    }
  }
  // Runs the loop until `done` holds.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = PATIENCE) {
    return rig::wait_until(
        [&] {
          pass();
          return done();
        },
        limit);
  }
  bool shows(std::string_view label) { return rig::find_labelled(window(), label) != nullptr; }
  bool until_shown(std::string_view label) {
    return until([&] { return shows(label); });
  }
  bool press(std::string_view label) {
    Fl_Widget* w = rig::find_labelled(window(), label);
    return w != nullptr && rig::click(window(), *w);
  }
  bool click_tab(int index) {
    const Fl_Widget& strip = *ui_->shell().tab_strip();
    const auto font = rig::fonts().regular;
    const auto spans = pellmora_chrome::tabs::spans(
        {pellmora_chrome::text::width(font, 14, "Status"), pellmora_chrome::text::width(font, 14, "Configuration")});
    const auto at = rig::screen_rect(rig::xid_of(window()));
    const auto& span = spans.at(static_cast<std::size_t>(index));
    return at && rig::move_pointer(at->x + strip.x() + span.x + span.w / 2, at->y + strip.y() + strip.h() / 2) &&
           rig::xdotool({"click", "1"});
  }
  std::string shot(const std::string& name) { return shot_of(window(), name); }
  std::string shot_of(const Fl_Window& which, const std::string& name) {
    until([] { return false; }, 600ms);  // let the last redraws land
    const fs::path path = screenshot_dir() / (name + ".png");
    EXPECT_TRUE(rig::screenshot(rig::xid_of(which), path.string())) << path;
    return path.string();
  }
  std::size_t commands_sent() const {
    std::size_t n = 0;
    for (const auto& r : sent) n += std::holds_alternative<ClientRequest::SendCommand>(r.kind);
    return n;
  }
  const Fl_Window& window() { return *ui_->shell().chrome().window; }
  app::Ui& ui() { return *ui_; }

  state::Console console;
  std::vector<ClientRequest> sent;

 private:
  std::optional<app::Session> session_;
  std::optional<app::Ui> ui_;
};

class AgentDesk : public ::testing::Test {
 protected:
  // The simulated source is stored in the configuration, so that the command
  // line's changes (which keep the stored source) are accepted.
  void start(std::vector<std::string> args = {"run"}, std::string config = R"({"source":"mock"})") {
    if (!fs::exists(sandbox_.data_dir() / "config.json")) {
      fs::create_directories(sandbox_.data_dir());
      pellmora::testing::write_file(sandbox_.data_dir() / "config.json", config);
    }
    agent_ = sandbox_.start_agent(std::move(args));
    ASSERT_TRUE(agent_.running());
  }
  void TearDown() override {
    if (agent_.running()) agent_.stop();
  }

  AgentSandbox sandbox_{"settings-agent"};
  ScopedEnv pipe_{"PELLMORA_PIPE", sandbox_.socket().c_str()};
  Process agent_;
};

TEST_F(AgentDesk, BothTabsFollowTheAgent) {
  start({"run"}, R"({"source":"mock","shutdown":{"enabled":true,"mains_device_id":"mock-onbattery"}})");
  Desk desk;
  ASSERT_TRUE(desk.until([&] {
    return desk.shows("Mock Online UPS") && desk.shows("Mock OnBattery UPS") && desk.shows("100%") && desk.shows("44%");
  })) << rig::dump(desk.window());
  EXPECT_TRUE(desk.shows("Status: On mains"));
  EXPECT_TRUE(desk.shows("Status: On battery"));
  EXPECT_TRUE(desk.shows("12 min 0 s"));
  EXPECT_TRUE(desk.shows("230 V"));
  EXPECT_TRUE(desk.until_shown("Automatic shutdown: on, powered by \u201cMock OnBattery UPS\u201d."))
      << rig::dump(desk.window());
  EXPECT_TRUE(desk.shows("This agent is not connected to a cloud."));
  EXPECT_TRUE(desk.shows("Connect to the cloud"));
  desk.shot("settings-status");

  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("live (agent " + std::string(pellmora::BUILD_VERSION) + ", privileged session)"))
      << rig::dump(desk.window());
  EXPECT_TRUE(desk.shows("Not enrolled"));
  EXPECT_TRUE(desk.shows("mock"));
  EXPECT_TRUE(desk.shows("No event recorded."));
  EXPECT_TRUE(desk.shows("Refresh"));
  // The agent is not enrolled: the tab shows no editor and reads no configuration.
  EXPECT_FALSE(desk.console.view.has_value());
  const auto builds = desk.ui().shell().builds();
  ASSERT_TRUE(desk.press("Refresh"));
  ASSERT_TRUE(desk.until([&] {
    for (const auto& r : desk.sent) {
      if (std::holds_alternative<ClientRequest::Refresh>(r.kind)) return true;
    }
    return false;
  }));
  desk.until([] { return false; }, 500ms);
  EXPECT_EQ(desk.ui().shell().builds(), builds) << "fresh values refresh the tab in place";
  desk.shot("settings-configuration");
}

TEST_F(AgentDesk, ACommandsOutcomeNamesTheCommand) {
  start();
  Desk desk;
  ASSERT_TRUE(desk.until_shown("Mock Online UPS"));
  ASSERT_TRUE(desk.until_shown("Enable beeper"));
  ASSERT_TRUE(desk.press("Enable beeper"));
  // Without a cloud the agent relays no device command: it says so, and the
  // card names the command that failed.
  ASSERT_TRUE(
      desk.until_shown("Enable beeper failed: l'agente non \u00e8 ancora connesso al cloud: riprovare tra poco."))
      << rig::dump(desk.window());
  EXPECT_EQ(desk.commands_sent(), 1U);
  desk.shot("settings-command-failed");
  // The line goes away after its five seconds.
  EXPECT_TRUE(desk.until(
      [&] {
        return !desk.shows("Enable beeper failed: l'agente non \u00e8 ancora connesso al cloud: riprovare tra poco.");
      },
      15s));
}

TEST_F(AgentDesk, AStoppedAgentShowsTheBannerAndARestartedOneIsLiveAgain) {
  start();
  Desk desk;
  ASSERT_TRUE(desk.until_shown("Mock OnBattery UPS"));
  agent_.signal(SIGINT);
  ASSERT_EQ(agent_.wait(), 0);
  ASSERT_TRUE(desk.until_shown("The UPS service is not answering \u2014 last known values"))
      << rig::dump(desk.window());
  // First the connection is cut; the next attempt finds no agent at all.
  EXPECT_TRUE(desk.until_shown("The UPS agent service does not appear to be running on this computer."))
      << rig::dump(desk.window());
  EXPECT_TRUE(desk.shows("Mock OnBattery UPS")) << "the last known values stay";
  desk.shot("settings-agent-stopped");

  start();
  ASSERT_TRUE(desk.until([&] { return !desk.shows("The UPS service is not answering \u2014 last known values"); }))
      << rig::dump(desk.window());
  EXPECT_TRUE(desk.shows("Mock OnBattery UPS"));
  EXPECT_TRUE(std::holds_alternative<state::Connected>(desk.console.link));
}

bool has_focus(const Fl_Window& window) {
  return rig::run({"xdotool", "getwindowfocus"})
             .out.find(std::to_string(std::stoul(rig::xid_of(window), nullptr, 16))) != std::string::npos;
}

TEST_F(AgentDesk, TheQuickBatteryTestOfTheRecordedUpsAsksFirst) {
  // A UPS whose recording declares the battery test, in place of /dev/hidraw*.
  sandbox_.env["PELLMORA_HID_REPLAY"] =
      (fs::path(PELLMORA_SOURCE_DIR) / "src/usb_reader/testdata/synthetic-ups.hidrec").string();
  start({"run"}, R"({"source":"usb"})");
  Desk desk;
  ASSERT_TRUE(desk.until([&] { return desk.shows("Synthetic UPS 1000") && desk.shows("Quick battery test"); }))
      << rig::dump(desk.window());
  desk.shot("settings-status-usb");

  // Enter right after the confirmation opens cancels, and nothing is sent.
  ASSERT_TRUE(desk.press("Quick battery test"));
  ASSERT_TRUE(desk.until([&] { return desk.ui().confirm() != nullptr; }));
  const Fl_Window& first = desk.ui().confirm()->window();
  ASSERT_TRUE(rig::wait_viewable(first));
  ASSERT_TRUE(desk.until([&] { return has_focus(first); })) << "the dialog takes the keyboard focus";
  desk.shot_of(first, "settings-confirm");
  ASSERT_TRUE(rig::xdotool({"key", "--clearmodifiers", "Return"}));
  ASSERT_TRUE(desk.until([&] { return desk.ui().confirm() == nullptr; }));
  desk.until([] { return false; }, 500ms);
  EXPECT_EQ(desk.commands_sent(), 0U);

  // "Run the test" sends exactly one command, for this UPS and this test.
  ASSERT_TRUE(desk.press("Quick battery test"));
  ASSERT_TRUE(desk.until([&] { return desk.ui().confirm() != nullptr; }));
  const Fl_Window& second = desk.ui().confirm()->window();
  ASSERT_TRUE(rig::wait_viewable(second));
  Fl_Widget* run = rig::find_labelled(second, "Run the test");
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(rig::click(second, *run));
  ASSERT_TRUE(desk.until([&] { return desk.ui().confirm() == nullptr; }));
  ASSERT_TRUE(desk.until([&] { return desk.console.command.has_value(); })) << "the agent answered the command";
  desk.until([] { return false; }, 500ms);
  ASSERT_EQ(desk.commands_sent(), 1U);
  const ClientRequest::SendCommand* sent = nullptr;
  for (const auto& r : desk.sent) {
    if (const auto* c = std::get_if<ClientRequest::SendCommand>(&r.kind)) sent = c;
  }
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->device_uid, "usb:serial:SYN0001");
  EXPECT_EQ(sent->code, 4);
  EXPECT_EQ(desk.console.command->code, 4);
  EXPECT_TRUE(desk.shows(desk.console.command->success
                             ? std::string("Quick battery test succeeded.")
                             : "Quick battery test failed: " + desk.console.command->text.value_or("") + "."))
      << rig::dump(desk.window());
}

// Opens the agent's socket with this thread's effective ids set to nobody's,
// so the agent sees an unprivileged peer; the thread is root again after.
pellmora_ipc::client::Opener as_nobody(std::string path) {
  return [path](const asio::any_io_executor& ex) {
    const long nobody = pellmora::testing::NOBODY;
    // Raw calls: glibc's would change every thread of the process.
    ::syscall(SYS_setresgid, -1L, nobody, -1L);
    ::syscall(SYS_setresuid, -1L, nobody, -1L);
    auto channel = pellmora_ipc::transport::open_channel_at(ex, path);
    ::syscall(SYS_setresuid, -1L, 0L, -1L);
    ::syscall(SYS_setresgid, -1L, 0L, -1L);
    return channel;
  };
}

TEST_F(AgentDesk, WithoutPrivilegeTheButtonsAreDisabledWithTheNotesForAdministrators) {
  sandbox_.let_others_in();
  start();
  Desk desk(as_nobody(sandbox_.socket().string()));
  ASSERT_TRUE(desk.until([&] {
    return desk.shows("Administrator rights are needed to send commands.") &&
           desk.shows("Administrator rights are needed to connect the agent.");
  })) << rig::dump(desk.window());
  const auto* live = std::get_if<state::Connected>(&desk.console.link);
  ASSERT_NE(live, nullptr);
  EXPECT_FALSE(live->privileged);
  ASSERT_TRUE(desk.press("Enable beeper"));
  ASSERT_TRUE(desk.press("Connect to the cloud"));
  desk.until([] { return false; }, 1s);
  EXPECT_EQ(desk.commands_sent(), 0U);
  desk.shot("settings-unprivileged");
}

// An agent on an empty data folder reads no UPS and says why in a sentence
// that ends with the command to run: the Diagnostics card shows all of it.
TEST_F(AgentDesk, TheAgentsSentenceOnAnUnsetSourceShowsWholeInDiagnostics) {
  agent_ = sandbox_.start_agent({"run"});
  ASSERT_TRUE(agent_.running());
  Desk desk;
  ASSERT_TRUE(desk.until([&] { return desk.console.status && desk.console.status->source_unavailable; }));
  const std::string sentence = *desk.console.status->source_unavailable;
  ASSERT_NE(sentence.find("pellmora-agent config set --set-source usb"), std::string::npos) << sentence;
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until([&] { return desk.ui().shell().tab() == window::Tab::Configuration && desk.shows(sentence); }))
      << rig::dump(desk.window());
  desk.until([] { return false; }, 300ms);
  const Fl_Widget* line = rig::find_labelled(desk.window(), sentence);
  ASSERT_NE(line, nullptr);
  const auto font = rig::fonts().regular;
  EXPECT_GE(line->h(), pellmora_chrome::text::measure(font, 12, sentence, line->w())) << rig::dump(desk.window());
  EXPECT_EQ(rig::unread_lines(desk.window(), {line->x(), line->y(), line->w(), line->h()}, line->y(), sentence, font,
                              12, true, pellmora_chrome::paint::palette(window::SURFACE).panel),
            "");
  desk.shot("settings-diagnostics-unset-source");
}

// UPS_SOURCE=unset over a stored source: storing a source changes nothing
// while the variable holds, so the Diagnostics card names the variable, on
// its Source line and in the agent's sentence, instead of advising to store one.
TEST_F(AgentDesk, UnsetByTheEnvironmentTheDiagnosticsNameTheVariableNotTheCommand) {
  sandbox_.env["UPS_SOURCE"] = "unset";
  start({"run"}, R"({"source":"mock"})");
  Desk desk;
  ASSERT_TRUE(desk.until([&] { return desk.console.status && desk.console.status->source_unavailable; }));
  const std::string sentence = *desk.console.status->source_unavailable;
  EXPECT_EQ(sentence.find("--set-source"), std::string::npos) << sentence;
  EXPECT_TRUE(
      sentence.starts_with("The agent was started with UPS_SOURCE=unset, which holds over the source stored "
                           "in "))
      << sentence;
  ASSERT_TRUE(desk.click_tab(1));
  const std::string source = "unset, held by UPS_SOURCE=unset over the stored source";
  ASSERT_TRUE(desk.until([&] {
    return desk.ui().shell().tab() == window::Tab::Configuration && desk.shows(sentence) && desk.shows(source);
  })) << rig::dump(desk.window());
  desk.until([] { return false; }, 300ms);
  const unsigned int panel = pellmora_chrome::paint::palette(window::SURFACE).panel;
  Fl::flush();
  for (const std::string& text : {sentence, source}) {
    const Fl_Widget* line = rig::find_labelled(desk.window(), text);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(rig::unread_lines(desk.window(), {line->x(), line->y(), line->w(), line->h()}, line->y(), text,
                                line->labelfont(), line->labelsize(), true, panel),
              "");
  }
  desk.shot("settings-diagnostics-unset-by-environment");
  rig::document(desk.window(), "diagnostics_source_held_by_environment");
}

// The first start without an agent: nothing was ever known, so nothing is
// offered as "last known"; the page says only that the service does not
// answer, and how to start it.
TEST_F(AgentDesk, WithNoAgentAtAllThePageSaysOnlyThatAndHowToStartIt) {
  Desk desk;
  ASSERT_TRUE(desk.until_shown("The UPS agent service does not appear to be running on this computer."))
      << rig::dump(desk.window());
  EXPECT_TRUE(desk.shows(words::NOT_ANSWERING)) << rig::dump(desk.window());
  EXPECT_TRUE(desk.shows(words::HOW_TO_START)) << rig::dump(desk.window());
  EXPECT_FALSE(desk.shows("The UPS service is not answering \u2014 last known values"));
  EXPECT_FALSE(desk.shows("The agent is not seeing any UPS."));
  desk.shot("settings-no-agent");
  rig::document(desk.window(), "settings_no_agent");
}

// A user without privilege on an agent that is not enrolled: the tab shows
// no editor, so nothing reads the configuration, and no refusal of a read
// the user never asked for shows in Diagnostics.
TEST_F(AgentDesk, WithoutPrivilegeTheConfigurationTabAsksNothingItDoesNotShow) {
  sandbox_.let_others_in();
  start();
  Desk desk(as_nobody(sandbox_.socket().string()));
  ASSERT_TRUE(desk.until([&] { return desk.console.status.has_value(); }));
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("live (agent " + std::string(pellmora::BUILD_VERSION) + ")"))
      << rig::dump(desk.window());
  // Refresh's answer comes after anything asked before it.
  ASSERT_TRUE(desk.press("Refresh"));
  const auto statuses = [&] {
    return std::count_if(desk.sent.begin(), desk.sent.end(),
                         [](const auto& r) { return std::holds_alternative<ClientRequest::Refresh>(r.kind); });
  };
  ASSERT_TRUE(desk.until([&] { return statuses() == 1; }));
  desk.console.status.reset();
  ASSERT_TRUE(desk.until([&] { return desk.console.status.has_value(); }));
  for (const auto& r : desk.sent) EXPECT_FALSE(std::holds_alternative<ClientRequest::GetConfigView>(r.kind));
  EXPECT_FALSE(desk.console.request_error.has_value()) << *desk.console.request_error;
  EXPECT_FALSE(desk.shows("reading the configuration: not enough privileges")) << rig::dump(desk.window());
}

// The real client against a scripted agent that pushes events: the recent
// events of the Diagnostics card follow, newest first.
std::string push_line(pellmora_ipc::payload::Push push) {
  using pellmora_ipc::message::ServerMessage;
  auto line = pellmora_ipc::codec::encode_line(ServerMessage{ServerMessage::Push{std::move(push)}});
  return line.value_or("") + "\n";
}

// The "res" object of a response, for steps::answer, which sends it under the request's own id.
pellmora_ipc::testing::Step answer(pellmora_ipc::message::Response res) {
  using pellmora_ipc::message::ServerMessage;
  const std::string line =
      pellmora_ipc::codec::encode_line(ServerMessage{ServerMessage::Response{0, std::move(res)}}).value_or("");
  const auto start = line.find("\"res\":") + 6;
  return pellmora_ipc::testing::steps::answer(line.substr(start, line.rfind('}') - start));
}

TEST(ScriptedAgentDesk, RecentEventsArriveLive) {
  namespace steps = pellmora_ipc::testing::steps;
  using pellmora_ipc::message::Response;
  using pellmora_ipc::payload::Push;
  pellmora_ipc::payload::ServiceStatus status;
  status.agent_version = "0.5.3";
  status.source = "usb";
  auto script = steps::greet();
  script.push_back(answer({Response::Ok{}}));
  script.push_back(answer({pellmora_ipc::payload::SnapshotPayload{}}));
  script.push_back(answer({status}));
  script.push_back(answer({Response::ShutdownNotice{}}));
  script.push_back(steps::pause(1500ms));
  const auto now = static_cast<std::int64_t>(app::now());
  script.push_back(steps::write(push_line({Push::Event{"usb:serial:A", 1, 2, now - 120}})));
  script.push_back(steps::write(push_line({Push::Event{"usb:serial:A", 3, 3, now}})));
  script.push_back(steps::hold());
  pellmora_ipc::testing::FakeAgent agent({script});
  ScopedEnv pipe("PELLMORA_PIPE", agent.path().c_str());

  Desk desk;
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("just now  \u2014  usb:serial:A  \u2014  Battery low")) << rig::dump(desk.window());
  const auto* newest = rig::find_labelled(desk.window(), "just now  \u2014  usb:serial:A  \u2014  Battery low");
  const auto* older = rig::find_labelled(desk.window(), "2 min ago  \u2014  usb:serial:A  \u2014  Switched to battery");
  ASSERT_NE(older, nullptr) << rig::dump(desk.window());
  EXPECT_LT(newest->y(), older->y());
}

// ---- The configuration editor against the real agent ------------------------------

// An agent enrolled against the HTTPS test cloud through `pellmora-agent
// enroll`, as a user enrolls it, so that the Configuration tab shows the
// editor. One cloud serves the whole suite.
class EditorDesk : public pellmora_agent::client::testing::CloudSuite {
 protected:
  void start_enrolled(std::string config = R"({"source":"mock"})", std::vector<std::string> args = {"run"}) {
    fs::create_directories(sandbox_.data_dir());
    pellmora::testing::write_file(sandbox_.data_dir() / "config.json", config);
    sandbox_.env["SSL_CERT_FILE"] = cloud().ca_file().string();
    agent_ = sandbox_.start_agent(std::move(args));
    ASSERT_TRUE(agent_.running());
    const auto enrolled =
        sandbox_.run({"enroll", "--code=" + pellmora_ipc::connect::encode(cloud().url(), "OneTimeCode7")});
    ASSERT_EQ(enrolled.code, 0) << enrolled.out << enrolled.err;
  }
  void TearDown() override {
    if (agent_.running()) agent_.stop();
  }
  // The cloud's address as the header shows it: after "https://".
  static std::string cloud_host() { return cloud().url().substr(8); }

  // Scrolls the page with the wheel until the control is wholly in sight, then
  // clicks it. Found again on every pass: a rebuild replaces the widgets.
  static bool press_in_sight(Desk& desk, std::string_view label) {
    const Fl_Widget& area = *desk.ui().shell().scroll_area();
    bool pressed = false;
    desk.until(
        [&] {
          Fl_Widget* w = rig::find_labelled(desk.window(), label);
          if (w == nullptr) return false;
          if (w->y() >= area.y() && w->y() + w->h() <= area.y() + area.h()) {
            pressed = rig::click(desk.window(), *w);
            return true;
          }
          const auto centre = rig::screen_centre(desk.window(), area);
          if (centre && rig::move_pointer(centre->first, centre->second)) {
            rig::xdotool({"click", w->y() < area.y() ? "4" : "5"});
          }
          return false;
        },
        20s);
    desk.until([] { return false; }, 300ms);  // the click's events
    return pressed;
  }

  // The text field beside a row's label.
  static Fl_Input* field_beside(Desk& desk, std::string_view label) {
    const Fl_Widget* l = rig::find_labelled(desk.window(), label);
    if (l == nullptr) return nullptr;
    for (const auto& node : rig::widget_tree(desk.window())) {
      auto* input = dynamic_cast<Fl_Input*>(node.widget);
      if (input != nullptr && node.y == l->y() + 3 && node.x > l->x()) return input;
    }
    return nullptr;
  }
  // What typing reports: the field's whole new text.
  static bool type_into(Desk& desk, std::string_view label, std::string_view text) {
    Fl_Input* field = field_beside(desk, label);
    if (field == nullptr) return false;
    field->value(std::string(text).c_str());
    field->do_callback();
    return true;
  }

  // Whether the agent reports itself enrolled and reads its UPSes: only then
  // is there an editor with a UPS to pick.
  static bool agent_enrolled(Desk& desk) {
    return desk.until(
        [&] { return desk.console.status && desk.console.status->enrolled && desk.console.devices.size() >= 2; });
  }

  std::string config_show() {
    const auto ran = sandbox_.run({"config", "show", "--json"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    return ran.out;
  }

  AgentSandbox sandbox_{"settings-editor"};
  ScopedEnv pipe_{"PELLMORA_PIPE", sandbox_.socket().c_str()};
  Process agent_;
};

constexpr std::string_view SHUTDOWN_BOX =
    "Shut this computer down when the UPS that powers it is about to run out of battery";

TEST_F(EditorDesk, TheShutdownSettingsSavedFromTheEditorReachTheAgent) {
  ASSERT_NO_FATAL_FAILURE(start_enrolled());
  Desk desk;
  ASSERT_TRUE(agent_enrolled(desk)) << sandbox_.log();
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("Automatic shutdown")) << rig::dump(desk.window());
  EXPECT_TRUE(desk.shows("Enrolled with " + cloud_host())) << rig::dump(desk.window());
  EXPECT_TRUE(desk.shows("Agent agent-1"));
  desk.shot("settings-editor-enrolled");

  ASSERT_TRUE(press_in_sight(desk, SHUTDOWN_BOX));
  ASSERT_TRUE(desk.until_shown("Choose which UPS powers this computer.")) << rig::dump(desk.window());
  ASSERT_TRUE(press_in_sight(desk, "Mock Online UPS")) << rig::dump(desk.window());
  ASSERT_TRUE(desk.until([&] { return !desk.shows("Choose which UPS powers this computer."); }));
  ASSERT_TRUE(type_into(desk, "Countdown (seconds)", "45"));
  ASSERT_TRUE(type_into(desk, "Cap on minutes running on battery", "5"));
  ASSERT_TRUE(press_in_sight(desk, "Save"));
  ASSERT_TRUE(desk.until_shown("Configuration saved.")) << rig::dump(desk.window());
  desk.shot("settings-editor-saved");

  const std::string shown = config_show();
  EXPECT_NE(
      shown.find(
          R"("shutdown":{"enabled":true,"mains_device_id":"mock-online","max_on_battery_min":5,"countdown_s":45})"),
      std::string::npos)
      << shown;

  // The agent republishes its status with the new settings: the Status tab
  // names the chosen UPS. A device command is relayed by the enrolled agent.
  ASSERT_TRUE(desk.click_tab(0));
  EXPECT_TRUE(desk.until_shown("Automatic shutdown: on, powered by \u201cMock Online UPS\u201d."))
      << rig::dump(desk.window());
  ASSERT_TRUE(desk.until_shown("Enable beeper"));
  ASSERT_TRUE(desk.press("Enable beeper"));
  EXPECT_TRUE(desk.until_shown("Enable beeper succeeded.")) << rig::dump(desk.window());
  desk.shot("settings-command-succeeded");

  // Turned off again: the agent's warning is the save's note.
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("Automatic shutdown")) << rig::dump(desk.window());
  ASSERT_TRUE(press_in_sight(desk, SHUTDOWN_BOX));
  ASSERT_TRUE(press_in_sight(desk, "Save"));
  EXPECT_TRUE(desk.until_shown(
      "Saved. The automatic shutdown is off: when mains power fails this computer will not be shut down."))
      << rig::dump(desk.window());
}

// The agent refuses a save made from a configuration it no longer stores;
// the window reads the configuration again and rebuilds the page from it.
// The note under Save says that the edit was not saved and that the page
// shows the current configuration, and it stays in view, read on the screen.
TEST_F(EditorDesk, AStaleSaveIsRefusedAndTheNewConfigurationReplacesTheDraft) {
  ASSERT_NO_FATAL_FAILURE(start_enrolled());
  Desk desk;
  ASSERT_TRUE(agent_enrolled(desk)) << sandbox_.log();
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("Automatic shutdown")) << rig::dump(desk.window());
  ASSERT_TRUE(type_into(desk, "Countdown (seconds)", "50"));
  // Meanwhile the command line changes the stored configuration.
  const auto set = sandbox_.run({"config", "set", "--countdown", "30"});
  ASSERT_EQ(set.code, 0) << set.err;
  ASSERT_TRUE(press_in_sight(desk, "Save"));
  const std::string said(form::RELOADED);
  ASSERT_TRUE(desk.until([&] {
    const Fl_Input* field = field_beside(desk, "Countdown (seconds)");
    return field != nullptr && std::string_view(field->value()) == "30" && desk.shows(said);
  })) << "the re-read configuration replaces the draft, and the note says so: "
      << rig::dump(desk.window());
  desk.until([] { return false; }, 300ms);
  const Fl_Widget* line = rig::find_labelled(desk.window(), said);
  const Fl_Widget& area = *desk.ui().shell().scroll_area();
  ASSERT_NE(line, nullptr);
  EXPECT_GE(line->y(), area.y());
  EXPECT_LE(line->y() + line->h(), area.y() + area.h()) << "the outcome is in view";
  Fl::flush();
  EXPECT_EQ(rig::unread_lines(desk.window(), {line->x(), line->y(), line->w(), line->h()}, line->y(), said,
                              line->labelfont(), line->labelsize(), true, pellmora_chrome::paint::WINDOW_BG),
            "");
  desk.shot("settings-editor-stale");
  rig::document(desk.window(), "settings_stale_save_in_view");
  EXPECT_NE(config_show().find(R"("countdown_s":30)"), std::string::npos);
}

// A stored source with an override that holds over it (SNMP stored, the
// agent started with --source mock): the editor says what `config show`
// says, and choosing a source promises no change of what the agent reads.
TEST_F(EditorDesk, AnOverrideOverAStoredSourceIsNamedAndChoosingOnePromisesNothingFalse) {
  ASSERT_NO_FATAL_FAILURE(start_enrolled(R"({"source":"snmp"})", {"run", "--source", "mock"}));
  const auto shown = sandbox_.run({"config", "show"});
  ASSERT_NE(shown.out.find("The running agent reads the simulated UPSes instead"), std::string::npos)
      << shown.out << shown.err;
  Desk desk;
  ASSERT_TRUE(agent_enrolled(desk)) << sandbox_.log();
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("Automatic shutdown")) << rig::dump(desk.window());
  const std::string note =
      "SNMP is stored, but the agent reads the simulated UPSes instead: it was started with --source mock, which "
      "holds over the stored source until the service is started without it.";
  const Fl_Widget* said = rig::find_labelled(desk.window(), note);
  ASSERT_NE(said, nullptr) << rig::dump(desk.window());
  const Fl_Widget* usb = rig::find_labelled(desk.window(), "USB");
  ASSERT_NE(usb, nullptr);
  EXPECT_GE(usb->y(), said->y() + said->h()) << "the choices follow the sentence";
  const unsigned int panel = pellmora_chrome::paint::palette(window::SURFACE).panel;
  Fl::flush();
  EXPECT_EQ(rig::unread_lines(desk.window(), {said->x(), said->y(), said->w(), said->h()}, said->y(), note,
                              said->labelfont(), said->labelsize(), true, panel),
            "");

  ASSERT_TRUE(press_in_sight(desk, "USB"));
  const std::string held =
      "Once saved, this choice is stored, but the agent goes on reading the simulated UPSes while it runs with "
      "--source mock: it reads the stored source only once the service is started without it.";
  ASSERT_TRUE(desk.until_shown(held)) << rig::dump(desk.window());
  EXPECT_FALSE(desk.shows("This change takes effect immediately, with no restart."));
  const Fl_Widget* notice = rig::find_labelled(desk.window(), held);
  Fl::flush();
  EXPECT_EQ(rig::unread_lines(desk.window(), {notice->x(), notice->y(), notice->w(), notice->h()}, notice->y(), held,
                              notice->labelfont(), notice->labelsize(), true, panel),
            "");
  desk.shot("settings-editor-source-held");
}

// An agent started with --source mock on a configuration that stores no
// source: the editor says what `config show` says (the override runs the
// simulator), above the choices; a Save the agent refuses for want of a
// stored source says so once, and comes into view.
TEST_F(EditorDesk, AnOverriddenSourceIsNamedAboveTheChoicesAndARefusedSaveComesIntoView) {
  ASSERT_NO_FATAL_FAILURE(start_enrolled("{}", {"run", "--source", "mock"}));
  const auto shown = sandbox_.run({"config", "show"});
  ASSERT_NE(shown.out.find("it was started with --source mock"), std::string::npos) << shown.out << shown.err;
  Desk desk;
  ASSERT_TRUE(agent_enrolled(desk)) << sandbox_.log();
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("Automatic shutdown")) << rig::dump(desk.window());
  const Fl_Widget* note = nullptr;
  for (const auto& node : rig::widget_tree(desk.window())) {
    if (node.label.starts_with("No source is stored. The agent reads the simulated UPSes only because it was started "
                               "with --source mock"))
      note = node.widget;
  }
  ASSERT_NE(note, nullptr) << rig::dump(desk.window());
  EXPECT_FALSE(desk.shows("No source configured: the agent is not reading any UPS. Choose one below."));
  const Fl_Widget* usb = rig::find_labelled(desk.window(), "USB");
  ASSERT_NE(usb, nullptr);
  EXPECT_GE(usb->y(), note->y() + note->h()) << "the choices follow the sentence";
  desk.shot("settings-editor-source-override");

  // Save as the page stands at its top, far above the line below Save.
  ASSERT_TRUE(type_into(desk, "Countdown (seconds)", "45"));
  ASSERT_TRUE(desk.until([&] {
    const auto& save = desk.ui().shell().live().editor.save;
    return save && save->state->enabled;
  }));
  ASSERT_EQ(desk.ui().shell().offset(), 0);
  rig::find_labelled(desk.window(), "Save")->do_callback();
  const std::string refused = "Configuration not saved: source: choose USB or SNMP.";
  ASSERT_TRUE(desk.until_shown(refused)) << rig::dump(desk.window());
  desk.until([] { return false; }, 300ms);
  const Fl_Widget* line = rig::find_labelled(desk.window(), refused);
  const Fl_Widget& area = *desk.ui().shell().scroll_area();
  ASSERT_NE(line, nullptr);
  EXPECT_GE(line->y(), area.y());
  EXPECT_LE(line->y() + line->h(), area.y() + area.h()) << "the refusal is in view";
  desk.shot("settings-editor-save-refused");
  rig::document(desk.window(), "settings_save_refused_in_view");
}

TEST_F(EditorDesk, AnUnrelatedSaveKeepsTheStoredSnmpV3KeysOfA2cTarget) {
  ASSERT_NO_FATAL_FAILURE(start_enrolled(R"({"source":"mock","snmp":{"targets":[
    {"host":"192.0.2.7","community":"stored-community","v3":{"user":"ops","security_level":"authpriv",
     "auth_proto":"sha","auth_key":"stored-auth-key","priv_proto":"aes","priv_key":"stored-priv-key"}}]}})"));
  Desk desk;
  ASSERT_TRUE(agent_enrolled(desk)) << sandbox_.log();
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("Automatic shutdown")) << rig::dump(desk.window());
  EXPECT_TRUE(desk.shows("\u2022\u2022\u2022\u2022  unchanged"));
  ASSERT_TRUE(type_into(desk, "Name", "Rack 7"));
  ASSERT_TRUE(press_in_sight(desk, "Save"));
  ASSERT_TRUE(desk.until_shown("Configuration saved.")) << rig::dump(desk.window());
  const std::string stored = pellmora::testing::read_file(sandbox_.data_dir() / "config.json");
  for (const char* kept : {"Rack 7", "stored-community", "stored-auth-key", "stored-priv-key"}) {
    EXPECT_NE(stored.find(kept), std::string::npos) << kept << " in " << stored;
  }
  EXPECT_EQ(rig::dump(desk.window()).find("stored-"), std::string::npos) << "no stored secret on screen";
}

// A target on this machine's own snmpd: Test answers with the right community
// and not with a wrong one; the community is stored, shown as unchanged, and
// removed again; the typed community is never written anywhere but the patch.
TEST_F(EditorDesk, AnSnmpTargetIsTestedSavedAndItsCommunityRemoved) {
  const std::string community = "c0mm-Zq7x-editor";
  auto snmpd = pellmora_agent::snmp::testing::start_snmpd({.community = community});
  ASSERT_NE(snmpd, nullptr);
  const std::string port = std::to_string(snmpd->address().port);
  ASSERT_NO_FATAL_FAILURE(start_enrolled());
  Desk desk;
  ASSERT_TRUE(agent_enrolled(desk)) << sandbox_.log();
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("Automatic shutdown")) << rig::dump(desk.window());

  ASSERT_TRUE(press_in_sight(desk, "Add target"));
  ASSERT_TRUE(desk.until_shown("Address")) << rig::dump(desk.window());
  ASSERT_TRUE(type_into(desk, "Address", "127.0.0.1"));
  ASSERT_TRUE(type_into(desk, "Port", port));
  ASSERT_TRUE(press_in_sight(desk, "Replace"));
  // Typed as a user types it, then everything in the field selected and copied.
  Fl_Input* secret = nullptr;
  ASSERT_TRUE(desk.until([&] { return (secret = field_beside(desk, "Community")) != nullptr; }))
      << rig::dump(desk.window());
  ASSERT_TRUE(rig::click(desk.window(), *secret));
  ASSERT_TRUE(rig::xdotool({"type", "--delay", "10", "wrong-" + community}));
  ASSERT_TRUE(desk.until([&] { return std::string_view(secret->value()) == "wrong-" + community; }));
  ASSERT_TRUE(rig::xdotool({"key", "ctrl+a", "ctrl+c"}));
  desk.until([] { return false; }, 300ms);

  // A wrong community leaves snmpd silent.
  ASSERT_TRUE(press_in_sight(desk, "Test"));
  const std::string silent = "127.0.0.1:" + port +
                             " does not answer. Check the address, the port and the firewall; a wrong community also "
                             "leaves an SNMPv2c agent silent.";
  EXPECT_TRUE(desk.until_shown(silent)) << rig::dump(desk.window());

  ASSERT_TRUE(type_into(desk, "Community", community));
  ASSERT_TRUE(press_in_sight(desk, "Test"));
  EXPECT_TRUE(desk.until([&] { return rig::dump(desk.window()).find("\"Answers: ") != std::string::npos; }))
      << rig::dump(desk.window());
  desk.shot("settings-snmp-target-answers");

  ASSERT_TRUE(press_in_sight(desk, "Save"));
  ASSERT_TRUE(desk.until_shown("Configuration saved.")) << rig::dump(desk.window());
  const std::string stored_view = sandbox_.run({"config", "show"}).out;
  EXPECT_NE(stored_view.find("Community: set"), std::string::npos) << stored_view;
  EXPECT_TRUE(desk.until_shown("\u2022\u2022\u2022\u2022  unchanged")) << rig::dump(desk.window());
  EXPECT_NE(pellmora::testing::read_file(sandbox_.data_dir() / "config.json").find(community), std::string::npos);

  ASSERT_TRUE(press_in_sight(desk, "Remove credential"));
  ASSERT_TRUE(desk.until_shown("will be removed when you save")) << rig::dump(desk.window());
  ASSERT_TRUE(press_in_sight(desk, "Save"));
  ASSERT_TRUE(desk.until_shown("Configuration saved.")) << rig::dump(desk.window());
  const std::string removed_view = sandbox_.run({"config", "show", "--json"}).out;
  EXPECT_EQ(pellmora::testing::read_file(sandbox_.data_dir() / "config.json").find(community), std::string::npos);
  EXPECT_TRUE(desk.until_shown("no credential stored")) << rig::dump(desk.window());

  // Nowhere else: the logs, the outputs, the window, the X selections.
  for (const auto& [where, text] : std::vector<std::pair<std::string, std::string>>{
           {"agent log", sandbox_.log()},
           {"agent output", agent_.out() + agent_.err()},
           {"config show", stored_view + removed_view},
           {"window", rig::dump(desk.window())},
           {"PRIMARY", rig::run({"xclip", "-o", "-selection", "primary"}).out},
           {"CLIPBOARD", rig::run({"xclip", "-o", "-selection", "clipboard"}).out}}) {
    EXPECT_EQ(text.find(community), std::string::npos) << "the community in the " << where << ": " << text;
  }
}

// Two UPSes of one model through the real session client from a scripted
// agent: the pick shows the stored one by its position, and the row chosen
// goes into the saved patch by its position, not by its label.
TEST_F(EditorDesk, TwoUpsesWithOneLabelAreToldApartByPosition) {
  namespace steps = pellmora_ipc::testing::steps;
  using pellmora_ipc::message::Response;
  pellmora_ipc::payload::ServiceStatus status;
  status.agent_version = "0.5.3";
  status.agent_id = "agent-7";
  status.enrolled = true;
  status.cloud_url = "https://cloud.example.com";
  status.source = "usb";
  pellmora_ipc::payload::SnapshotPayload snapshot;
  for (const char* uid : {"usb:serial:A", "usb:serial:B"}) {
    pellmora_ipc::payload::DeviceView d;
    d.device_uid = uid;
    d.model = "Back-UPS 700";
    snapshot.devices.push_back(d);
  }
  pellmora_ipc::config::ConfigView view;
  view.based_on = "00112233aabbccdd";
  view.source = pellmora_ipc::config::SourceChoice::Usb;
  view.shutdown = {true, "usb:serial:B", 5, 45};
  auto script = steps::greet();
  script.push_back(answer({Response::Ok{}}));
  script.push_back(answer({snapshot}));
  script.push_back(answer({status}));
  script.push_back(answer({Response::ShutdownNotice{}}));
  script.push_back(answer({view}));            // the tab's read of the configuration
  script.push_back(answer({Response::Ok{}}));  // the save
  script.push_back(steps::hold());
  pellmora_ipc::testing::FakeAgent agent({script});
  ScopedEnv pipe("PELLMORA_PIPE", agent.path().c_str());

  Desk desk;
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("Automatic shutdown")) << rig::dump(desk.window());
  const auto& draft = desk.ui().shell().form().draft;
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->shutdown.mains_device_id, "usb:serial:B");
  // The first of the two rows that read alike is A's.
  ASSERT_TRUE(press_in_sight(desk, "Back-UPS 700"));
  ASSERT_TRUE(desk.until([&] { return draft && draft->shutdown.mains_device_id == "usb:serial:A"; }))
      << rig::dump(desk.window());
  desk.shot("settings-editor-two-alike");
  ASSERT_TRUE(press_in_sight(desk, "Save"));
  ASSERT_TRUE(desk.until_shown("Configuration saved.")) << rig::dump(desk.window());
  const auto lines = agent.received(0);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_NE(
      lines[6].find(
          R"("shutdown":{"enabled":true,"mains_device_id":"usb:serial:A","max_on_battery_min":5,"countdown_s":45})"),
      std::string::npos)
      << lines[6];
}

// UPS_SOURCE=unset over a stored source: the agent reads no UPS whatever is
// saved. The editor names the variable above the choices, choosing SNMP
// promises nothing, the save's warning says the variable wins already, and
// `status` names it instead of advising to store a source.
TEST_F(EditorDesk, UnsetByTheEnvironmentOverAStoredSourceIsNamedAndNoHintPromisesTheSavedOne) {
  sandbox_.env["UPS_SOURCE"] = "unset";
  ASSERT_NO_FATAL_FAILURE(
      start_enrolled(R"({"source":"mock","snmp":{"targets":[{"host":"192.0.2.7","community":"public"}]}})"));
  Desk desk;
  ASSERT_TRUE(desk.until([&] { return desk.console.status && desk.console.status->enrolled; })) << sandbox_.log();
  ASSERT_TRUE(desk.click_tab(1));
  ASSERT_TRUE(desk.until_shown("Automatic shutdown")) << rig::dump(desk.window());
  const std::string note =
      "The simulated source is stored (set by hand in config.json; it is no longer offered here), but the agent "
      "reads no UPS instead: it was started with UPS_SOURCE=unset, which holds over the stored source until the "
      "service is started without it.";
  const Fl_Widget* said = rig::find_labelled(desk.window(), note);
  ASSERT_NE(said, nullptr) << rig::dump(desk.window());
  const unsigned int panel = pellmora_chrome::paint::palette(window::SURFACE).panel;
  const auto reads = [&](const Fl_Widget& w, std::string_view text) {
    Fl::flush();
    return rig::unread_lines(desk.window(), {w.x(), w.y(), w.w(), w.h()}, w.y(), text, w.labelfont(), w.labelsize(),
                             true, panel);
  };
  EXPECT_EQ(reads(*said, note), "");
  const Fl_Widget* notice = desk.ui().shell().live().editor.source_notice;
  ASSERT_NE(notice, nullptr);
  EXPECT_STREQ(notice->label(), "");
  desk.shot("settings-editor-unset-by-environment");

  ASSERT_TRUE(press_in_sight(desk, "SNMP"));
  const std::string held =
      "Once saved, this choice is stored, but the agent goes on reading no UPS while it runs with UPS_SOURCE=unset: "
      "it reads the stored source only once the service is started without it.";
  ASSERT_TRUE(desk.until_shown(held)) << rig::dump(desk.window());
  EXPECT_FALSE(desk.shows("This change takes effect immediately, with no restart."));
  notice = rig::find_labelled(desk.window(), held);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(reads(*notice, held), "");
  desk.shot("settings-editor-unset-by-environment-chosen");
  rig::document(desk.window(), "settings_source_held_by_environment");

  ASSERT_TRUE(press_in_sight(desk, "Save"));
  const std::string warning =
      "Saved, but the environment variable UPS_SOURCE takes precedence over this file: the running agent goes on "
      "using it instead, and so does every start while it is set.";
  ASSERT_TRUE(desk.until_shown(warning)) << rig::dump(desk.window());
  const std::string stored = config_show();
  EXPECT_NE(stored.find(R"("source":3,)"), std::string::npos) << "SNMP is stored: " << stored;

  const auto status = sandbox_.run({"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("Configured source: unset (UPS_SOURCE=unset holds over the stored source until the "
                            "agent is started without it)\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("WARNING - source unavailable: The agent was started with UPS_SOURCE=unset, which "
                            "holds over the source stored in "),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("--set-source"), std::string::npos) << status.out;
}

// A stopped agent keeps its connection open and answers nothing: once its
// requests run out of time the window no longer says the cloud answers nor
// that the link is live. A save sent meanwhile runs out of time too; the
// agent carries it out when it resumes, and the note under Save says so from
// the configuration read afterwards, with the saved value on the page.
TEST_F(EditorDesk, AHungAgentIsNotCalledLiveAndASaveItCarriesOutLateIsSaidSo) {
  sandbox_.agent_own_group = true;
  ASSERT_NO_FATAL_FAILURE(start_enrolled());
  struct Resume {
    Process& agent;
    ~Resume() {
      if (agent.running()) agent.signal(SIGCONT);
    }
  } resume{agent_};
  Desk desk;
  ASSERT_TRUE(agent_enrolled(desk)) << sandbox_.log();
  ASSERT_TRUE(desk.click_tab(1));
  const std::string answering(words::cloud_answering(true));
  ASSERT_TRUE(desk.until([&] { return desk.shows(answering) && desk.shows("Automatic shutdown"); }))
      << rig::dump(desk.window());
  const auto header_line = [&](std::string_view text) {
    desk.until([] { return false; }, 300ms);
    const Fl_Widget* line = rig::find_labelled(desk.window(), text);
    if (line == nullptr) return std::string("no line \"") + std::string(text) + "\"";
    Fl::flush();
    return rig::unread_lines(desk.window(), {line->x(), line->y(), line->w(), line->h()}, line->y(), text,
                             line->labelfont(), line->labelsize(), true,
                             pellmora_chrome::paint::palette(window::SURFACE).panel);
  };
  EXPECT_EQ(header_line(answering), "");
  const Fl_Input* countdown = field_beside(desk, "Countdown (seconds)");
  ASSERT_NE(countdown, nullptr);
  const std::string before = countdown->value();
  ASSERT_NE(before, "45");

  agent_.signal(SIGSTOP);
  ASSERT_TRUE(type_into(desk, "Countdown (seconds)", "45"));
  ASSERT_TRUE(press_in_sight(desk, "Save"));
  const std::string timed_out = "saving the configuration: no answer within the timeout";
  ASSERT_TRUE(desk.until([&] { return desk.shows(timed_out); })) << rig::dump(desk.window());
  ASSERT_TRUE(desk.until([&] { return desk.shows(words::CLOUD_UNKNOWN); })) << rig::dump(desk.window());
  EXPECT_FALSE(desk.shows(answering));
  const std::string agent = "agent " + std::string(pellmora::BUILD_VERSION);
  EXPECT_TRUE(desk.shows("not answering (" + agent + "): requests run out of time")) << rig::dump(desk.window());
  EXPECT_FALSE(desk.shows("live (" + agent + ", privileged session)"));
  ASSERT_TRUE(press_in_sight(desk, words::CLOUD_UNKNOWN));  // the header in sight
  EXPECT_EQ(header_line(words::CLOUD_UNKNOWN), "");
  desk.shot("settings-agent-hung-configuration");
  rig::document(desk.window(), "settings_agent_not_answering");
  ASSERT_TRUE(desk.click_tab(0));
  ASSERT_TRUE(desk.until_shown("The UPS service is not answering \u2014 last known values"))
      << rig::dump(desk.window());
  EXPECT_TRUE(desk.shows(words::OPEN_BUT_SILENT));
  desk.shot("settings-agent-hung-status");
  rig::document(desk.window(), "status_agent_not_answering");

  agent_.signal(SIGCONT);
  ASSERT_TRUE(desk.until([&] { return !desk.shows("The UPS service is not answering \u2014 last known values"); }))
      << rig::dump(desk.window());
  ASSERT_TRUE(desk.click_tab(1));
  const std::string applied(form::APPLIED_LATE);
  ASSERT_TRUE(desk.until([&] {
    const Fl_Input* field = field_beside(desk, "Countdown (seconds)");
    return desk.shows(applied) && desk.shows(answering) && field != nullptr && std::string_view(field->value()) == "45";
  })) << rig::dump(desk.window());
  EXPECT_STREQ(desk.ui().shell().live().editor.save_status->label(), applied.c_str()) << "in place of the time-out";
  EXPECT_NE(config_show().find(R"("countdown_s":45)"), std::string::npos);
  desk.until([] { return false; }, 300ms);
  const Fl_Widget* line = rig::find_labelled(desk.window(), applied);
  ASSERT_NE(line, nullptr);
  const Fl_Widget& area = *desk.ui().shell().scroll_area();
  if (line->y() >= area.y() && line->y() + line->h() <= area.y() + area.h()) {
    Fl::flush();
    EXPECT_EQ(rig::unread_lines(desk.window(), {line->x(), line->y(), line->w(), line->h()}, line->y(), applied,
                                line->labelfont(), line->labelsize(), true, pellmora_chrome::paint::WINDOW_BG),
              "");
  } else {
    ADD_FAILURE() << "the note under Save is out of view";
  }
  desk.shot("settings-editor-save-applied-late");
  rig::document(desk.window(), "settings_save_applied_late");
}

}  // namespace
}  // namespace pellmora_settings
