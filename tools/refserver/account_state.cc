// The state file: {"accounts": {"<user>": {"password": ..., "totp": ...}}},
// each member present only when it differs from the settings.
#include "refserver/account_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/ezjson/ezjson.h"

namespace refserver {

namespace fs = std::filesystem;

namespace {

// errno is read when this is called, so it must come straight after the failing system call.
errs::Error SysErr(const std::string& what, const std::string& path) {
  return errs::Error("refserver: cannot " + what + " " + path + ": " +
                     std::strerror(errno));
}

// Whole text written to fd, then forced to disk.
bool WriteAllAndSync(int fd, const std::string& text) {
  // write may store only part of the text, so it loops. EINTR is retried, and a zero or negative
  // count gives up.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

// The rename survives a crash only once the directory is synced. Done after
// the rename took effect, so a failure here is not worth refusing for.
void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string AccountStatePath(const std::string& storeDir) {
  return (fs::path(storeDir) / "accounts-state.json").string();
}

errs::Error LoadAccountState(const std::string& path,
                             std::vector<Account>& accounts) {
  std::error_code ec;
  // A missing file leaves the configured accounts as they are. If exists itself fails, the open
  // below reports the path.
  if (!fs::exists(path, ec) && !ec) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return SysErr("read account state", path);
  auto [doc, err] = ezjson::Decode(in);
  if (err) {
    return errs::Error("refserver: account state " + path +
                       " is damaged: " + err.text());
  }
  auto [users, usersErr] = ezjson::GetMap(doc, {"accounts"});
  // An empty document is accepted as having no overrides. Any other document without "accounts" is
  // refused.
  if (usersErr && !doc->empty()) {
    return errs::Error("refserver: account state " + path +
                       " has no \"accounts\" object");
  }
  for (Account& a : accounts) {
    auto [entry, missing] = ezjson::GetMap(users, {a.user});
    if (missing) continue;
    // An absent member keeps the configured value. A stored TOTP secret also clears enrol2fa.
    if (auto [pwd, e] = ezjson::GetString(entry, {"password"}); !e) {
      a.password = pwd;
    }
    if (auto [secret, e] = ezjson::GetString(entry, {"totp"}); !e) {
      a.totpSecret = secret;
      a.enrol2fa = false;
    }
  }
  return {};
}

errs::Error SaveAccountState(const std::string& path,
                             const std::vector<Account>& configured,
                             const std::vector<Account>& current) {
  ezjson::Map users;
  // Configured and current accounts are paired by index, up to the shorter list. Only the first
  // entry for a user is written.
  for (size_t i = 0; i < current.size() && i < configured.size(); ++i) {
    const Account& now = current[i];
    const Account& was = configured[i];
    if (users->count(now.user)) continue;  // a repeated user is never used
    ezjson::Map entry;
    if (now.password != was.password) (*entry)["password"] = now.password;
    if (now.totpSecret != was.totpSecret) (*entry)["totp"] = now.totpSecret;
    // Users that match their settings are left out, so the file can be just {"accounts": {}}.
    if (!entry->empty()) (*users)[now.user] = entry;
  }
  ezjson::Map doc;
  (*doc)["accounts"] = users;
  auto [text, encErr] = ezjson::PrettyText(doc);
  if (encErr) return encErr;

  fs::path target(path);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    return errs::Error("refserver: cannot create " +
                       target.parent_path().string() + ": " + ec.message());
  }
  // Writing to a sibling file and renaming it over the target means a crash leaves either the old
  // file or the new one whole.
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysErr("create", temp);
  // An older file may have been left with wider rights.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAllAndSync(fd, text);
  errs::Error err = ok ? errs::Error() : SysErr("write", temp);
  // A failed close also counts as a failed write, because buffered data may be lost.
  if (::close(fd) != 0 && !err) err = SysErr("write", temp);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = SysErr("replace", path);
  }
  // On any failure the temporary file is removed and the previous state file stays untouched.
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  SyncDir(target.parent_path());
  return {};
}

}  // namespace refserver
