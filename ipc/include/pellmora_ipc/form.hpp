// The rules behind the settings window's forms, as pure functions of their
// arguments: what the window shows about the cloud enrollment, and (with the
// configuration editor) how a configuration view becomes an editable draft
// and a draft the patch that Save sends. No I/O, no shared state, no threads.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "pellmora_ipc/payload.hpp"

namespace pellmora_ipc::form {

// What the window knows about the agent's cloud enrollment.
struct EnrollmentUnknown {  // no service status yet
  bool operator==(const EnrollmentUnknown&) const = default;
};
struct NotEnrolled {
  bool operator==(const NotEnrolled&) const = default;
};
struct Enrolled {
  std::string host;  // the cloud's host, or the whole address when it has none
  std::optional<std::string> agent_id;
  bool operator==(const Enrolled&) const = default;
};
using EnrollmentSection = std::variant<EnrollmentUnknown, NotEnrolled, Enrolled>;

EnrollmentSection enrollment_section(const std::optional<payload::ServiceStatus>& status);

}  // namespace pellmora_ipc::form
