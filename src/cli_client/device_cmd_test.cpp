#include "device_cmd.hpp"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>

namespace pellmora_agent::cli_client::device_cmd {
namespace {

using cli::DeviceCommand;
using cli::DeviceCommandArgs;
using namespace test;

const std::string ONE_UPS =
    R"({"t":"snapshot","devices":[{"device_uid":"usb:serial:1","vendor":null,"model":"X","serial":null,"source":1,"capabilities":[],"state":null}]})";
const std::string THREE_UPS =
    R"({"t":"snapshot","devices":[)"
    R"({"device_uid":"usb:serial:1","vendor":"APC","model":"Back-UPS","serial":null,"source":1,"capabilities":[],"state":null},)"
    R"({"device_uid":"snmp:10.0.0.2","vendor":"Eaton","model":null,"serial":null,"source":2,"capabilities":[],"state":null},)"
    R"({"device_uid":"usb:serial:3","vendor":null,"model":null,"serial":null,"source":1,"capabilities":[],"state":null}]})";
const std::string NO_UPS = R"({"t":"snapshot","devices":[]})";
const std::string OK = R"({"t":"ok"})";

const std::string NOT_SENT_QUICK =
    "Quick battery test was not sent. A battery test transfers the load onto the battery: if this UPS powers "
    "equipment that matters - including the machine you are typing on - a battery that fails during the test takes it "
    "down. Add \"--yes\" to run it anyway.\n";

struct Case {
  const char* name;
  DeviceCommandArgs args;
  std::vector<Outcome> answers;
  std::string requests;  // tags sent, in order
  Seen expected;
};

TEST(DeviceCommand, ConfirmationChoiceOfUpsAndAnswers) {
  const std::vector<Case> cases = {
      {"battery test without --yes sends nothing",
       {DeviceCommand::BatteryTestQuick, "usb:serial:1", false},
       {},
       "",
       {"", NOT_SENT_QUICK, 1}},
      {"deep test without --yes names its own label",
       {DeviceCommand::BatteryTestDeep, std::nullopt, false},
       {},
       "",
       {"",
        "Deep battery test was not sent. A battery test transfers the load onto the battery: if this UPS powers "
        "equipment that matters - including the machine you are typing on - a battery that fails during the test "
        "takes it down. Add \"--yes\" to run it anyway.\n",
        1}},
      {"battery test with --yes is sent",
       {DeviceCommand::BatteryTestQuick, "usb:serial:1", true},
       {answer(OK)},
       "send_command",
       {"Quick battery test succeeded on usb:serial:1.\n", "", 0}},
      {"cancel needs no --yes",
       {DeviceCommand::BatteryTestCancel, "u", false},
       {answer(OK)},
       "send_command",
       {"Cancel battery test succeeded on u.\n", "", 0}},
      {"--yes on a beeper command changes nothing",
       {DeviceCommand::BeeperMute, "u", true},
       {answer(OK)},
       "send_command",
       {"Mute beeper succeeded on u.\n", "", 0}},
      {"with --device no snapshot is asked even for one UPS",
       {DeviceCommand::BeeperEnable, "typed as is ", false},
       {answer(OK)},
       "send_command",
       {"Enable beeper succeeded on typed as is .\n", "", 0}},
      {"the only UPS is taken",
       {DeviceCommand::BeeperDisable, std::nullopt, false},
       {answer(ONE_UPS), answer(OK)},
       "get_snapshot send_command",
       {"Disable beeper succeeded on usb:serial:1.\n", "", 0}},
      {"several UPSes are listed, none picked",
       {DeviceCommand::BeeperMute, std::nullopt, false},
       {answer(THREE_UPS)},
       "get_snapshot",
       {"",
        "The agent sees 3 UPS units, so say which one with \"--device <UID>\":\n"
        "  usb:serial:1 (Back-UPS)\n  snmp:10.0.0.2 (Eaton)\n  usb:serial:3\n",
        1}},
      {"no UPS",
       {DeviceCommand::BeeperMute, std::nullopt, false},
       {answer(NO_UPS)},
       "get_snapshot",
       {"",
        "The agent sees no UPS, so there is nothing to send a command to. \"pellmora-agent status\" says what it is "
        "reading.\n",
        1}},
      {"snapshot answered with another kind",
       {DeviceCommand::BeeperMute, std::nullopt, false},
       {answer(OK)},
       "get_snapshot",
       {"", "The agent gave an unexpected answer to GetSnapshot: Ok\n", 1}},
      {"command answered with a warning",
       {DeviceCommand::BeeperMute, "u", false},
       {answer(R"({"t":"ok_with_warning","message":"w"})")},
       "send_command",
       {"", "The agent gave an unexpected answer to SendCommand: OkWithWarning\n", 1}},
      {"the agent's error is shown as worded",
       {DeviceCommand::BeeperMute, "nope", false},
       {answer(R"({"t":"error","message":"No UPS with the uid nope is known to the agent."})")},
       "send_command",
       {"", "No UPS with the uid nope is known to the agent.\n", 1}},
      {"not privileged",
       {DeviceCommand::BeeperMute, "u", false},
       {answer(R"({"t":"denied","reason":1})")},
       "send_command",
       {"", std::string(NEEDS_ADMINISTRATOR) + "\n", 2}},
      {"service not running",
       {DeviceCommand::BeeperMute, std::nullopt, false},
       {failure(OneShotError::transport("No such file or directory (os error 2)"))},
       "get_snapshot",
       {"", std::string(NOT_ANSWERING) + "\n", 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExchange exchange(c.answers);
    std::ostringstream out;
    const auto outcome = run(device_command_with(exchange.fn(), c.args, out));
    EXPECT_EQ(seen(out.str(), outcome), c.expected);
    EXPECT_EQ(exchange.tags(), c.requests);
  }
}

TEST(DeviceCommand, SendsTheUidAndTheCommandCode) {
  ScriptedExchange exchange({answer(ONE_UPS), answer(OK)});
  std::ostringstream out;
  run(device_command_with(exchange.fn(), {DeviceCommand::BatteryTestDeep, std::nullopt, true}, out));
  ASSERT_EQ(exchange.sent().size(), 2u);
  EXPECT_EQ(exchange.sent()[1], (Request{Request::SendCommand{"usb:serial:1", 5}}));
}

TEST(DeviceCommand, DeviceLine) {
  pellmora_ipc::payload::DeviceView v;
  v.device_uid = "u1";
  EXPECT_EQ(device_line(v), "  u1");
  v.vendor = "APC";
  EXPECT_EQ(device_line(v), "  u1 (APC)");
  v.model = "Back-UPS";
  EXPECT_EQ(device_line(v), "  u1 (Back-UPS)");
  v.model = "u1";  // a label equal to the uid says nothing more
  EXPECT_EQ(device_line(v), "  u1");
}

// The production exchange over a real socket: two connections, one request each.
TEST(DeviceCommand, OverTheAgentSocket) {
  namespace st = pellmora_ipc::testing::steps;
  auto script = [](const std::string& res) {
    auto s = st::greet();
    s.push_back(st::answer(res));
    return s;
  };
  pellmora_ipc::testing::FakeAgent agent({script(ONE_UPS), script(OK)});
  std::optional<pellmora::testing::ScopedEnv> pipe;
  pipe.emplace("PELLMORA_PIPE", agent.path().c_str());
  std::ostringstream out;
  const auto outcome =
      run(device_command_with(oneshot_exchange(), {DeviceCommand::BeeperMute, std::nullopt, false}, out));
  EXPECT_EQ(seen(out.str(), outcome), (Seen{"Mute beeper succeeded on usb:serial:1.\n", "", 0}));
  ASSERT_TRUE(agent.wait_for_lines(1, 2));
  EXPECT_EQ(agent.received(1)[1],
            R"({"t":"request","id":1,"req":{"t":"send_command","device_uid":"usb:serial:1","kind":3}})");

  pipe.emplace("PELLMORA_PIPE", (agent.path() + ".absent").c_str());
  const auto stopped = run(device_command_with(oneshot_exchange(), {DeviceCommand::BeeperMute, "u", false}, out));
  EXPECT_EQ(stopped.exit_code(), 3);
}

}  // namespace
}  // namespace pellmora_agent::cli_client::device_cmd
