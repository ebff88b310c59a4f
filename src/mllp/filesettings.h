// The settings store: the only reader and writer of conninfo.json. Callers
// get private deep copies; changes go back through Update (which applies a
// change to the current settings and saves, so concurrent changes of
// different keys and hand edits of the file all survive) or Save. A file
// that cannot be read at start-up ends the process; at a reload (a hand edit
// half done, a typo) the last good settings stay in force and the error is
// logged and reported at every reload until the file is good again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include "cloud/errs/errs.h"
#include "cloud/ezjson/ezjson.h"

namespace mllp {

// Remembers the path the program was started by (argv[0]).
void SetProgramPath(const std::string& argv0);
// "mllp" beside the program (relative to the working directory when the
// program's directory cannot be made absolute).
std::filesystem::path DataDir();

// Creates dir with all missing parents; an existing directory is no error.
errs::Error ensureDir(const std::filesystem::path& dirName);
// True when name exists and is not a directory.
bool fileExists(const std::filesystem::path& name);

struct SettingsOptions {
  std::filesystem::path data_dir;  // conninfo.json lives here; empty: DataDir()
  std::chrono::milliseconds reload_after{5000};
  // Measures the age of the last load; tests replace it to step over
  // reload_after without sleeping.
  std::function<std::chrono::steady_clock::time_point()> clock =
      std::chrono::steady_clock::now;
  // Told of each reload that failed, after it was logged; the program
  // reports it as an error event. Called with the store unlocked, on the
  // thread of the Get that reloaded.
  std::function<void(const errs::Error&)> on_reload_error = nullptr;
};

// The twelve built-in default keys (no logAck).
ezjson::Map DefaultSettings();

class Settings {
 public:
  // NewSettings: ensures the data directory and loads the file or the
  // defaults. An unreadable or undecodable file ends the process.
  explicit Settings(SettingsOptions opts);

  // A private deep copy; reloads first when the last load is older than
  // reload_after. A reload that fails keeps the current settings and waits
  // reload_after again before the next try.
  ezjson::Map Get();
  // Replaces all settings with new_map and writes the file.
  errs::Error Save(ezjson::Map new_map);
  // Applies change to the current settings (re-read from the file first, so
  // hand edits are kept) and writes the file.
  errs::Error Update(const std::function<void(const ezjson::Map&)>& change);

  // The settings file; ensures the data directory on every call.
  std::filesystem::path FilePath() const;

 private:
  // Loads the file, or the defaults when there is none, and restarts the
  // reload age. On error the current settings stay as they are.
  errs::Error load();
  // Makes next the current settings and writes the file.
  errs::Error save(ezjson::Map next);

  const SettingsOptions opts_;
  std::mutex mu_;  // requests are served one at a time
  ezjson::Map s_;
  std::chrono::steady_clock::time_point t_;  // last load
};

// The process-wide store, created by main before anything else runs.
Settings& S();
void SetS(Settings* s);

}  // namespace mllp
