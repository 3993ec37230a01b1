#include "pellmora_ipc/form.hpp"

#include "pellmora_ipc/connect.hpp"

namespace pellmora_ipc::form {

EnrollmentSection enrollment_section(const std::optional<payload::ServiceStatus>& status) {
  if (!status) return EnrollmentUnknown{};
  if (!status->enrolled) return NotEnrolled{};
  const auto host = connect::host_of(status->cloud_url);
  return Enrolled{host ? std::string(*host) : status->cloud_url, status->agent_id};
}

}  // namespace pellmora_ipc::form
