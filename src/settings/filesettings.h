// The settings store: the only reader and writer of conninfo.json. Each load
// of the file (and each save) becomes a Config, an immutable typed snapshot
// that readers share by pointer: reading a setting costs no copy and waits
// for no disk. Changes go through Update, which re-reads the file, applies
// the change and saves, so concurrent changes of different keys and hand
// edits of the file all survive; readers go on with the previous snapshot
// while an Update writes. A file that cannot be read at start-up ends the
// process; at a reload (a hand edit half done, a typo) the last good
// settings stay in force and the error is logged and reported at every
// reload until the file is good again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace platform {
class Env;
}  // namespace platform

namespace settings {

// Remembers the path the program was started by (argv[0]).
void SetProgramPath(const std::string& argv0);
// "mllp" beside the program (relative to the working directory when the
// program's directory cannot be made absolute).
std::filesystem::path DataDir();

// Creates dir with all missing parents; an existing directory is no error.
// A null env stands for platform::Env::Default(), here and below.
errs::Error ensureDir(const std::filesystem::path& dirName,
                      platform::Env* env = nullptr);
// True when name exists and is not a directory.
bool fileExists(const std::filesystem::path& name,
                platform::Env* env = nullptr);

struct SettingsOptions {
  std::filesystem::path dataDir;  // conninfo.json lives here; empty: DataDir()
  // The age of the last load is measured by env's steady clock.
  std::chrono::milliseconds reloadAfter{5000};
  // Told of each reload that failed, after it was logged; the program
  // reports it as an error event. Called with the store unlocked, on the
  // thread of the reader that reloaded.
  std::function<void(const errs::Error&)> onReloadError = nullptr;
  platform::Env* env = nullptr;
};

// The settings in data_dir's conninfo.json as the store loads them (the
// defaults when there is no file), without making the directory, for a
// reader that must not end the process on a broken or unreadable file (the
// status command): the error says what is wrong with it.
std::pair<ezjson::Map, errs::Error> ReadSettingsFile(
    const std::filesystem::path& data_dir, platform::Env* env = nullptr);

// The twelve built-in default keys (no logAck).
ezjson::Map DefaultSettings();

// The settings of one load or save, with every key the gateway reads in its
// type. A member is empty when its key is missing or holds a value of
// another type (a port written as a number, a flag written as "true"); the
// ezjson getter of that type on map says why. Never changed once made.
struct Config {
  // Types the keys of m, which the Config keeps as its map.
  explicit Config(ezjson::Map m);

  // Every key as loaded, those the gateway does not know included, numbers
  // as their text. Shared by all holders of this Config: read it, never
  // change it (ezjson::DeepCopy makes a private copy).
  ezjson::Map map;

  // The account and server, for the sign-in.
  std::optional<std::string> user, pwd, domain, host, port, prefix;
  std::optional<bool> useTls;
  std::optional<std::string> twoFaKey;  // "2faKey"
  std::optional<std::string> pwdSuffix, pwdNext;

  // MLLP framing; an empty start or end list is as good as none.
  std::optional<ezjson::IntList> mllpStartBytes, mllpEndBytes, mllpReplyBytes;
  // Limits an operator may set (the gateway never writes them).
  std::optional<int64_t> mllpMaxFrameBytes, mllpFrameBudgetBytes,
      mllpFrameTimeoutSeconds, mllpMaxConnections;
  // Acknowledgements.
  std::optional<bool> skipAck, logAck;
  // The intake journal: on unless false (read when a port starts).
  std::optional<bool> intakeJournal;
  // Sessions that upload side by side; the uploader checks the range.
  std::optional<int64_t> uploadSessions;
  // Routine lines (idle connections, upload passes) in the log; off unless
  // true.
  std::optional<bool> debugLog;
};

class Settings {
 public:
  // NewSettings: ensures the data directory and loads the file or the
  // defaults. An unreadable or undecodable file ends the process.
  explicit Settings(SettingsOptions opts);

  // The settings of the last load or save. Reloads first when the last load
  // is older than reloadAfter, unless another reader is reloading or an
  // Update is writing: then the current snapshot is returned at once. A
  // reload that fails keeps the current settings and waits reloadAfter
  // again before the next try.
  std::shared_ptr<const Config> Current();
  // A private deep copy of the current settings (number text throughout),
  // for a caller that needs the whole map.
  ezjson::Map Get();
  // Replaces all settings with new_map and writes the file.
  errs::Error Save(ezjson::Map new_map);
  // Applies change to the current settings (re-read from the file first, so
  // hand edits are kept) and writes the file. Updates run one at a time;
  // readers are not held up by them.
  errs::Error Update(const std::function<void(const ezjson::Map&)>& change);

  // The settings file; ensures the data directory on every call.
  std::filesystem::path FilePath() const;
  // The Env of every file operation of the store (and of files kept beside
  // the settings).
  platform::Env* env() const { return env_; }

 private:
  using Time = std::chrono::steady_clock::time_point;

  Time now() const;
  // Loads the file, or the defaults when there is none, and restarts the
  // reload age. On error the current settings stay as they are. Needs io_mu_.
  errs::Error load();
  // Writes text (c's written form) to the file and makes c the current
  // settings, with loaded (when set) as the time of the last load. Needs
  // io_mu_.
  errs::Error write(std::string_view text, std::shared_ptr<const Config> c,
                    std::optional<Time> loaded);
  void install(std::shared_ptr<const Config> c, std::optional<Time> loaded);

  const SettingsOptions opts_;
  platform::Env* const env_;
  // Held across the file's reading and writing (loads, saves, updates), so
  // they see each other's results; readers never wait for it.
  std::mutex io_mu_;
  std::mutex mu_;  // guards the two below; held only to copy or swap them
  std::shared_ptr<const Config> current_;
  Time t_;  // last load
};

}  // namespace settings
