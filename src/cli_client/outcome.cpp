#include "outcome.hpp"

#include <cstdlib>
#include <optional>
#include <exception>
#include <ostream>
#include <system_error>

#include <ext/stdio_sync_filebuf.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <pellmora_ipc/client.hpp>
#include <pellmora_ipc/message.hpp>
#include <pellmora_ipc/oneshot.hpp>

namespace pellmora_agent::cli_client {

using pellmora_ipc::message::DenyReason;
using pellmora_ipc::oneshot::OneShotError;

int CliOutcome::exit_code() const {
  switch (kind) {
    case Kind::Done:
    case Kind::DoneWithNote: return 0;
    case Kind::Failed: return 1;
    case Kind::NeedsAdministrator: return 2;
    case Kind::ServiceUnreachable: return 3;
  }
  return 1;
}

std::ostream& standard_output() {
  static __gnu_cxx::stdio_sync_filebuf<char> buffer(stdout);
  static std::ostream stream(&buffer);
  return stream;
}

std::ostream& standard_error() {
  static __gnu_cxx::stdio_sync_filebuf<char> buffer(stderr);
  static std::ostream stream(&buffer);
  return stream;
}

int report(const CliOutcome& outcome, std::FILE* err) {
  if (outcome.kind != CliOutcome::Kind::Done) {
    std::fwrite(outcome.message.data(), 1, outcome.message.size(), err);
    std::fputc('\n', err);
    std::fflush(err);
  }
  return outcome.exit_code();
}

void finish(const CliOutcome& outcome) {
  std::fflush(stdout);
  const int code = report(outcome, stderr);
  std::exit(code);
}

CliOutcome block_on_cli(CommandBody body) {
  std::optional<CliOutcome> result;
  try {
    // A client command waits on one socket at a time: the calling thread
    // alone runs it, and no thread is started that the command does not use.
    // The runtime lives only in this scope: leaving it stops and destroys every
    // task the command left behind (a session client's reader, for example).
    asio::io_context io(1);
    asio::co_spawn(io, body(), [&](std::exception_ptr e, CliOutcome out) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          result = CliOutcome::failed(ex.what());
        } catch (...) {
          result = CliOutcome::failed("the command stopped on an unknown failure");
        }
      } else {
        result = std::move(out);
      }
      io.stop();
    });
    io.run();
  } catch (const std::system_error& e) {
    return CliOutcome::failed(fmt::format("could not start the async runtime: {}", e.code().message()));
  }
  if (!result) return CliOutcome::failed("the command ended without an outcome");
  return std::move(*result);
}

CliOutcome outcome_from(const OneShotError& error) {
  switch (error.kind) {
    case OneShotError::Kind::Transport: return CliOutcome::service_unreachable(std::string(NOT_ANSWERING));
    case OneShotError::Kind::UntrustedOwner: return CliOutcome::service_unreachable(std::string(NOT_THE_SERVICE));
    case OneShotError::Kind::Protocol: return CliOutcome::failed(error.text);
    case OneShotError::Kind::Denied:
      switch (error.reason) {
        case DenyReason::NotPrivileged: return CliOutcome::needs_administrator(std::string(NEEDS_ADMINISTRATOR));
        case DenyReason::ProtocolMismatch: return CliOutcome::failed(std::string(PROTOCOL_MISMATCH));
        default: return CliOutcome::failed(std::string(NOT_RECOGNISED));
      }
    case OneShotError::Kind::AgentError: return CliOutcome::failed(error.text);
    // Turned away (too many connections): the agent runs, but not for this
    // command; its sentence says why.
    case OneShotError::Kind::Refused: return CliOutcome::service_unreachable(error.text);
  }
  return CliOutcome::failed(error.message());
}

CliOutcome outcome_from_disconnect(pellmora_ipc::client::DisconnectClass cls, std::string detail, bool refused) {
  using pellmora_ipc::client::DisconnectClass;
  if (refused) return outcome_from(OneShotError{OneShotError::Kind::Refused, std::move(detail), {}});
  switch (cls) {
    case DisconnectClass::NotRunning: return outcome_from(OneShotError::transport(std::move(detail)));
    case DisconnectClass::AccessRefused: return outcome_from(OneShotError{OneShotError::Kind::UntrustedOwner, {}, {}});
    case DisconnectClass::GreetingFailed:
      return outcome_from(OneShotError{OneShotError::Kind::Denied, {}, DenyReason::ProtocolMismatch});
    default: return CliOutcome::failed(std::move(detail));
  }
}

CliOutcome unexpected_answer(std::string_view request_name, const pellmora_ipc::message::Response& answer) {
  return CliOutcome::failed(fmt::format("The agent gave an unexpected answer to {}: {}", request_name, answer.name()));
}

std::string render_error(const pellmora::Error& error) {
  const auto chain = error.chain();
  std::string out = fmt::format("Error: {}\n", chain.empty() ? std::string_view{} : std::string_view{chain.front()});
  if (chain.size() <= 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) return out + fmt::format("    {}\n", chain[1]);
  for (std::size_t i = 1; i < chain.size(); ++i) out += fmt::format("    {}: {}\n", i - 1, chain[i]);
  return out;
}

}  // namespace pellmora_agent::cli_client
