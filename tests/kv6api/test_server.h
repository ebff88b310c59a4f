// Test helpers: the reference server started on an ephemeral loopback port,
// sessions pointed at it, and a capture of the process logger's lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kv6api/login.h"
#include "kv6api/session.h"
#include "refserver/refserver.h"
#include "test_util/log_capture.h"

namespace kv6api_test {

using test_util::LogCapture;

// A config with one account "gateway" / "S3cret-pass!" and two domains.
inline refserver::Config BasicConfig() {
  refserver::Config c;
  c.accounts.push_back({"gateway", "S3cret-pass!", {}, "", false});
  c.domains = {{"D-North", "North Clinic"}, {"D-South", "South Hospital"}};
  return c;
}

class ServerTest : public ::testing::Test {
 protected:
  // Loopback requests never go through a proxy a developer may have set.
  ServerTest() { setenv("no_proxy", "127.0.0.1,localhost", 1); }

  void StartServer(refserver::Config config) {
    server_ = std::make_unique<refserver::Server>(std::move(config));
    auto [port, err] = server_->Start(0);
    ASSERT_FALSE(err) << err.text();
    port_ = port;
  }

  std::unique_ptr<kv6api::Session> NewSession(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    return kv6api::NewSession(server_->UsesTls(), "127.0.0.1",
                              std::to_string(port_), "",
                              kv6api::SessionOptions{timeout});
  }

  static ezjson::Map Request(const std::string& documentId) {
    ezjson::Map pl;
    (*pl)["T>"] = "jParameterList";
    ezjson::SetString(pl, documentId, {"params", "requestedDocumentID"});
    return pl;
  }

  std::unique_ptr<refserver::Server> server_;
  int port_ = 0;
};

// A server with the basic account and a session signed in to it.
class SignedInTest : public ServerTest {
 protected:
  void SetUp() override {
    StartServer(BasicConfig());
    session_ = NewSession();
    ASSERT_FALSE(
        kv6api::Login(*session_, "gateway", "S3cret-pass!", "", "").second);
  }

  std::unique_ptr<kv6api::Session> session_;
};

}  // namespace kv6api_test
