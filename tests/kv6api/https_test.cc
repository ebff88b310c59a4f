// HTTPS: the server certificate is verified against the roots the process
// trusts; a test authority is trusted only through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "kv6api/login.h"
#include "platform/socket.h"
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
  auto [doc, err] = NewSession()->Call(Request("SS_GetCurrentAuthStepDoc"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(server_->RequestLog().empty());
}

// serverCaFile: a private authority trusted for the server alone, whatever
// roots the process trusts otherwise.
TEST_F(HttpsTest, PrivateAuthorityFileIsTrusted) {
  auto pki = StartTls({"IP:127.0.0.1"});
  ScopedEnv roots("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  auto s = kv6api::NewSession(true, "127.0.0.1", std::to_string(port_), "",
                              {std::chrono::milliseconds(20000), pki.caFile});
  ASSERT_FALSE(kv6api::Login(*s, "gateway", "S3cret-pass!", "", "").second);
  EXPECT_EQ(s->Token, "redacted");
}

TEST_F(HttpsTest, PrivateAuthorityFileReplacesTheOtherRoots) {
  auto pki = StartTls({"IP:127.0.0.1"});
  ScopedEnv roots("SSL_CERT_FILE", pki.caFile);
  // Other authorities' file: the server's, trusted through the
  // environment, is no longer.
  auto s = kv6api::NewSession(
      true, "127.0.0.1", std::to_string(port_), "",
      {std::chrono::milliseconds(20000), "/etc/ssl/certs/ca-certificates.crt"});
  EXPECT_TRUE(kv6api::Login(*s, "gateway", "S3cret-pass!", "", "").second);
  EXPECT_TRUE(server_->RequestLog().empty());
}

// A server that offers only TLS 1.1 (openssl s_server, started here and
// ended by its PID) is refused.
TEST_F(HttpsTest, TlsBelowOneTwoIsRefused) {
  auto [pki, err] = refserver::MakeTestPki(dir_.string(), {"IP:127.0.0.1"});
  ASSERT_FALSE(err) << err.text();
  auto [probe, perr] = platform::Listener::Open(0);
  ASSERT_FALSE(perr);
  const int port = probe->Port();
  probe.reset();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string accept = "127.0.0.1:" + std::to_string(port);
    execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept",
           accept.c_str(), "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0", "-cert",
           pki.certFile.c_str(), "-key", pki.keyFile.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits until it listens.
  for (int i = 0; i < 100; ++i) {
    if (!platform::Dial("127.0.0.1", port,
                        platform::Clock::now() + std::chrono::seconds(1))
             .second) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto s = kv6api::NewSession(true, "127.0.0.1", std::to_string(port), "",
                              {std::chrono::milliseconds(20000), pki.caFile});
  errs::Error loginErr =
      kv6api::Login(*s, "gateway", "S3cret-pass!", "", "").second;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(loginErr);
  // Refused in the handshake, not for want of a listener.
  EXPECT_NE(loginErr.text().find("SSL"), std::string::npos) << loginErr.text();
  EXPECT_EQ(loginErr.text().find("refused"), std::string::npos)
      << loginErr.text();
}

}  // namespace
}  // namespace kv6api
