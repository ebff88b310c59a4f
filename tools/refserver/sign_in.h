// The sign-in steps of the reference server: a client names its user, gives
// the password, then a one-time code when the account asks for one (handing
// out a new secret at enrolment) and a domain when the server asks for one.
// Also the account changes a signed-in client makes (a new password) and the
// lock-out of an account after refused passwords. Not thread-safe: the
// server calls it under its lock.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "refserver/refserver.h"
#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace refserver {

// One client's way through the steps.
struct SignIn {
  std::string authToken;
  std::string step;  // the step the next save completes
  std::string user = {};
  std::string pendingSecret = {};  // enrolment: the secret shown to the client
  std::string domainPK = {};
};

// Who a client is once its sign-in is done.
struct Member {
  std::string user;
  std::string domainPK;
};

class SignInSteps {
 public:
  // Reads and changes cfg.accounts; cfg outlives this.
  explicit SignInSteps(Config& cfg);

  // Overrides the accounts with the changes kept in the store directory.
  errs::Error LoadState();

  // A sign-in at its first step.
  SignIn Begin() const;
  // The document of the step s stands at. Past the last step: the final
  // document, and member says who is signed in.
  ezjson::Map Current(SignIn& s, std::optional<Member>& member);
  // Completes the step s stands at with the request's parameters pl; a
  // refused password starts over.
  ezjson::Map Save(SignIn& s, const ezjson::Map& pl);
  // A new password for user, kept across restarts when there is a store.
  ezjson::Map ChangePassword(const std::string& user, const ezjson::Map& pl);

  const Account* FindAccount(const std::string& user) const;
  // Refused passwords of user (a locked account's included), and how often
  // the lock-out policy locked it.
  int RefusedSignIns(const std::string& user) const;
  int Lockouts(const std::string& user) const;

 private:
  // The refusals of one account's passwords, for the lock-out policy.
  struct Refusals {
    std::deque<std::chrono::steady_clock::time_point> recent;  // in window
    std::chrono::steady_clock::time_point lockedUntil{};
    int total = 0;
    int lockouts = 0;
  };

  Account* MutableAccount(const std::string& user);
  std::vector<const Domain*> DomainsOf(const Account& a) const;
  std::string NextAfterPassword(const Account& a) const;
  std::string NextAfterSecondFactor() const;
  ezjson::Map Finish(const SignIn& s, std::optional<Member>& member) const;
  // Whether the password sign-in of user may go on.
  bool LockedOut(const std::string& user);
  // Counts a refused password and locks the account by the policy.
  void NoteRefusal(const std::string& user);
  errs::Error SaveAccounts() const;

  Config& cfg_;
  const std::vector<Account> configured_;     // as the settings gave them
  std::map<std::string, Refusals> refusals_;  // by user
};

}  // namespace refserver
