// The passwords the gateway set for its service account, newest first, and
// when it last replaced one, kept in a file of their own beside the
// settings (readable by the owner alone). conninfo.json may be put back to
// an older state at any time (an editor buffer saved late, a restored
// backup, configuration management writing the file again); this file is
// not, so the gateway can still sign in with the password the server holds
// and need not rotate again right after a restart.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/errs/errs.h"

namespace platform {
class Env;
}  // namespace platform

namespace upload {

class PasswordHistory {
 public:
  // How many passwords are kept.
  static constexpr size_t kKept = 5;

  // Reads what an earlier process left in file; every file operation goes
  // through env. A file that cannot be decoded is logged and left in place
  // until the next write replaces it.
  PasswordHistory(std::filesystem::path file, platform::Env* env);

  // Puts pwd first (once), drops the oldest beyond kKept, and writes the
  // file durably. On error nothing is remembered.
  errs::Error Remember(const std::string& pwd);
  // Drops pwd, a password the server is known not to hold (its change was
  // refused), so that failed changes do not push out the ones that took.
  errs::Error Forget(const std::string& pwd);
  // Records t as the time of the last rotation and writes the file durably.
  errs::Error Rotated(std::chrono::system_clock::time_point t);

  // Newest first.
  const std::vector<std::string>& Passwords() const { return passwords_; }
  std::optional<std::chrono::system_clock::time_point> LastRotation() const {
    return lastRotation_;
  }

 private:
  errs::Error write(const std::vector<std::string>& passwords,
                    std::optional<std::chrono::system_clock::time_point> t);

  const std::filesystem::path file_;
  platform::Env* const env_;
  std::vector<std::string> passwords_;
  std::optional<std::chrono::system_clock::time_point> lastRotation_;
};

}  // namespace upload
