#include "pellmora_ipc/form.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellmora_ipc::form {
namespace {

payload::ServiceStatus status_of(bool enrolled, std::string cloud_url, std::optional<std::string> agent_id) {
  payload::ServiceStatus s;
  s.enrolled = enrolled;
  s.cloud_url = std::move(cloud_url);
  s.agent_id = std::move(agent_id);
  return s;
}

TEST(FormEnrollmentSection, FollowsTheServiceStatus) {
  struct Case {
    const char* what;
    std::optional<payload::ServiceStatus> status;
    EnrollmentSection expected;
  };
  const std::vector<Case> cases = {
      {"no status yet", std::nullopt, EnrollmentUnknown{}},
      {"not enrolled, address kept", status_of(false, "https://cloud.example.com", "a1"), NotEnrolled{}},
      {"enrolled: the address's authority", status_of(true, "https://cloud.example.com:8443/t", "agent-1"),
       Enrolled{"cloud.example.com:8443", "agent-1"}},
      {"enrolled without an id", status_of(true, "https://cloud.example.com", std::nullopt),
       Enrolled{"cloud.example.com", std::nullopt}},
      {"an address without a host part is shown whole", status_of(true, "not a url", "a2"), Enrolled{"not a url", "a2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(enrollment_section(c.status), c.expected) << c.what;
}

}  // namespace
}  // namespace pellmora_ipc::form
