// The settings store. conninfo.json holds the account password, so it is
// written whole to a temporary file, flushed and renamed over the old one:
// a crash mid-save leaves the old settings, never half of the new ones.
//
// Two locks: io_mu_ orders the file's loads and saves among themselves and
// is held across the disk work; mu_ only guards the pointer to the current
// Config and the time of the last load, so a reader takes it for a moment
// and never waits for a disk.
#include "settings/filesettings.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "platform/env.h"
#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "support/tags/tags.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

std::mutex program_mu;
std::string program_path;  // guarded by program_mu

// The value of a typed getter, or nothing when it failed.
template <typename T>
std::optional<T> valueOf(std::pair<T, errs::Error> got) {
  if (got.second) return std::nullopt;
  return std::move(got.first);
}

// Why the settings file name cannot be read, for a person who opens it:
// the file, the line and column (from 1) where it stops being JSON, and the
// reader's words, behind the reader's tag, on one line.
errs::Error unreadable(const fs::path& name, std::string_view text,
                       const errs::Error& err) {
  std::optional<ezjson::ReadFailure> failure = ezjson::WhyNotRead(text);
  if (!failure) return err;
  std::string where = platform::Utf8OfPath(name);
  if (failure->offset) {
    const size_t at = std::min(*failure->offset, text.size());
    const std::string_view before = text.substr(0, at);
    const size_t line = std::count(before.begin(), before.end(), '\n') + 1;
    const size_t lineStart = before.rfind('\n');
    const size_t column =
        at - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    where += " line " + std::to_string(line) + " column " +
             std::to_string(column) + " (byte " + std::to_string(at) + ")";
  }
  return errs::Error(
      err.kind(), tags::Tagged(tags::kJsonRead, where + ": " + failure->why));
}

std::pair<ezjson::Map, errs::Error> readSettings(platform::Env* env,
                                                 const fs::path& name) {
  auto [text, err] = env->ReadFile(name, std::numeric_limits<size_t>::max());
  if (err) return {ezjson::Map(), err};
  auto [m, decodeErr] = ezjson::Decode(text);
  if (!decodeErr) return {std::move(m), {}};
  return {ezjson::Map(), unreadable(name, text, decodeErr)};
}

// The settings file name holds, or the defaults when there is none. A file
// that may exist but cannot be examined must not be mistaken for an absent
// one: the defaults saved over it would lose the account.
std::pair<ezjson::Map, errs::Error> loadFile(platform::Env* env,
                                             const fs::path& name) {
  auto [info, serr] = env->Stat(name);
  if (serr) return {ezjson::Map(), serr};
  if (!info.exists || info.isDir) {
    return {ezjson::DeepCopy(DefaultSettings()).first, errs::Error()};
  }
  return readSettings(env, name);
}

// Replaces name's content with text through a temporary file beside it. A new
// file is readable by its owner alone; an existing one keeps its access
// rights (its mode; on Windows its access list).
errs::Error writeReplacing(platform::Env* env, const fs::path& name,
                           std::string_view text) {
  fs::path tmp = platform::EntryPath(
      name.parent_path(), "." + platform::Utf8OfPath(name.filename()) + "." +
                              std::to_string(env->ProcessId()) + ".tmp");
  return platform::WriteFileReplacing(env, tmp, name, text, 0600);
}

// The text m is written as, and the Config that text loads as. A map that
// cannot be written out could not be handed to readers either, so it is
// refused.
std::tuple<std::string, std::shared_ptr<const Config>, errs::Error> encode(
    const ezjson::Map& m) {
  auto [text, err] = ezjson::PrettyText(m);
  if (err)
    return {"", nullptr,
            errs::Error(tags::Tagged(tags::kSettingsNotEncodable, err.text()))};
  // Read back from its own text, the Config holds numbers as text, as a
  // reload of the file would.
  auto [loaded, derr] = ezjson::Decode(text);
  if (derr)
    return {
        "", nullptr,
        errs::Error(tags::Tagged(tags::kSettingsNotEncodable, derr.text()))};
  return {std::move(text), std::make_shared<const Config>(std::move(loaded)),
          errs::Error()};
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
    dir = platform::PathFromUtf8(program_path).parent_path();
  }
  if (dir.empty()) dir = ".";  // started from the working directory
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) {
    logwriter::Log(tags::kDataDirNotAbsolute, "absolute",
                   platform::Utf8OfPath(dir) + ":", ec.message());
    abs.clear();
  }
  return abs.lexically_normal() / "mllp";
}

errs::Error ensureDir(const fs::path& dirName, platform::Env* env) {
  if (!env) env = platform::Env::Default();
  return env->CreateDirs(dirName);
}

bool fileExists(const fs::path& name, platform::Env* env) {
  if (!env) env = platform::Env::Default();
  auto [info, err] = env->Stat(name);
  return !err && info.exists && !info.isDir;
}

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

Config::Config(ezjson::Map m) : map(std::move(m)) {
  auto str = [this](std::string_view key) {
    return valueOf(ezjson::GetString(map, {key}));
  };
  auto flag = [this](std::string_view key) {
    return valueOf(ezjson::GetBool(map, {key}));
  };
  auto ints = [this](std::string_view key) {
    return valueOf(ezjson::GetArrayOfInts(map, {key}));
  };
  auto integer = [this](std::string_view key) {
    return valueOf(ezjson::GetInt(map, {key}));
  };
  user = str("user");
  pwd = str("pwd");
  domain = str("domain");
  host = str("host");
  port = str("port");
  prefix = str("prefix");
  useTls = flag("useTls");
  twoFaKey = str("2faKey");
  pwdSuffix = str("pwdSuffix");
  pwdNext = str("pwdNext");
  mllpStartBytes = ints("mllpStartBytes");
  mllpEndBytes = ints("mllpEndBytes");
  mllpReplyBytes = ints("mllpReplyBytes");
  mllpMaxFrameBytes = integer("mllpMaxFrameBytes");
  mllpFrameBudgetBytes = integer("mllpFrameBudgetBytes");
  mllpFrameTimeoutSeconds = integer("mllpFrameTimeoutSeconds");
  mllpMaxConnections = integer("mllpMaxConnections");
  skipAck = flag("skipAck");
  logAck = flag("logAck");
  intakeJournal = flag("intakeJournal");
  uploadSessions = integer("uploadSessions");
  debugLog = flag("debugLog");
}

Settings::Settings(SettingsOptions opts)
    : opts_(std::move(opts)),
      env_(opts_.env ? opts_.env : platform::Env::Default()) {
  std::lock_guard io(io_mu_);
  if (errs::Error err = load()) errs::Fatal(err.text());
}

fs::path Settings::FilePath() const {
  fs::path dir = opts_.dataDir.empty() ? DataDir() : opts_.dataDir;
  // The file holds the account's password: the directory is kept from
  // other users. A failure shows in the open that follows.
  env_->CreatePrivateDir(dir);
  return dir / "conninfo.json";
}

Settings::Time Settings::now() const { return env_->SteadyNow(); }

void Settings::install(std::shared_ptr<const Config> c,
                       std::optional<Time> loaded) {
  std::lock_guard lock(mu_);
  current_ = std::move(c);
  if (loaded) t_ = *loaded;
}

errs::Error Settings::load() {
  // Tried again only after a full period, whatever the outcome, so a broken
  // file is read (and reported) once a period, not at every read.
  {
    Time t = now();
    std::lock_guard lock(mu_);
    t_ = t;
  }
  auto [m, err] = loadFile(env_, FilePath());
  if (err) return err;
  install(std::make_shared<const Config>(std::move(m)), std::nullopt);
  return errs::Error();
}

std::pair<ezjson::Map, errs::Error> ReadSettingsFile(const fs::path& data_dir,
                                                     platform::Env* env) {
  return loadFile(env ? env : platform::Env::Default(),
                  data_dir / "conninfo.json");
}

errs::Error Settings::write(std::string_view text,
                            std::shared_ptr<const Config> c,
                            std::optional<Time> loaded) {
  errs::Error err = writeReplacing(env_, FilePath(), text);
  // In force even when the file could not be written: the next reload
  // brings back what the file holds.
  install(std::move(c), loaded);
  return err;
}

std::shared_ptr<const Config> Settings::Current() {
  {
    Time t = now();
    std::lock_guard lock(mu_);
    if (t - t_ <= opts_.reloadAfter) return current_;
  }
  // One reader reloads; the others, and all of them while an Update writes,
  // go on with the snapshot they have.
  errs::Error err;
  if (std::unique_lock io(io_mu_, std::try_to_lock); io) {
    Time t = now();
    bool stale;
    {
      std::lock_guard lock(mu_);
      stale = t - t_ > opts_.reloadAfter;
    }
    if (stale) err = load();
  }
  if (err) {
    logwriter::Log(tags::kSettingsNotReloaded,
                   "Settings not reloaded, the last good ones stay:", err);
    if (opts_.onReloadError) opts_.onReloadError(err);
  }
  std::lock_guard lock(mu_);
  return current_;
}

ezjson::Map Settings::Get() { return ezjson::DeepCopy(Current()->map).first; }

errs::Error Settings::Save(ezjson::Map new_map) {
  std::lock_guard io(io_mu_);
  auto [text, c, err] = encode(new_map);
  if (err) return err;
  return write(text, std::move(c), std::nullopt);
}

errs::Error Settings::Update(
    const std::function<void(const ezjson::Map&)>& change) {
  std::lock_guard io(io_mu_);
  fs::path name = FilePath();
  auto [info, serr] = env_->Stat(name);
  if (serr)
    return errs::Error(tags::Tagged(tags::kSettingsNotUpdated, serr.text()));
  ezjson::Map base;
  std::optional<Time> loaded;
  if (info.exists && !info.isDir) {
    // A file that fails to read now (say, mid hand edit) is left alone rather
    // than overwritten; the change is refused.
    auto [m, err] = readSettings(env_, name);
    if (err)
      return errs::Error(tags::Tagged(tags::kSettingsNotUpdated, err.text()));
    base = m;
    loaded = now();
  } else {
    std::lock_guard lock(mu_);
    base = current_->map;
  }
  ezjson::Map next = ezjson::DeepCopy(base).first;
  change(next);
  auto [text, c, err] = encode(next);
  if (err) {
    // The change cannot be written out; what the file holds is in force.
    if (loaded) install(std::make_shared<const Config>(base), loaded);
    return err;
  }
  return write(text, std::move(c), loaded);
}

}  // namespace settings
