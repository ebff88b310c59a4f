// The uploader's world for a test: a temporary data directory with a
// conninfo.json pointing at the reference document server on loopback, a
// settings store on it, helpers to spool messages, and captures of the
// console traces and the process log.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <set>
#include <streambuf>
#include <thread>

#include "refserver/refserver.h"
#include "settings/filesettings.h"
#include "test_util/fake_clock_env.h"
#include "upload_fixture.h"

namespace upload_test {

inline constexpr char kUser[] = "gateway";
inline constexpr char kFirstPwd[] = "First-pass-1";
inline constexpr char kSuffix[] = "!#%123ABCxyz";
// The time-out of every request a test expects to succeed: ample on a busy
// machine. A test of a time-out uses a server that never answers instead.
inline constexpr std::chrono::milliseconds kRequestTimeout{20000};

// One account and two domains; the gateway signs in to "D-North".
inline refserver::Config ServerConfig() {
  refserver::Config c;
  c.accounts.push_back({kUser, kFirstPwd, {}, "", false});
  c.domains = {{"D-North", "North Clinic"}, {"D-South", "South Hospital"}};
  c.askDomain = true;
  return c;
}

// Sets or clears the immutable attribute: neither root nor anyone else can
// then change the file or the entries of the directory. False when the file
// system or the process's capabilities do not allow it.
inline bool SetImmutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Keeps a path immutable while alive.
class Immutable {
 public:
  explicit Immutable(fs::path p)
      : p_(std::move(p)), ok_(SetImmutable(p_, true)) {}
  ~Immutable() { Release(); }
  bool ok() const { return ok_; }
  void Release() {
    if (ok_) SetImmutable(p_, false);
    ok_ = false;
  }

 private:
  fs::path p_;
  bool ok_;
};

// Collects what is written to std::cout while alive.
class CoutCapture : public std::streambuf {
 public:
  CoutCapture() : old_(std::cout.rdbuf(this)) {}
  ~CoutCapture() override { std::cout.rdbuf(old_); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Count(const std::string& line) {
    std::string all = Text();
    int n = 0;
    for (size_t at = 0; (at = all.find(line + "\n", at)) != std::string::npos;
         at += line.size()) {
      if (at == 0 || all[at - 1] == '\n') ++n;
    }
    return n;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      text_ += traits_type::to_char_type(c);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::streambuf* old_;
};

class UploaderTest : public ::testing::Test {
 protected:
  UploaderTest() { setenv("no_proxy", "127.0.0.1,localhost", 1); }

  void StartServer(refserver::Config config = ServerConfig()) {
    server_ = std::make_unique<refserver::Server>(std::move(config));
    auto [port, err] = server_->Start(port_);
    ASSERT_FALSE(err) << err.text();
    port_ = port;
  }

  // Writes conninfo.json for the server and opens the store on it. extra
  // is merged last, as JSON members ("\"port\": 1").
  void WriteSettings(const std::string& extra = "") {
    std::string text = "{\"user\": \"" + std::string(kUser) +
                       "\", \"pwd\": \"" + kFirstPwd +
                       "\", \"domain\": \"north\", \"host\": \"127.0.0.1\", "
                       "\"port\": \"" +
                       std::to_string(port_) +
                       "\", \"prefix\": \"\", \"useTls\": false, "
                       "\"2faKey\": \"\", \"pwdSuffix\": \"" +
                       kSuffix + "\", \"note\": \"kept\"";
    if (!extra.empty()) text += ", " + extra;
    WriteFile(data_.path() / "conninfo.json", text + "}");
    // Every get reads the file, as once the store's copy is 5 s old.
    settings_ = std::make_unique<settings::Settings>(
        settings::SettingsOptions{.dataDir = data_.path(),
                                  .reloadAfter = std::chrono::milliseconds(0),
                                  .env = &clock_});
  }

  // Setting key of the settings file (read from the file, not the store).
  std::string FileSetting(const std::string& key) {
    auto [m, err] = ezjson::Decode(ReadFile(data_.path() / "conninfo.json"));
    return ezjson::GetString(m, {key}).first;
  }

  fs::path Batch(int port, int batch) {
    char name[32];
    snprintf(name, sizeof name, "batch%09d", batch);
    return data_.path() / ("port" + std::to_string(port)) / "files" / name;
  }
  // Spools message number msg of batch; returns its path.
  fs::path Spool(int port, int batch, int msg, const std::string& content) {
    char name[32];
    snprintf(name, sizeof name, "msg%09d", msg);
    fs::path p = Batch(port, batch) / name;
    WriteFile(p, content);
    return p;
  }
  static std::string Hl7(int n) {
    return "MSH|^~\\&|LAB|NORTH|KV|GW|20260101120000||ORU^R01|CTRL" +
           std::to_string(n) + "|P|2.5\nPID|1||" + std::to_string(n) + "\n";
  }

  std::vector<std::string> StoredNames() {
    std::vector<std::string> out;
    for (auto& m : server_->StoredMessages()) out.push_back(m.name);
    return out;
  }
  std::multiset<std::string> StoredBytes() {
    std::multiset<std::string> out;
    for (auto& m : server_->StoredMessages()) out.insert(m.bytes);
    return out;
  }
  int Count(const std::string& documentId) {
    int n = 0;
    for (auto& id : server_->RequestedIds()) n += id == documentId;
    return n;
  }

  // Waits up to limit for cond.
  template <typename F>
  static bool WaitFor(F cond, std::chrono::milliseconds limit =
                                  std::chrono::milliseconds(20000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  LogScope logs_;
  TempDir data_;
  // The Env of the stores the tests open: the account's clock, real until
  // a test sets it.
  test_util::FakeClockEnv clock_;
  int port_ = 0;
  std::unique_ptr<refserver::Server> server_;
  std::unique_ptr<settings::Settings> settings_;
};

}  // namespace upload_test
