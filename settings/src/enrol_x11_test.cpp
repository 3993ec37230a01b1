// The enrolment dialog of the window in this process, against the real agent
// on its simulated source and the HTTPS test cloud: an address and a code
// give the prompt naming the host, Connect shows "Connecting…", then the
// agent's answer — an enrolled agent, or the sentence of an unreachable host
// with Connect available again.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Window.H>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <client/testing/cloud_suite.hpp>
#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora_chrome/tabs.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_settings/app.hpp>

namespace pellmora_settings {
namespace {

namespace fs = std::filesystem;
namespace rig = pellmora_chrome::testing;
using namespace std::chrono_literals;
using pellmora_agent::client::testing::TestCloud;
using pellmora_ipc::client::ClientRequest;

// The default limit of every until() wait; it must cover the agent's whole round trip to the
// cloud, including the two seconds the first test scripts into the cloud's answer.
constexpr auto ENROL_PATIENCE = 60s;
// The one-time code typed into the dialog; the first test checks this exact text never reaches the
// agent's log, and the second that the field still holds it after a failure.
const std::string ENROL_CODE = "OneTimeCode7";

// Runs on CloudSuite's HTTPS test cloud, starts a real agent in a sandbox, and opens the settings
// window on a session to that agent.
class EnrolDesk : public pellmora_agent::client::testing::CloudSuite {
 protected:
  void SetUp() override {
    CloudSuite::SetUp();
    // When the cloud could not be set up, the rest would run against nothing; returning here
    // leaves the base failure as the reported one.
    if (HasFatalFailure()) return;
    fs::create_directories(sandbox_.data_dir());
    // The mock source lets the agent run without a device attached.
    pellmora::testing::write_file(sandbox_.data_dir() / "config.json", R"({"source":"mock"})");
    // The agent is started after this so that its process has the test cloud's certificate
    // authority and accepts the cloud's TLS certificate.
    sandbox_.env["SSL_CERT_FILE"] = cloud().ca_file().string();
    agent_ = sandbox_.start_agent({"run"});
    ASSERT_TRUE(agent_.running());
    // The session connects through PELLMORA_PIPE, which pipe_ has already set, so it is created
    // only once the agent is running.
    session_.emplace();
    ui_.emplace(app::Ui::open(console_, rig::fonts()));
    ASSERT_TRUE(rig::wait_viewable(main()));
  }
  void TearDown() override {
    // Each step checks its object because SetUp may have stopped early with the session or window
    // never made or the agent never started; the agent goes last, before the cloud it talks to.
    if (ui_) ui_->close_dialogs();
    if (session_) session_->stop();
    ui_.reset();
    if (agent_.running()) agent_.stop();
    CloudSuite::TearDown();
  }

  const Fl_Window& main() { return *ui_->shell().chrome().window; }
  // One turn of the GUI loop: session events go into console_, then the window's sync turns the
  // console into requests, each sent to the agent.
  void pass() {
    for (auto& event : session_->take_events()) console_.apply(std::move(event));
    for (auto& request : ui_->sync(console_, app::now())) {
      // Adds one for each Enroll request and zero for any other, so the tests can check how many
      // enrolments were actually sent.
      enrolments_ += std::holds_alternative<ClientRequest::Enroll>(request.kind);
      session_->send(std::move(request));
    }
  }
  // Runs pass() before every check, so the console keeps advancing while waiting; returns false
  // once the limit has elapsed.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = ENROL_PATIENCE) {
    return rig::wait_until(
        [&] {
          pass();
          return done();
        },
        limit);
  }
  // False when no widget carries the label as well as when the click fails, so an ASSERT catches a
  // missing button.
  bool press(const Fl_Window& window, std::string_view label) {
    Fl_Widget* w = rig::find_labelled(window, label);
    return w != nullptr && rig::click(window, *w);
  }
  // xdotool prints the focused window's id in decimal while xid_of gives it in hex, hence the
  // base-16 parse and decimal text before searching the output.
  bool has_focus(const Fl_Window& window) {
    return rig::run({"xdotool", "getwindowfocus"})
               .out.find(std::to_string(std::stoul(rig::xid_of(window), nullptr, 16))) != std::string::npos;
  }
  std::string status_line() {
    const Fl_Box* status = ui_->enrol()->parts().status;
    // An unset label reads as empty text, so comparisons never dereference null.
    return status->label() != nullptr ? status->label() : "";
  }
  // Reads the dialog's own state for the Connect button rather than the widget.
  bool connect_enabled() { return ui_->enrol()->parts().connect.state->enabled; }

  // Opens the dialog from the Status page and types the address and the code.
  void open_and_type(const std::string& address) {
    // The button alone is not enough: enrolment is only offered to a connected and privileged
    // session, so the wait also checks the link; on failure the main window's contents are dumped.
    ASSERT_TRUE(until([&] {
      Fl_Widget* b = rig::find_labelled(main(), "Connect to the cloud");
      return b != nullptr && b->active_r() && std::holds_alternative<state::Connected>(console_.link) &&
             std::get<state::Connected>(console_.link).privileged;
    })) << rig::dump(main());
    ASSERT_TRUE(press(main(), "Connect to the cloud"));
    // The dialog is created by a later sync pass, not by the click itself.
    ASSERT_TRUE(until([&] { return ui_->enrol() != nullptr; }));
    const Fl_Window& dialog = ui_->enrol()->window();
    ASSERT_TRUE(rig::wait_viewable(dialog));
    // xdotool types into whichever window has focus, so the dialog must hold focus, and the
    // address field inside it, before any key is sent.
    ASSERT_TRUE(until([&] { return has_focus(dialog); }));
    ASSERT_TRUE(until([&] { return Fl::focus() == ui_->enrol()->parts().address.input; }));
    ASSERT_TRUE(rig::xdotool({"type", "--delay", "10", address}));
    // Clicking the code field moves focus there so the code does not land in the address.
    ASSERT_TRUE(rig::click(dialog, *ui_->enrol()->parts().code.input));
    ASSERT_TRUE(rig::xdotool({"type", "--delay", "10", ENROL_CODE}));
  }

  pellmora::testing::AgentSandbox sandbox_{"settings-enrol"};
  // Declared after sandbox_, so the sandbox and its socket path exist when this sets PELLMORA_PIPE
  // for the process.
  pellmora::testing::ScopedEnv pipe_{"PELLMORA_PIPE", sandbox_.socket().c_str()};
  pellmora::testing::Process agent_;
  state::Console console_;
  std::optional<app::Session> session_;
  std::optional<app::Ui> ui_;
  // Counts Enroll requests sent by pass() over the whole test.
  std::size_t enrolments_ = 0;
};

TEST_F(EnrolDesk, TheAgentEnrolsWithTheTestCloud) {
  // The cloud takes two seconds, so that the waiting state can be seen.
  cloud().script(R"({"/v1/enroll":[{"status":201,"delay":2,"json":{"agent_id":"agent-1","client_id":"client-1",)"
                 R"("client_secret":"secret-1","token_url":"/oauth/token","config_version":1}}]})");
  // Types the test cloud's own address, so the agent can reach it.
  ASSERT_NO_FATAL_FAILURE(open_and_type(cloud().url()));
  const Fl_Window& dialog = ui_->enrol()->window();
  // The prompt names the host with its port and without the scheme.
  const std::string host = cloud().url().substr(8);  // after "https://"
  ASSERT_TRUE(until([&] {
    return rig::find_labelled(dialog, "You will be connected to " + host + ". Continue?") != nullptr;
  })) << rig::dump(dialog);
  // Connect is pressed only once the dialog has enabled it.
  ASSERT_TRUE(until([&] { return connect_enabled(); }));
  ASSERT_TRUE(press(dialog, "Connect"));
  // A shorter limit than the cloud's answer needs as a whole: "Connecting…" must show while the
  // scripted two-second delay is still running.
  ASSERT_TRUE(until([&] { return status_line() == "Connecting\u2026"; }, 10s)) << status_line();
  // While the enrolment is in flight Connect stays off, so a second click cannot send a second
  // Enroll.
  EXPECT_FALSE(connect_enabled());
  std::string shot = (fs::path(PELLMORA_BINARY_DIR) / "settings" / "screenshots").string();
  fs::create_directories(shot);
  EXPECT_TRUE(rig::screenshot(rig::xid_of(dialog), shot + "/settings-enrol-connecting.png"));

  // A success without a message closes the dialog; the agent reports itself enrolled.
  ASSERT_TRUE(until([&] { return ui_->enrol() == nullptr; })) << status_line();
  // Exactly one Enroll went out for the one click.
  EXPECT_EQ(enrolments_, 1U);
  // The agent id in the log is the one the scripted cloud answer returned.
  ASSERT_TRUE(until([&] {
    return sandbox_.log().find("enrolled from the local endpoint agent_id=agent-1") != std::string::npos;
  })) << sandbox_.log();
  EXPECT_TRUE(fs::exists(sandbox_.data_dir() / "identity.json"));
  // The cloud saw exactly one enrolment call.
  EXPECT_EQ(cloud().requests_to("/v1/enroll").size(), 1U);
  EXPECT_EQ(sandbox_.log().find(ENROL_CODE), std::string::npos) << "the one-time code is never logged";
}

TEST_F(EnrolDesk, AnUnreachableHostGivesItsSentenceAndConnectAgain) {
  // The test expects nothing to accept connections on this port, so the agent's attempt is
  // refused.
  const std::string refused = "127.0.0.1:" + std::to_string(TestCloud::closed_port());
  ASSERT_NO_FATAL_FAILURE(open_and_type("https://" + refused));
  const Fl_Window& dialog = ui_->enrol()->window();
  ASSERT_TRUE(until([&] { return connect_enabled(); }));
  ASSERT_TRUE(press(dialog, "Connect"));
  // The sentence names the address without the scheme that was typed.
  const std::string sentence = "Cannot reach " + refused + ". Check the connection.";
  ASSERT_TRUE(until([&] { return status_line().find(sentence) != std::string::npos; })) << status_line();
  // After the failure Connect is enabled again so the user can retry.
  ASSERT_TRUE(until([&] { return connect_enabled(); }));
  EXPECT_NE(ui_->enrol(), nullptr) << "the dialog stays open with what was typed";
  EXPECT_EQ(ui_->enrol()->parts().code.value(), ENROL_CODE);
  // The failure sent no second enrolment by itself.
  EXPECT_EQ(enrolments_, 1U);
  // Holds when no status has arrived yet as well as when the agent reports itself not enrolled.
  EXPECT_FALSE(console_.status && console_.status->enrolled);
  std::string shot =
      (fs::path(PELLMORA_BINARY_DIR) / "settings" / "screenshots" / "settings-enrol-unreachable.png").string();
  EXPECT_TRUE(rig::screenshot(rig::xid_of(dialog), shot));
}

}  // namespace
}  // namespace pellmora_settings
