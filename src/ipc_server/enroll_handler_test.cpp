#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <client/testing/cloud_suite.hpp>
#include <config/identity.hpp>
#include "handlers.hpp"
#include <pellmora/testing/run.hpp>
#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora_ipc/connect.hpp>
#include <enroll/enroll_context.hpp>

namespace pellmora_agent::ipc_server::backend {
namespace {

namespace fs = std::filesystem;
using client::testing::TestCloud;
using pellmora::testing::run;
using pellmora::testing::start;

class EnrollHandler : public client::testing::CloudSuite {
 protected:
  void SetUp() override {
    CloudSuite::SetUp();
    if (HasFatalFailure()) return;
    context_.identity_path = dir_.path() / "identity.json";
    context_.config_path = dir_.path() / "config.json";
    context_.hostname = "host-1";
    context_.agent_version = "0.5.3";
    context_.source = config::SourceKind::Mock;
  }
  void publish_context() { shared_->set_enroll_context(std::make_shared<const enroll::EnrollContext>(context_)); }
  std::string blob() const { return pellmora_ipc::connect::encode(cloud().url(), "OneTime42"); }

  pellmora::testing::TempDir dir_{"pellmora-enroll-pipe"};
  enroll::EnrollContext context_;
  std::shared_ptr<SharedState> shared_ = SharedState::create();
  pellmora::log::ScopedSink quiet_{std::make_shared<pellmora::log::MemorySink>()};
};

TEST_F(EnrollHandler, WithoutAContextNothingHappens) {
  auto enrolled = shared_->enrolled_rx();
  const std::string b = blob();
  EXPECT_EQ(run(enroll(*shared_, b)), WarnedOutcome(std::unexpected(std::string(NO_ENROLL_CONTEXT))));
  EXPECT_FALSE(*enrolled.has_changed());
  EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(EnrollHandler, ASuccessIsPublishedToTheRun) {
  publish_context();
  auto enrolled = shared_->enrolled_rx();
  const std::string b = blob();
  EXPECT_EQ(run(enroll(*shared_, b)), WarnedOutcome(std::optional<std::string>()));
  ASSERT_TRUE(*enrolled.has_changed());
  EXPECT_EQ(enrolled.borrow(), std::optional<std::string>(cloud().url()));
  EXPECT_TRUE(fs::exists(context_.identity_path));
}

TEST_F(EnrollHandler, AnAddressThatCannotBeRecordedIsAWarning) {
  std::ofstream(context_.config_path) << "not an object";
  publish_context();
  auto enrolled = shared_->enrolled_rx();
  const std::string b = blob();
  auto r = run(enroll(*shared_, b));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(r->value().starts_with("Enrollment succeeded: this agent is now attached to the cloud and running."))
      << r->value();
  EXPECT_TRUE(*enrolled.has_changed());
}

TEST_F(EnrollHandler, TwoAtOnceTakeTurnsAndTheSecondFindsTheFirstsIdentity) {
  publish_context();
  // The cloud answers slowly, so the second request waits on the lock meanwhile.
  cloud().script(
      R"({"/v1/enroll":[{"status":201,"delay":0.5,"json":{"agent_id":"agent-7","client_id":"c","client_secret":"s","token_url":"u","config_version":1}}]})");
  asio::io_context io;
  const std::string b = blob();
  auto first = start(io, enroll(*shared_, b));
  auto second = start(io, enroll(*shared_, b));
  io.run();
  ASSERT_TRUE(first->done() && second->done());
  EXPECT_EQ(first->get(), WarnedOutcome(std::optional<std::string>()));
  // No cloud was configured when both started: the refusal names the cloud
  // the first attached the agent to, not an empty host.
  EXPECT_EQ(second->get(),
            WarnedOutcome(std::unexpected("This agent is already attached to " + cloud().url().substr(8) +
                                          " (agent agent-7). Use the portal to move it.")));
  EXPECT_EQ(cloud().requests_to("/v1/enroll").size(), 1u);
}

TEST_F(EnrollHandler, FailuresAreOneSentence) {
  publish_context();
  cloud().script(R"({"/v1/enroll":[{"status":422,"json":{}}]})");
  const std::string b = blob();
  EXPECT_EQ(run(enroll(*shared_, b)),
            WarnedOutcome(std::unexpected(
                std::string("Invalid code, already used, or expired. Generate a new one from the portal."))));
  const std::string bad = "UPS1AAAAXX";
  EXPECT_EQ(run(enroll(*shared_, bad)), WarnedOutcome(std::unexpected(std::string(
                                            "Invalid or incomplete connection code. Copy it again from the portal."))));
  EXPECT_FALSE(fs::exists(context_.identity_path));
}

}  // namespace
}  // namespace pellmora_agent::ipc_server::backend
