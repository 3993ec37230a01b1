// `pellmora-agent config show|set|test-snmp`: the configuration the running
// agent owns, read as its redacted view, changed by a patch built on that
// view, and an SNMP target probed without saving anything.
//
// The SNMP community is never an argument: it is read from standard input,
// and only with --community-stdin.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <cli/cli.hpp>
#include "exchange.hpp"
#include "outcome.hpp"
#include <pellmora_ipc/config.hpp>

namespace pellmora_agent::cli_client::config_cmd {

namespace ipc = pellmora_ipc::config;

// A message for the user when the input cannot be used.
template <class T>
using Checked = std::expected<T, std::string>;

// Returns the community, or the message to fail with.
using CommunityReader = std::function<Checked<std::string>()>;

// One exchange: get_config_view. The view, or the outcome to end with.
asio::awaitable<std::expected<ipc::ConfigView, CliOutcome>> fetch_view(const Exchange& exchange);

asio::awaitable<CliOutcome> config_show_with(const Exchange& exchange, bool json, std::ostream& out);
asio::awaitable<CliOutcome> config_set_with(const Exchange& exchange, const CommunityReader& reader,
                                            const cli::ConfigSetArgs& args, std::ostream& out);
asio::awaitable<CliOutcome> config_test_snmp_with(const Exchange& exchange, const CommunityReader& reader,
                                                  const cli::TestSnmpArgs& args, std::ostream& out);

// The patch of `config set`, based on `view`, with `community` for the
// addressed (or added) target.
Checked<ipc::ConfigPatch> patch_from_args(const ipc::ConfigView& view, const cli::ConfigSetArgs& args,
                                          const ipc::SecretPatch& community);
// The entry that keeps stored target `index` exactly as it is, secrets included.
ipc::SnmpTargetPatch unchanged_target(std::uint32_t index, const ipc::SnmpTargetView& target);
// The stored target --target addresses among `count`; `hint` ends the
// message when none is stored.
Checked<std::uint32_t> selected_index(std::size_t count, std::optional<std::uint32_t> target, std::string_view hint);
// The target `config test-snmp` probes.
Checked<ipc::SnmpTargetPatch> probe_target_from_args(const ipc::ConfigView& view, const cli::TestSnmpArgs& args,
                                                     const ipc::SecretPatch& community);

// The verdict of a probe: a line for standard output when the target answered
// as a UPS, otherwise a note (exit code 0 either way).
struct Verdict {
  std::optional<std::string> line;
  CliOutcome outcome;
};
Verdict probe_verdict(const ipc::SnmpProbeResult& result, std::string_view host, std::uint16_t port);

// Reads the community from standard input (prompting on a terminal).
Checked<std::string> ask_for_community();
// The same over file descriptor `fd`; `console` says whether it is a terminal.
// The prompt goes to `prompt`.
Checked<std::string> read_community(int fd, bool console, std::ostream& prompt);

}  // namespace pellmora_agent::cli_client::config_cmd

namespace pellmora_agent::cli_client::render {
// The text for a person; never a secret, only whether one is stored. Ends with one line end.
// `running`: the source the running agent reads ("unset", "mock", "usb" or
// "snmp"), said beside the stored one when they differ; `held_by`: what holds
// it over the stored one ("UPS_SOURCE=unset", "--source mock"), named
// whenever it holds.
std::string render_config(const pellmora_ipc::config::ConfigView& view,
                          const std::optional<std::string>& running = std::nullopt,
                          const std::optional<std::string>& held_by = std::nullopt);
// {"config":<the view in its pipe form>}, no line end.
std::string render_config_json(const pellmora_ipc::config::ConfigView& view);
}  // namespace pellmora_agent::cli_client::render

namespace pellmora_agent {

// The command as the entry point runs it: the agent's socket, standard input
// and output.
asio::awaitable<cli_client::CliOutcome> config_command(cli::ConfigAction action);

}  // namespace pellmora_agent
