// Sign-in and password rotation of the gateway's service account.
#include "upload/signin.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <tuple>
#include <vector>

#include "kv6api/password.h"
#include "platform/env.h"
#include "platform/local_time.h"
#include "platform/utf8_path.h"
#include "runtime/key/key.h"
#include "runtime/logwriter/log.h"
#include "support/tags/tags.h"

namespace upload {
namespace {

using std::chrono::system_clock;

// t moved back by two days of the local calendar.
system_clock::time_point twoCalendarDaysBefore(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm local = platform::LocalTimeOf(secs);
  local.tm_mday -= 2;
  local.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&local)) +
         (t - system_clock::from_time_t(secs));
}

// Signs out on every way out of the rotation.
class LogoutAtEnd {
 public:
  explicit LogoutAtEnd(kv6api::Session& sess) : sess_(sess) {}
  ~LogoutAtEnd() { sess_.Logout(); }

 private:
  kv6api::Session& sess_;
};

}  // namespace

bool validPwdSuffix(const std::string& suffix) {
  if (suffix.size() != 12) return false;
  auto inClass = [](int group, unsigned char c) {
    switch (group) {
      case 0:
        return std::ispunct(c) != 0;
      case 1:
        return std::isdigit(c) != 0;
      case 2:
        return std::isupper(c) != 0;
      default:
        return std::islower(c) != 0;
    }
  };
  for (size_t i = 0; i < suffix.size(); ++i) {
    auto c = static_cast<unsigned char>(suffix[i]);
    if (c > 127 || !inClass(i / 3, c)) return false;
  }
  return true;
}

PendingSettings::PendingSettings(std::filesystem::path file, platform::Env* env)
    : file_(std::move(file)), env_(env) {
  auto [text, readErr] = env_->ReadFile(file_, size_t{1} << 20);
  if (readErr) return;  // nothing was left pending
  auto [m, err] = ezjson::Decode(text);
  if (err) {
    // Left in place for someone to look at.
    logwriter::Log(tags::kSideFileIgnored, "ignoring",
                   platform::Utf8OfPath(file_), err);
    return;
  }
  for (const auto& [key, item] : *m) {
    auto [value, valueErr] = ezjson::GetString(m, {key, "value"});
    if (valueErr) continue;
    auto [replaced, replacedErr] = ezjson::GetString(m, {key, "replaced"});
    entries_[key] =
        Entry{value, replacedErr ? std::nullopt : std::optional(replaced)};
  }
}

void PendingSettings::persist() {
  errs::Error err;
  if (entries_.empty()) {
    err = env_->Remove(file_);
  } else {
    ezjson::Map m;
    for (const auto& [key, entry] : entries_) {
      ezjson::SetString(m, entry.value, {key, "value"});
      if (entry.replaced) {
        ezjson::SetString(m, *entry.replaced, {key, "replaced"});
      }
    }
    std::string text;
    std::tie(text, err) = ezjson::PrettyText(m);
    if (!err) {
      std::filesystem::path tmp = platform::EntryPath(
          file_.parent_path(), "." + platform::Utf8OfPath(file_.filename()) +
                                   "." + std::to_string(env_->ProcessId()) +
                                   ".tmp");
      err = platform::WriteFileReplacing(env_, tmp, file_, text, 0600);
    }
  }
  if (err && persisted_) {
    logwriter::Log(tags::kPendingNotKept,
                   "unable to keep unsaved settings on disk:", err);
  }
  persisted_ = !err;
}

errs::Error PendingSettings::Store(settings::Settings& settings,
                                   const std::string& key,
                                   const std::string& value) {
  std::optional<std::string> replaced;  // unknown when the file was unreadable
  errs::Error setErr;
  errs::Error saveErr = settings.Update([&](const ezjson::Map& current) {
    replaced = ezjson::GetString(current, {key}).first;
    setErr = ezjson::SetString(current, value, {key});
  });
  if (setErr) return setErr;
  if (!saveErr) {
    if (entries_.erase(key) > 0) persist();
    return {};
  }
  // The settings file still holds what an earlier failed save replaced.
  auto [it, fresh] = entries_.try_emplace(key, Entry{value, replaced});
  it->second.value = value;
  if (!it->second.replaced) it->second.replaced = replaced;
  logwriter::Log(tags::kSettingKeptAside, "unable to save", key,
                 "- kept aside and saved again at the next pass:", saveErr);
  persist();
  return {};
}

void PendingSettings::Flush(settings::Settings& settings) {
  if (entries_.empty()) return;
  size_t erased = std::erase_if(entries_, [&](const auto& item) {
    const auto& [key, entry] = item;
    bool superseded = false;
    errs::Error err = settings.Update([&](const ezjson::Map& current) {
      std::string now = ezjson::GetString(current, {key}).first;
      superseded =
          entry.replaced && now != *entry.replaced && now != entry.value;
      if (!superseded) ezjson::SetString(current, entry.value, {key});
    });
    return superseded || !err;
  });
  if (erased > 0 || !persisted_) persist();
}

const std::string* PendingSettings::Find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.value;
}

Account::Account(settings::Settings& settings, AccountOptions opts)
    : settings_(settings),
      opts_(std::move(opts)),
      pending_(settings.FilePath().parent_path() / "conninfo.pending.json",
               settings.env()),
      history_(settings.FilePath().parent_path() / "conninfo.passwords.json",
               settings.env()) {
  system_clock::time_point now = settings_.env()->Now();
  std::optional<system_clock::time_point> last = history_.LastRotation();
  // A time ahead of the clock (the clock was set back) would hold the
  // rotation off for as long: rotate then, as without one.
  lastPwdChange_ = last && *last <= now ? *last : twoCalendarDaysBefore(now);
}

void Account::report(std::string_view tag, const std::string& text) {
  logwriter::Log(tag, text);
  if (opts_.onError) opts_.onError(errs::Error(tags::Tagged(tag, text)));
}

void Account::reportKeySavedNowhere() {
  if (!pending_.Holds("2faKey") || pending_.Persisted()) return;
  report(tags::kKeySavedNowhere,
         "the second-factor key the server set up is saved nowhere: neither "
         "conninfo.json nor conninfo.pending.json can be written, and sign-in "
         "will fail once the gateway restarts");
}

void Account::SavePending() {
  pending_.Flush(settings_);
  reportKeySavedNowhere();
}

std::optional<std::string> Account::pendingOr(
    const char* key, const std::optional<std::string>& v) const {
  // A pending value is the one the server holds: it wins over the file's.
  const std::string* pending = pending_.Find(key);
  return pending ? std::optional(*pending) : v;
}

std::pair<Account::Credentials, errs::Error> Account::credentials(
    const settings::Config& config) const {
  errs::Error err;
  // A key missing from the file takes its default, as with no file at all;
  // a mistyped one fails, naming the key and the file.
  const ezjson::Map defaults = settings::DefaultSettings();
  const std::string file = platform::Utf8OfPath(settings_.FilePath());
  auto mistyped = [&](std::string_view tag, const char* key,
                      const errs::Error& why) {
    return errs::Error(tags::Tagged(
        tag, std::string(key) + " in " + file + ": " + why.text()));
  };
  auto readString = [&](const char* key, const std::optional<std::string>& v,
                        std::string_view tag, std::string& out) {
    if (err) return;
    std::optional<std::string> value = pendingOr(key, v);
    if (value) {
      out = *value;
    } else if (!config.map->contains(key)) {
      out = ezjson::GetString(defaults, {key}).first;
    } else {
      err = mistyped(tag, key, ezjson::GetString(config.map, {key}).second);
    }
  };
  Credentials c;
  readString("user", config.user, tags::kBadUser, c.user);
  if (err) return {c, err};
  if (c.user == "user name goes here") {
    return {c, errs::Error(
                   tags::Tagged(tags::kUserPlaceholder, "Setup config file"))};
  }
  readString("pwd", config.pwd, tags::kBadPwd, c.pwd);
  readString("domain", config.domain, tags::kBadDomain, c.domain);
  readString("host", config.host, tags::kBadHost, c.host);
  readString("port", config.port, tags::kBadPort, c.port);
  readString("prefix", config.prefix, tags::kBadPrefix, c.prefix);
  if (!err) {
    if (config.useTls) {
      c.useTls = *config.useTls;
    } else if (!config.map->contains("useTls")) {
      c.useTls = ezjson::GetBool(defaults, {"useTls"}).first;
    } else {
      err = mistyped(tags::kBadUseTls, "useTls",
                     ezjson::GetBool(config.map, {"useTls"}).second);
    }
  }
  // No key at all means no second factor, as an empty one does.
  if (!err && (pending_.Holds("2faKey") || config.map->contains("2faKey"))) {
    readString("2faKey", config.twoFaKey, tags::kBad2faKey, c.fa);
  }
  return {c, err};
}

std::vector<std::string> Account::candidatePasswords(const std::string& pwd,
                                                     const std::string& next) {
  const system_clock::time_point now = settings_.env()->Now();
  // A refusal older than the pause, or one "from the future" (the clock
  // was set back), no longer holds its password back.
  std::erase_if(refused_, [&](const auto& item) {
    return now - item.second >= kRetryRefusedAfter || item.second > now;
  });
  std::vector<std::string> candidates;
  auto add = [&](const std::string& p) {
    if (!p.empty() && !refused_.contains(p) &&
        std::find(candidates.begin(), candidates.end(), p) ==
            candidates.end()) {
      candidates.push_back(p);
    }
  };
  add(pwd);
  add(next);
  for (const auto& p : history_.Passwords()) add(p);
  return candidates;
}

std::pair<std::unique_ptr<kv6api::Session>, errs::Error> Account::Login() {
  std::shared_ptr<const settings::Config> config = settings_.Current();
  auto [c, err] = credentials(*config);
  if (err) return {nullptr, err};
  if (std::string ca = ezjson::GetString(config->map, {"serverCaFile"}).first;
      !ca.empty()) {
    std::filesystem::path caPath = platform::PathFromUtf8(ca);
    c.caFile =
        caPath.is_absolute()
            ? ca
            : platform::Utf8OfPath(settings_.FilePath().parent_path() / caPath);
  }

  lastSignIn_.reset();
  // When the server refuses pwd it may hold another password: the one of a
  // change left open (lost reply, process ended), or one the gateway set
  // before while the file was put back to an older state.
  std::string next = pendingOr("pwdNext", config->pwdNext).value_or("");
  std::vector<std::string> candidates = candidatePasswords(c.pwd, next);
  if (candidates.empty()) {
    return {nullptr,
            errs::Error(tags::Tagged(
                tags::kSignInHeldBack,
                "the server refused the password in conninfo.json, and every "
                "other the gateway knows, within the hour: not sent again "
                "before the hour is over or the file's password changes, so "
                "the account is not locked"))};
  }

  errs::Error firstErr;
  for (size_t i = 0; i < candidates.size(); ++i) {
    Credentials tried = c;
    tried.pwd = candidates[i];
    kv6api::LoginResult result;
    auto [sess, loginErr] = signIn(tried, &result);
    if (i == 0) firstErr = loginErr;
    bool enrolled = loginErr.kind() == errs::Kind::kSecondFactorEnrolled;
    if (loginErr && !enrolled) {
      // Only a refusal says the password is wrong; anything else (a lost
      // connection) is no verdict on the next one either.
      if (loginErr.kind() != errs::Kind::kBadCredentials) break;
      refused_[tried.pwd] = settings_.env()->Now();
      continue;
    }
    if (tried.pwd != c.pwd) {
      pending_.Store(settings_, "pwd", tried.pwd);
      if (tried.pwd != next) {
        report(tags::kOlderPassword,
               "conninfo.json held an older password: signed in with one "
               "the gateway set before and put it back in the file");
      }
    }
    if (enrolled) {
      // The server enrolled the account's second factor: without this key
      // no later sign-in succeeds, so it is kept even when the save fails.
      if (auto setErr =
              pending_.Store(settings_, "2faKey", result.enrolledKey)) {
        return {nullptr, tags::Wrap(tags::kEnrolledKeyNotSaved, setErr)};
      }
      reportKeySavedNowhere();
      return {nullptr,
              errs::Error(tags::Tagged(tags::kEnrolled, "2FA code received"))};
    }
    // The server holds this password: a change left open either did not
    // happen (pwd) or did (pwdNext). A pwd still pending is that change;
    // forgetPwdNext keeps it then.
    if (!next.empty()) {
      if (next != tried.pwd && tried.pwd == c.pwd) history_.Forget(next);
      forgetPwdNext();
    }
    lastSignIn_ = tried;
    return {std::move(sess), errs::Error()};
  }
  return {nullptr, tags::Wrap(tags::kSignInFailed, firstErr)};
}

std::pair<std::unique_ptr<kv6api::Session>, errs::Error> Account::LoginAgain()
    const {
  if (!lastSignIn_) return {nullptr, errs::Error("not signed in before")};
  auto [sess, err] = signIn(*lastSignIn_);
  if (err) return {nullptr, tags::Wrap(tags::kSignInFailed, err)};
  return {std::move(sess), errs::Error()};
}

std::pair<std::unique_ptr<kv6api::Session>, errs::Error> Account::signIn(
    const Credentials& c, kv6api::LoginResult* result) const {
  kv6api::SessionOptions session = opts_.session;
  if (!c.caFile.empty()) session.caFile = c.caFile;
  if (!session.env) session.env = settings_.env();  // the account's clock
  auto sess = kv6api::NewSession(c.useTls, c.host, c.port, c.prefix, session);
  auto [got, err] = kv6api::Login(*sess, c.user, c.pwd, c.domain, c.fa);
  if (result) *result = std::move(got);
  if (err) return {nullptr, err};
  return {std::move(sess), errs::Error()};
}

void Account::rotatePassword(kv6api::Session& sess) {
  LogoutAtEnd logout(sess);
  const system_clock::time_point now = settings_.env()->Now();
  std::chrono::duration<double, std::ratio<3600>> since = now - lastPwdChange_;
  if (since.count() <= 24) return;
  // The last attempt could not write the new password down: not at every
  // pass.
  if (now < rotationHeldUntil_ && rotationHeldUntil_ - now <= rotationPause_) {
    return;
  }

  std::optional<std::string> suffix = settings_.Current()->pwdSuffix;
  if (!suffix || !validPwdSuffix(*suffix)) {
    logwriter::Log(
        tags::kNoPwdSuffix,
        "password not rotated: pwdSuffix in conninfo.json is missing "
        "or not 3 punctuation marks, 3 digits, 3 capital and 3 "
        "lower-case letters");
    return;
  }
  // pwdNext still backs a password the settings file lacks; a new change
  // would overwrite it.
  pending_.Flush(settings_);
  if (pending_.Holds("pwd")) {
    logwriter::Log(tags::kPwdNotSaved,
                   "password not rotated: the current one is not saved yet");
    return;
  }
  std::string newPwd = key::New(8) + *suffix;
  if (!writeDownNext(newPwd)) {
    backOffRotation();
    return;
  }
  rotationPause_ = {};
  // From here the password of the last sign-in may no longer be in force.
  lastSignIn_.reset();
  if (auto err = kv6api::ChangeUserPassword(sess, newPwd)) {
    logwriter::Log(tags::kRotationFailed, err);
    // Only a failed save request leaves open whether the server applied it.
    if (err.kind() != errs::Kind::kOutcomeUnknown) {
      history_.Forget(newPwd);
      forgetPwdNext();
    }
    return;
  }
  pending_.Store(settings_, "pwd", newPwd);
  forgetPwdNext();
  lastPwdChange_ = settings_.env()->Now();
  logwriter::Log(tags::kPasswordChanged,
                 "password changed on the server (the new one goes to "
                 "conninfo.json)");
  // Should this fail, a restart only rotates a day early.
  history_.Rotated(lastPwdChange_);
}

bool Account::writeDownNext(const std::string& newPwd) {
  // Should the reply be lost or the process end before pwd is saved, or the
  // settings file be put back to an older state later, the next sign-in
  // tries it. The settings first: a password is remembered only when the
  // change will be sent, so passwords that never took cannot push the
  // server's out of the history.
  if (auto err = settings_.Update([&](const ezjson::Map& m) {
        ezjson::SetString(m, newPwd, {"pwdNext"});
      })) {
    logwriter::Log(tags::kPwdNextNotWritten,
                   "password not rotated: cannot write the settings:", err);
    return false;
  }
  if (auto err = history_.Remember(newPwd)) {
    logwriter::Log(
        tags::kHistoryNotWritten,
        "password not rotated: cannot write conninfo.passwords.json:", err);
    forgetPwdNext();
    return false;
  }
  return true;
}

void Account::backOffRotation() {
  rotationPause_ = rotationPause_ == system_clock::duration{}
                       ? system_clock::duration(kRotationFirstPause)
                       : std::min<system_clock::duration>(
                             2 * rotationPause_, kRotationLongestPause);
  rotationHeldUntil_ = settings_.env()->Now() + rotationPause_;
}

void Account::forgetPwdNext() {
  // Until the pending pwd is in the file, a restart signs in with pwdNext.
  if (pending_.Holds("pwd")) return;
  // A stale pwdNext only costs a second sign-in attempt: failure is harmless.
  settings_.Update([](const ezjson::Map& m) { m->erase("pwdNext"); });
}

}  // namespace upload
