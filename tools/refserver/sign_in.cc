// The sign-in steps: each step's document, checking what the client saves,
// and the account changes that outlive a restart.
#include "refserver/sign_in.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "kv6api/kvdoc.h"
#include "kv6api/otp.h"
#include "refserver/account_state.h"
#include "refserver/server_docs.h"

namespace refserver {

namespace {

// 32 Base32 characters: 20 random bytes, no padding needed.
std::string NewTotpSecret() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<unsigned char> raw(32);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  std::string out;
  // Masking the low five bits maps each random byte onto one of the 32 alphabet letters.
  for (unsigned char b : raw) out += kAlphabet[b & 31];
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return s;
}

ezjson::Map StepDoc(const std::string& nextStep) {
  ezjson::Map doc = NewDoc({}, {});
  ezjson::SetString(doc, nextStep, {"CustomObject", "NextStep"});
  return doc;
}

}  // namespace

// configured_ copies the accounts before LoadState overrides them, so SaveAccounts can pass the
// settings' accounts beside the current ones.
SignInSteps::SignInSteps(Config& cfg) : cfg_(cfg), configured_(cfg.accounts) {}

errs::Error SignInSteps::LoadState() {
  if (cfg_.storeDir.empty()) return {};
  return LoadAccountState(AccountStatePath(cfg_.storeDir), cfg_.accounts);
}

// The auth token is 16 random bytes (32 hex characters), and it stays with the sign-in across a
// refused password.
SignIn SignInSteps::Begin() const { return SignIn{RandomHex(16), "UserName"}; }

const Account* SignInSteps::FindAccount(const std::string& user) const {
  for (const auto& a : cfg_.accounts) {
    if (a.user == user) return &a;
  }
  return nullptr;
}

// Reuses the const lookup; the account itself lives in cfg_.accounts, which this object reaches
// through a non-const reference.
Account* SignInSteps::MutableAccount(const std::string& user) {
  return const_cast<Account*>(std::as_const(*this).FindAccount(user));
}

// An account with no listed domains may use every configured one; the result keeps the order of
// cfg_.domains, and Finish uses that order to pick a default.
std::vector<const Domain*> SignInSteps::DomainsOf(const Account& a) const {
  std::vector<const Domain*> out;
  for (const auto& d : cfg_.domains) {
    if (a.domains.empty() || std::find(a.domains.begin(), a.domains.end(),
                                       d.pk) != a.domains.end()) {
      out.push_back(&d);
    }
  }
  return out;
}

// With the policy off nothing locks; operator[] creates an entry whose default lockedUntil is the
// clock's epoch, so a user who was never refused is not locked.
bool SignInSteps::LockedOut(const std::string& user) {
  if (cfg_.lockoutRefusals <= 0) return false;
  return std::chrono::steady_clock::now() < refusals_[user].lockedUntil;
}

// Every refusal counts toward total, but only refusals made while unlocked enter the window.
// Example with 3 refusals in 60 s: refusals at 0, 10 and 20 s lock the account at 20 s for
// lockoutDuration and empty the window; refusals at 0, 70 and 80 s drop the first as too old and
// leave two.
void SignInSteps::NoteRefusal(const std::string& user) {
  Refusals& r = refusals_[user];
  ++r.total;
  if (cfg_.lockoutRefusals <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < r.lockedUntil) return;  // already locked
  r.recent.push_back(now);
  while (now - r.recent.front() > cfg_.lockoutWindow) r.recent.pop_front();
  if (static_cast<int>(r.recent.size()) >= cfg_.lockoutRefusals) {
    r.lockedUntil = now + cfg_.lockoutDuration;
    r.recent.clear();
    ++r.lockouts;
  }
}

int SignInSteps::RefusedSignIns(const std::string& user) const {
  auto it = refusals_.find(user);
  return it == refusals_.end() ? 0 : it->second.total;
}

int SignInSteps::Lockouts(const std::string& user) const {
  auto it = refusals_.find(user);
  return it == refusals_.end() ? 0 : it->second.lockouts;
}

std::string SignInSteps::NextAfterSecondFactor() const {
  return cfg_.askDomain ? "GetDomain" : "LoginStep";
}

// An account being enrolled, or one holding a secret, gets the one-time code step before any
// domain choice.
std::string SignInSteps::NextAfterPassword(const Account& a) const {
  if (a.enrol2fa || !a.totpSecret.empty()) return "SetupInernalAuth2";
  return NextAfterSecondFactor();
}

// Builds the document for s.step and names that step in CustomObject.NextStep; any step other than
// these four ends the sign-in through Finish. At enrolment the secret is made once and kept in s,
// so asking again shows the same secret.
ezjson::Map SignInSteps::Current(SignIn& s, std::optional<Member>& member) {
  ezjson::Map doc;
  if (s.step == "UserName") {
    doc = NewDoc({{"authToken"}, {"user"}}, {{s.authToken, ""}});
  } else if (s.step == "Password") {
    doc = NewDoc({{"pwd", "String", true}}, {{""}});
  } else if (s.step == "SetupInernalAuth2") {
    const Account* a = FindAccount(s.user);
    if (a && a->enrol2fa) {
      if (s.pendingSecret.empty()) s.pendingSecret = NewTotpSecret();
      doc = NewDoc({{"manualCode"}, {"authCode"}}, {{s.pendingSecret, ""}});
    } else {
      doc = NewDoc({{"authCode"}}, {{""}});
    }
  } else if (s.step == "GetDomain") {
    std::vector<Row> rows;
    if (const Account* a = FindAccount(s.user)) {
      for (const Domain* d : DomainsOf(*a)) rows.push_back({d->pk, d->name});
    }
    doc = NewDoc({{"DomainPK"}, {"DomainName"}}, rows);
    (*doc)["filteredRecords"] = static_cast<int64_t>(rows.size());
  } else {
    return Finish(s, member);
  }
  ezjson::SetString(doc, s.step, {"CustomObject", "NextStep"});
  return doc;
}

// Without a chosen domain the account's first permitted domain is used, and if there is none the
// pk stays empty; a pk not among the configured domains gives an empty DomainName. Setting member
// tells the caller the sign-in is done.
ezjson::Map SignInSteps::Finish(const SignIn& s,
                                std::optional<Member>& member) const {
  std::string domainPK = s.domainPK;
  if (domainPK.empty()) {
    if (const Account* a = FindAccount(s.user); a && !DomainsOf(*a).empty()) {
      domainPK = DomainsOf(*a).front()->pk;
    }
  }
  std::string domainName;
  for (const auto& d : cfg_.domains) {
    if (d.pk == domainPK) domainName = d.name;
  }
  member = Member{s.user, domainPK};
  ezjson::Map doc = StepDoc("LoginStep");
  ezjson::SetString(doc, domainName, {"CustomObject", "DomainName"});
  ezjson::SetString(doc, domainPK, {"CustomObject", "DomainPK"});
  ezjson::SetString(doc, s.user, {"CustomObject", "User"});
  (*doc)["version"] = cfg_.version;
  return doc;
}

// Each branch checks the saved document for the current step and advances s.step only when it
// passes; a refusal at any step but the password leaves s where it was, so the client can retry
// that step.
ezjson::Map SignInSteps::Save(SignIn& s, const ezjson::Map& pl) {
  ezjson::Map doc = ezjson::GetMap(pl, {"Document"}).first;
  if (s.step == "UserName") {
    auto [user, err] = kv6api::StrFieldFromDoc(0, "user", doc);
    if (err || user.empty()) return Refusal("User name is required");
    s.user = user;
    s.step = "Password";
    return StepDoc(s.step);
  }
  if (s.step == "Password") {
    auto [pwd, err] = kv6api::StrFieldFromDoc(0, "pwd", doc);
    const Account* a = FindAccount(s.user);
    // A locked account is refused even with its right password, and that refusal still counts
    // toward total.
    const bool locked = a && LockedOut(s.user);
    if (err || !a || locked || a->password != pwd) {
      // An unknown user is refused without being counted, and the sign-in restarts at UserName
      // with the same auth token.
      if (a) NoteRefusal(s.user);
      s = SignIn{s.authToken, "UserName"};
      if (cfg_.passwordRefusalFails) {
        return Refusal("Invalid username or password");
      }
      ezjson::Map reply = StepDoc(s.step);
      ezjson::SetString(reply, "Invalid username or password",
                        {"CustomObject", "Message"});
      return reply;
    }
    s.step = NextAfterPassword(*a);
    return StepDoc(s.step);
  }
  if (s.step == "SetupInernalAuth2") {
    Account* a = MutableAccount(s.user);
    // While enrolling, the code must come from the secret just handed out, not from the account's
    // old one.
    std::string secret = a && a->enrol2fa ? s.pendingSecret
                         : a              ? a->totpSecret
                                          : "";
    auto [code, err] = kv6api::StrFieldFromDoc(0, "authCode", doc);
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // Tries the times now-30, now and now+30; a missing code or an empty secret leaves valid
    // false.
    bool valid = false;
    // One step either side, so a code made at a step boundary still counts.
    for (int64_t t = now - 30; !err && !secret.empty() && t <= now + 30;
         t += 30) {
      valid = valid || kv6api::totpCode(secret, t).first == code;
    }
    if (!valid) return Refusal("Invalid authentication code");
    // The pending secret becomes the account's only after a correct code, and it is rolled back if
    // it cannot be saved, so memory and the store agree.
    if (a->enrol2fa) {
      std::string before = a->totpSecret;
      a->totpSecret = s.pendingSecret;
      a->enrol2fa = false;
      if (auto saveErr = SaveAccounts()) {
        a->totpSecret = before;
        a->enrol2fa = true;
        return Refusal("Unable to save the new secret: " + saveErr.text());
      }
    }
    s.step = NextAfterSecondFactor();
    return StepDoc(s.step);
  }
  if (s.step == "GetDomain") {
    // The domain comes from params, not from the Document, and is compared without regard to case;
    // s keeps the pk as configured.
    std::string wanted =
        Lower(ezjson::GetString(pl, {"params", "DomainPK"}).first);
    if (const Account* a = FindAccount(s.user)) {
      for (const Domain* d : DomainsOf(*a)) {
        if (Lower(d->pk) == wanted) {
          s.domainPK = d->pk;
          s.step = "LoginStep";
          return StepDoc(s.step);
        }
      }
    }
    return Refusal("Domain not available");
  }
  return Refusal("Nothing to save in this step");
}

ezjson::Map SignInSteps::ChangePassword(const std::string& user,
                                        const ezjson::Map& pl) {
  ezjson::Map doc = ezjson::GetMap(pl, {"Document"}).first;
  auto [pwd, err1] = kv6api::StrFieldFromDoc(0, "NewPassword", doc);
  auto [again, err2] = kv6api::StrFieldFromDoc(0, "repeatPassword", doc);
  if (err1 || err2 || pwd.empty()) return Refusal("New password is required");
  if (pwd != again) return Refusal("Passwords do not match");
  Account* a = MutableAccount(user);
  if (!a) return Refusal("Account not found");
  std::string before = a->password;
  // The new password is set before saving so that SaveAccounts writes it, and it is restored if
  // the save fails.
  a->password = pwd;
  // A change the server would forget on restart locks the gateway out.
  if (auto saveErr = SaveAccounts()) {
    a->password = before;
    return Refusal("Unable to save the new password: " + saveErr.text());
  }
  return NewDoc({}, {});
}

// Without a store directory, changes stay in memory only and saving always succeeds.
errs::Error SignInSteps::SaveAccounts() const {
  if (cfg_.storeDir.empty()) return {};
  return SaveAccountState(AccountStatePath(cfg_.storeDir), configured_,
                          cfg_.accounts);
}

}  // namespace refserver
