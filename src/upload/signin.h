// The gateway's service account on the document server: signing in with the
// account, domain and second-factor key from the settings, storing a key the
// server hands out, and replacing the password when it is more than 24 hours
// old. A value the server already holds (a new password, a new key) is never
// dropped because the settings file could not be written: it stays pending,
// kept in conninfo.pending.json beside the settings (read again after a
// restart), is used for the next sign-ins and is saved again at every pass.
// A new password is also written to the settings as pwdNext before the
// server is asked to change it, so a change whose reply is lost, or after
// which the process ends, is found by the next sign-in; pwdNext stays until
// the pwd it backs is in the settings file. Every password the gateway sets
// is also remembered (password_history.h) before the server hears of it, so
// a settings file put back to an older password does not lock the gateway
// out, and the time of the last change outlives a restart; a password is
// remembered only once pwdNext is written, and forgotten again whenever the
// change is not sent, so passwords that never took cannot push out the one
// the server holds. A change that cannot be written down is tried again
// after a pause that grows to an hour.
// A server may lock the account after a few refused sign-ins: a password
// the server refused is not sent again within the hour, so a stale or
// broken settings file costs a handful of refusals an hour at most (a new
// password in the file is tried at once).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv6api/login.h"
#include "kv6api/session.h"
#include "settings/filesettings.h"
#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"
#include "upload/password_history.h"

namespace upload {

// True for exactly twelve characters: three punctuation marks, three digits,
// three capital letters, three lower-case letters.
bool validPwdSuffix(const std::string& suffix);

// Settings values whose save failed. Each entry remembers the value it
// replaced, so that a change made meanwhile by someone else (a hand edit)
// wins over the pending value. The entries are also written to their own
// file, which the settings file's trouble (a hand edit gone wrong, a file
// made read-only) does not reach, so a restart does not lose them.
class PendingSettings {
 public:
  // Reads the entries an earlier process left in file; every file
  // operation goes through env.
  PendingSettings(std::filesystem::path file, platform::Env* env);

  // Saves key = value through the store's update; when the save fails the
  // value stays pending and one line (naming the key only) is logged.
  // Returns the error of placing the value into the settings map.
  errs::Error Store(settings::Settings& settings, const std::string& key,
                    const std::string& value);
  // Saves the pending values again; forgets those saved or superseded.
  void Flush(settings::Settings& settings);
  // The value pending for key, or null.
  const std::string* Find(const std::string& key) const;
  bool Holds(const std::string& key) const { return entries_.contains(key); }
  // True while the entries are on disk in their own file.
  bool Persisted() const { return persisted_; }

 private:
  // Writes the entries to file_, or removes it when there are none.
  void persist();

  struct Entry {
    std::string value;
    std::optional<std::string> replaced;
  };
  const std::filesystem::path file_;
  platform::Env* const env_;
  std::map<std::string, Entry> entries_;
  bool persisted_ = true;  // file_ matches entries_
};

struct AccountOptions {
  kv6api::SessionOptions session;
  // Told of what someone must look into, after it was logged: the settings
  // file held an older password, or a second-factor key the server set up
  // can be saved nowhere (at every pass until it is). The program makes
  // each an error event of the service.
  std::function<void(const errs::Error&)> onError = nullptr;
};

class Account {
 public:
  // The account's files and its clock (for the age of the password) are
  // those of the settings' Env. lastPwdChange is the last change remembered
  // from an earlier process; without one (or with one later than now) it
  // starts two calendar days before now, so the first signed-in pass
  // rotates.
  Account(settings::Settings& settings, AccountOptions opts = {});

  // A signed-in session, or the error of the first thing that failed.
  std::pair<std::unique_ptr<kv6api::Session>, errs::Error> Login();
  // One more session signed in with exactly what the last successful Login
  // used (server, user, password, domain, key), touching neither the
  // settings nor the pending values: several threads may call it at once,
  // but never while Login or rotatePassword runs. So a password change can
  // neither race with it nor be started by its failure.
  std::pair<std::unique_ptr<kv6api::Session>, errs::Error> LoginAgain() const;
  // Changes the password when due, then signs sess out.
  void rotatePassword(kv6api::Session& sess);
  // Retries saving pending settings values; cheap when there are none.
  // A second-factor key that is still saved nowhere is reported.
  void SavePending();

  std::chrono::system_clock::time_point lastPwdChange() const {
    return lastPwdChange_;
  }
  // The last change the gateway knows it made (none before the first).
  std::optional<std::chrono::system_clock::time_point> lastKnownPwdChange()
      const {
    return history_.LastRotation();
  }

 private:
  // Removes pwdNext, the password of a change whose outcome is open,
  // unless it backs a pwd not yet saved.
  void forgetPwdNext();
  // Logs the line "tag text" and tells opts_.onError of "tag: text".
  void report(std::string_view tag, const std::string& text);
  // Reports an enrolled key kept neither in the settings nor aside.
  void reportKeySavedNowhere();

  // What a sign-in sends, and where.
  struct Credentials {
    bool useTls = false;
    std::string host, port, prefix, user, pwd, domain, fa;
    std::string caFile;  // serverCaFile, relative to the data directory
  };
  // The sign-in's values from config, pending values first; the error of
  // the first key missing or mistyped.
  std::pair<Credentials, errs::Error> credentials(
      const settings::Config& config) const;
  // key's pending value, else v.
  std::optional<std::string> pendingOr(
      const char* key, const std::optional<std::string>& v) const;
  // The passwords to try in turn: pwd, then next (of a change left open),
  // then those the gateway set before, each once, but those the server
  // refused within the last kRetryRefusedAfter.
  std::vector<std::string> candidatePasswords(const std::string& pwd,
                                              const std::string& next);
  // Writes newPwd down before the server hears of it: pwdNext in the
  // settings, then the history. False (logged, nothing remembered) when
  // either cannot be written.
  bool writeDownNext(const std::string& newPwd);
  // Holds the next rotation back after one that could not be written down.
  void backOffRotation();
  // A session of its own signed in with c.
  std::pair<std::unique_ptr<kv6api::Session>, errs::Error> signIn(
      const Credentials& c, kv6api::LoginResult* result = nullptr) const;

  settings::Settings& settings_;
  AccountOptions opts_;
  PendingSettings pending_;
  PasswordHistory history_;
  std::optional<Credentials> lastSignIn_;  // of the last successful Login
  std::chrono::system_clock::time_point lastPwdChange_;
  // Passwords the server refused, and when.
  std::map<std::string, std::chrono::system_clock::time_point> refused_;
  // No rotation before this time; the pause doubles at each failure to
  // write a new password down.
  std::chrono::system_clock::time_point rotationHeldUntil_{};
  std::chrono::system_clock::duration rotationPause_{};
};

// A refused password is not sent again before this time has passed.
inline constexpr std::chrono::hours kRetryRefusedAfter{1};
// The first pause after a rotation that could not be written down, and the
// longest.
inline constexpr std::chrono::minutes kRotationFirstPause{1};
inline constexpr std::chrono::hours kRotationLongestPause{1};

}  // namespace upload
