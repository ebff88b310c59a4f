// The settings store. conninfo.json holds the account password, so it is
// written whole to a temporary file, flushed and renamed over the old one:
// a crash mid-save leaves the old settings, never half of the new ones.
#include "mllp/filesettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "cloud/logwriter/log.h"
#include "platform/durable_file.h"

namespace mllp {

namespace fs = std::filesystem;

namespace {

std::mutex program_mu;
std::string program_path;  // guarded by program_mu

std::atomic<Settings*> process_store{nullptr};

errs::Error SysErr(std::string_view op, const fs::path& p, int err) {
  return errs::Error(std::string(op) + " " + p.string() + ": " +
                     std::strerror(err));
}

// Whether name is a file to load. An error means its status could not be
// read for a reason other than absence.
std::pair<bool, errs::Error> statFile(const fs::path& name) {
  std::error_code ec;
  fs::file_status st = fs::status(name, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory ||
        ec == std::errc::not_a_directory) {
      return {false, errs::Error()};
    }
    return {false, errs::Error("stat " + name.string() + ": " + ec.message())};
  }
  return {st.type() != fs::file_type::not_found && !fs::is_directory(st),
          errs::Error()};
}

std::pair<ezjson::Map, errs::Error> readSettings(const fs::path& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {ezjson::Map(), SysErr("open", name, errno)};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return {ezjson::Map(), SysErr("read", name, err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ezjson::Decode(text);
}

// Replaces name's content with text through a temporary file beside it. A new
// file is readable by its owner alone; an existing one keeps its mode.
errs::Error writeReplacing(const fs::path& name, std::string_view text) {
  unsigned mode = 0600;
  struct stat st;
  if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  fs::path tmp = name.parent_path() / ("." + name.filename().string() + "." +
                                       std::to_string(::getpid()) + ".tmp");
  return platform::WriteFileDurably(tmp, name, text, mode);
}

}  // namespace

void SetProgramPath(const std::string& argv0) {
  std::lock_guard lock(program_mu);
  program_path = argv0;
}

fs::path DataDir() {
  fs::path dir;
  {
    std::lock_guard lock(program_mu);
    dir = fs::path(program_path).parent_path();
  }
  if (dir.empty()) dir = ".";  // started from the working directory
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) {
    std::cout << "absolute " << dir.string() << ": " << ec.message()
              << std::endl;
    abs.clear();
  }
  return abs.lexically_normal() / "mllp";
}

errs::Error ensureDir(const fs::path& dirName) {
  std::error_code ec;
  fs::create_directories(dirName, ec);
  // "Already exists" is fine when it is a directory (another process may
  // have made it meanwhile), not when a plain file stands there.
  if (!ec || (ec == std::errc::file_exists && fs::is_directory(dirName))) {
    return errs::Error();
  }
  return errs::Error("mkdir " + dirName.string() + ": " + ec.message());
}

bool fileExists(const fs::path& name) { return statFile(name).first; }

ezjson::Map DefaultSettings() {
  ezjson::Map m;
  ezjson::Members& d = *m;
  d["user"] = "user name goes here";
  d["pwd"] = "user password goes here";
  d["domain"] = "domain name or pk goes here";
  d["host"] = "server host name goes here";
  d["useTls"] = true;
  d["port"] = "";
  d["prefix"] = "";
  d["2faKey"] = "";
  d["mllpStartBytes"] = ezjson::IntList{11};
  d["mllpEndBytes"] = ezjson::IntList{28, 13};
  d["mllpReplyBytes"] = ezjson::IntList{28, 13};
  d["skipAck"] = false;
  return m;
}

Settings::Settings(SettingsOptions opts) : opts_(std::move(opts)) {
  std::lock_guard lock(mu_);
  if (errs::Error err = load()) errs::Fatal(err.text());
}

fs::path Settings::FilePath() const {
  fs::path dir = opts_.data_dir.empty() ? DataDir() : opts_.data_dir;
  ensureDir(dir);  // a failure shows in the open that follows
  return dir / "conninfo.json";
}

errs::Error Settings::load() {
  // Tried again only after a full period, whatever the outcome, so a broken
  // file is read (and reported) once a period, not at every Get.
  t_ = opts_.clock();
  fs::path name = FilePath();
  auto [present, serr] = statFile(name);
  // A file that may exist but cannot be examined must not be mistaken for
  // an absent one: the defaults saved over it would lose the account.
  if (serr) return serr;
  if (!present) {
    s_ = DefaultSettings();
    return errs::Error();
  }
  auto [m, err] = readSettings(name);
  if (err) return err;
  s_ = m;
  return errs::Error();
}

errs::Error Settings::save(ezjson::Map next) {
  // A map that cannot be written out could not be copied for requesters
  // either, so it never becomes the current settings.
  auto [text, err] = ezjson::PrettyText(next);
  if (err) return errs::Error("q4fsv8: " + err.text());
  s_ = std::move(next);
  return writeReplacing(FilePath(), text);
}

ezjson::Map Settings::Get() {
  errs::Error err;
  ezjson::Map copy;
  {
    std::lock_guard lock(mu_);
    if (opts_.clock() - t_ > opts_.reload_after) err = load();
    copy = ezjson::Cycle(s_).first;
  }
  if (err) {
    logwriter::Log("v6rkzq",
                   "Settings not reloaded, the last good ones stay:", err);
    if (opts_.on_reload_error) opts_.on_reload_error(err);
  }
  return copy;
}

errs::Error Settings::Save(ezjson::Map new_map) {
  std::lock_guard lock(mu_);
  return save(std::move(new_map));
}

errs::Error Settings::Update(
    const std::function<void(const ezjson::Map&)>& change) {
  std::lock_guard lock(mu_);
  fs::path name = FilePath();
  auto [present, serr] = statFile(name);
  if (serr) return errs::Error("r8bnwe: " + serr.text());
  if (present) {
    // A file that fails to read now (say, mid hand edit) is left alone rather
    // than overwritten; the change is refused.
    auto [m, err] = readSettings(name);
    if (err) return errs::Error("r8bnwe: " + err.text());
    s_ = m;
    t_ = opts_.clock();
  }
  ezjson::Map next = ezjson::Cycle(s_).first;
  change(next);
  return save(std::move(next));
}

Settings& S() {
  Settings* s = process_store.load();
  if (!s) errs::Fatal("the settings store is used before it was created");
  return *s;
}

void SetS(Settings* s) { process_store.store(s); }

}  // namespace mllp
