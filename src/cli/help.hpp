// The help pages of a command tree, laid out as clap 4 lays them out: the
// summary with -h, the long form with --help, and the page of the built-in
// help subcommand.
#pragma once

#include <string>

#include "command_tree.hpp"
#include "grammar.hpp"

namespace pellmora_agent::cli::grammar {

// The help page of `cmd`, named `path` in its usage line ("pellmora-agent config set").
std::string help_page(const Grammar& grammar, const Command& cmd, const std::string& path, bool long_form);
// The page of the help subcommand itself.
std::string help_command_page(const std::string& path);

}  // namespace pellmora_agent::cli::grammar
