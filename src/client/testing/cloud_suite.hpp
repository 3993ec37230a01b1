// Base fixture of the tests that talk to the test cloud. The cloud starts once
// per suite and its CA is trusted for the whole suite (an upload a test
// stopped waiting for may still be running on the pool when the next test
// starts); before each test its scripts, waiting commands, settings overlay
// and verdicts are cleared.
//
// A fixture that adds its own SetUp calls CloudSuite::SetUp() first and
// returns when HasFatalFailure() says the cloud did not start; one that adds
// its own TearDown calls CloudSuite::TearDown(), which finds that the cloud
// recorded no breach.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_cloud.hpp"

namespace pellmora_agent::client::testing {

class CloudSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      cloud_ = std::make_unique<TestCloud>();
      trust_ = std::make_unique<TrustTestCa>(*cloud_);
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    trust_.reset();
    cloud_.reset();
  }
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr) << "the test cloud did not start: " << setup_error_;
    cloud_->script("{}");
    cloud_->commands("[]");
    cloud_->settings("{}");
    cloud_->verdicts("{}");
    cloud_->outage("none");
    cloud_->max_body(0);
  }

  // Every test ends by finding that the cloud refused nothing it sent.
  void TearDown() override {
    if (cloud_) {
      EXPECT_EQ(cloud_->take_breaches(), NO_BREACHES) << "requests the cloud refused as malformed";
    }
  }

  static TestCloud& cloud() { return *cloud_; }

 private:
  inline static std::unique_ptr<TestCloud> cloud_;
  inline static std::unique_ptr<TrustTestCa> trust_;
  inline static std::string setup_error_;
};

}  // namespace pellmora_agent::client::testing
