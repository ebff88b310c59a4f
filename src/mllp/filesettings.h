// The settings store: the only reader and writer of conninfo.json. Callers
// get private deep copies; changes go back through Update (which applies a
// change to the current settings and saves, so concurrent changes of
// different keys and hand edits of the file all survive) or Save.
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
  std::filesystem::path data_dir;  // conninfo.json lives here
  std::chrono::milliseconds reload_after{5000};
};

// The twelve built-in default keys (no logAck).
ezjson::Map DefaultSettings();

class Settings {
 public:
  // NewSettings: ensures the data directory and loads the file or the
  // defaults. An unreadable or undecodable file ends the process.
  explicit Settings(SettingsOptions opts);

  // A private deep copy; reloads first when the last load is older than
  // reload_after.
  ezjson::Map Get();
  // Replaces all settings with new_map and writes the file.
  errs::Error Save(ezjson::Map new_map);
  // Applies change to the current settings (re-read from the file first, so
  // hand edits are kept) and writes the file.
  errs::Error Update(const std::function<void(const ezjson::Map&)>& change);

  std::filesystem::path FilePath() const;

 private:
  // ... filled in by the implementation
};

// The process-wide store, created by main before anything else runs.
Settings& S();
void SetS(Settings* s);

}  // namespace mllp
