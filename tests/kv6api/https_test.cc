// HTTPS: the server certificate is verified against the roots the process
// trusts; a test authority is trusted only through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "kv6api/login.h"
#include "refserver/test_pki.h"
#include "test_server.h"
#include "test_util/temp_dir.h"

namespace kv6api {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HttpsTest : public kv6api_test::ServerTest {
 protected:
  void TearDown() override { server_.reset(); }

  refserver::TestPki StartTls(std::vector<std::string> altNames) {
    auto [pki, err] = refserver::MakeTestPki(dir_.string(), altNames);
    EXPECT_FALSE(err) << err.text();
    refserver::Config c = kv6api_test::BasicConfig();
    c.certFile = pki.certFile;
    c.keyFile = pki.keyFile;
    StartServer(c);
    return pki;
  }

  test_util::TempDir tmp_{"kv6api_https"};
  fs::path dir_ = tmp_.path();
};

TEST_F(HttpsTest, UntrustedAuthorityIsRefused) {
  StartTls({"IP:127.0.0.1"});
  ScopedEnv roots("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  auto s = NewSession();
  EXPECT_EQ(s->ApiUrl(),
            "https://127.0.0.1:" + std::to_string(port_) + "/kelvora/api");
  errs::Error err = kv6api::Login(*s, "gateway", "S3cret-pass!", "", "").second;
  EXPECT_TRUE(err.text().starts_with("eiw8f: Post \"https://")) << err.text();
  EXPECT_NE(err.text().find("certificate"), std::string::npos) << err.text();
  EXPECT_TRUE(server_->RequestLog().empty());
}

TEST_F(HttpsTest, AuthorityTrustedThroughEnvironmentIsAccepted) {
  auto pki = StartTls({"IP:127.0.0.1"});
  ScopedEnv roots("SSL_CERT_FILE", pki.caFile);
  auto s = NewSession();
  ASSERT_FALSE(kv6api::Login(*s, "gateway", "S3cret-pass!", "", "").second);
  EXPECT_EQ(s->Token, "redacted");
  // Cookies and keep-alive work the same over TLS.
  auto log = server_->RequestLog();
  EXPECT_TRUE(log.back().cookie.starts_with("KVSID="));
  EXPECT_EQ(log.back().remotePort, log.front().remotePort);
}

TEST_F(HttpsTest, TrustedCertificateForAnotherHostIsRefused) {
  auto pki = StartTls({"DNS:kv.example"});
  ScopedEnv roots("SSL_CERT_FILE", pki.caFile);
  auto [doc, err] = NewSession()->GetDoc(Request("SS_GetCurrentAuthStepDoc"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(server_->RequestLog().empty());
}

}  // namespace
}  // namespace kv6api
