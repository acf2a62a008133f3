// Shared set-up of the credential library's tests: one local cloud per test
// suite, its CA as the trusted roots, and no stray environment settings.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "net/net_test_util.hpp"
#include "support/devcloud.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "vouch-client/logging/logging.hpp"
#include "vouch-client/pkg/utils/client_arguments.hpp"
#include "vouch-client/pkg/utils/http_client.hpp"

namespace tvtest {

// Keeps written lines in memory for a test to search. Both methods take the lock, and Text returns
// a copy, so a test may look while another thread is still logging.
class LineSink : public tv::log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The cloud is made once per suite and reset before each test, so rules and recorded requests do
// not leak from one test to the next.
class VouchCloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new DevCloud(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    cloud_->Reset();
    cloud_->ClearRequests();
    retryLines_ = std::make_shared<LineSink>();
    tv::vouch::SetRetryLogOutput(retryLines_);
    libLines_ = std::make_shared<LineSink>();
    tv::vouch::logging::Logger().SetOutput(libLines_);
    tv::vouch::logging::Logger().SetLevel(tv::vouch::logging::Level::Debug);
  }
  // Both log outputs outlive the test object, so they are pointed away from its sinks and the
  // level goes back to Info.
  void TearDown() override {
    tv::vouch::SetRetryLogOutput(nullptr);
    tv::vouch::logging::Logger().SetOutput(tv::log::MakeFdSink(2, false));
    tv::vouch::logging::Logger().SetLevel(tv::vouch::logging::Level::Info);
  }

  DevCloud& cloud() { return *cloud_; }
  // Arguments for the local cloud with a token of this version (< 0: the
  // three-field form), writing into dir.
  tv::vouch::ClientArguments Args(const TempDir& dir, int version = 1, bool pkcs12 = false) const {
    tv::vouch::ClientArguments a;
    a.Token = cloud_->Token(version);
    // Both paths name one file, so a refresh overwrites the bundle that the next refresh reads.
    a.CurrentCertificatePath = dir.File("bundle");
    a.NewCertificatePath = dir.File("bundle");
    a.HTTPTimeout = 20;
    a.RetryMs = 10;
    a.RetryMax = 2;
    a.UsePKCS12 = pkcs12;
    return a;
  }
  // Rules for the control listener, e.g. {{"path","/v1/jwt"},{"status",503}}.
  void Rule(const std::string& listener, tv::Json rule) const {
    cloud_->Control({{"listener", listener}, {"rules", tv::Json::array({std::move(rule)})}});
  }
  size_t Count(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : cloud_->Requests()) {
      // Matches by prefix: "/internal/" counts every request below it, and a query string does not
      // hide a match.
      if (r.value("url", "").starts_with(path)) ++n;
    }
    return n;
  }

  static inline DevCloud* cloud_ = nullptr;
  std::shared_ptr<LineSink> retryLines_, libLines_;
  // Members are built in this order and destroyed in reverse. SSL_CERT_FILE is cleared first and
  // set again by trust_ at the end, so trust_ is undone before this one.
  ScopedEnv certFile_{"SSL_CERT_FILE", nullptr};
  ScopedEnv noEnv_{"DEPLOYED_ENVIRONMENT", nullptr};
  ScopedEnv noSubs_{"HOST_SUBSTITUTIONS", nullptr};
  ScopedEnv noInsecure_{"INSECURE_TLS_SERVER", nullptr};
  ScopedEnv noTestKey_{"INSECURE_TEST_KEY", nullptr};
  ScopedEnv noTime_{"TEST_CURRENT_TIME", nullptr};
  ScopedEnv noProxy_{"HTTPS_PROXY", nullptr};
  ScopedEnv noProxy2_{"https_proxy", nullptr};
  // GoogleTest builds the fixture object after SetUpTestSuite, so cloud_ is already there when
  // this initializer reads it.
  ScopedEnv trust_{"SSL_CERT_FILE", cloud_ ? cloud_->CaPath().c_str() : nullptr};
};

}  // namespace tvtest
