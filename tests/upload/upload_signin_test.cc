// Signing in with the settings and rotating the account password against the
// reference server: setting errors, second-factor enrolment, when rotation
// is due, and that a password or key the server already holds is never lost
// when the settings file cannot be written or a reply is lost.
#include <gtest/gtest.h>

#include "upload/signin.h"
#include "upload_env.h"

namespace upload {
namespace {

using namespace upload_test;
using refserver::Fault;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

class UploadSignin : public UploaderTest {
 protected:
  void SetUp() override {
    clock_.SetNow(system_clock::now());
    StartServer(config_);
  }
  void TearDown() override {
    SetImmutable(data_.path() / "conninfo.json", false);
  }

  // From the moment the server has the password change request (held back
  // a little) conninfo.json cannot be written: the change is accepted but
  // its save fails. Join the thread, then check locked_.
  std::thread LockSettingsDuringChange() {
    server_->AddFault(
        Fault::Delay("ADM_PA_Change_Password", 1, milliseconds(300)));
    return std::thread([this] {
      WaitFor([&] { return Count("ADM_PA_Change_Password") == 1; });
      locked_ = SetImmutable(data_.path() / "conninfo.json", true);
    });
  }

  // Where values whose save failed are kept aside.
  fs::path PendingFile() { return data_.path() / "conninfo.pending.json"; }
  // A new store on the same file, as a restarted process opens it. Accounts
  // on the old store must be gone.
  void Restart() {
    settings::SettingsOptions opts;
    opts.dataDir = data_.path();
    opts.reloadAfter = milliseconds(0);  // every get reads the file
    opts.env = &clock_;
    settings_ = std::make_unique<settings::Settings>(opts);
  }

  // A first pass whose rotation the server accepts but whose save of the
  // new password fails; conninfo.json stays unwritable. Null when files
  // cannot be made immutable here.
  std::unique_ptr<Account> RotateWithFailedSave() {
    WriteSettings();
    auto account = NewAccount();
    std::thread locker = LockSettingsDuringChange();
    Pass(*account);
    locker.join();
    return locked_ ? std::move(account) : nullptr;
  }

  // An account on the store's Env, whose clock the test moves; what it
  // reports for someone to look into is collected in events_.
  std::unique_ptr<Account> NewAccount() {
    return std::make_unique<Account>(
        *settings_, AccountOptions{.session = {kRequestTimeout},
                                   .onError = [this](const errs::Error& err) {
                                     events_.push_back(err.text());
                                   }});
  }
  // Where the passwords the gateway set are remembered.
  fs::path HistoryFile() { return data_.path() / "conninfo.passwords.json"; }
  // Puts pwd into conninfo.json without pwdNext, as a restored backup does.
  void PutBackPassword(const std::string& pwd) {
    ASSERT_FALSE(settings_->Update([&](const ezjson::Map& m) {
      ezjson::SetString(m, pwd, {"pwd"});
      m->erase("pwdNext");
    }));
  }
  std::unique_ptr<kv6api::Session> SignIn(Account& account) {
    auto [sess, err] = account.Login();
    EXPECT_FALSE(err) << err.text();
    return std::move(sess);
  }
  // Signs in, rotates when due, signs out.
  void Pass(Account& account) {
    auto sess = SignIn(account);
    if (sess) account.rotatePassword(*sess);
  }
  // No log line may show a password the account ever had.
  void ExpectNoPasswordLogged() {
    std::vector<std::string> secrets = {kFirstPwd, *server_->Password(kUser)};
    for (auto& line : logs_.log->Lines()) {
      for (auto& s : secrets) {
        EXPECT_EQ(line.find(s), std::string::npos) << line;
      }
      EXPECT_EQ(line.find(kSuffix), std::string::npos) << line;
    }
  }

  refserver::Config config_ = ServerConfig();
  bool locked_ = false;
  std::vector<std::string> events_;
};

TEST_F(UploadSignin, DefaultSettingsRefuseWithoutContactingTheServer) {
  settings::SettingsOptions opts;
  opts.dataDir = data_.path();
  opts.env = &clock_;
  settings_ = std::make_unique<settings::Settings>(opts);
  auto [sess, err] = NewAccount()->Login();
  EXPECT_EQ(sess, nullptr);
  EXPECT_EQ(err.text(), "jevxmd: Setup config file");
  EXPECT_TRUE(server_->RequestLog().empty());
  EXPECT_FALSE(fs::exists(data_.path() / "conninfo.json"));
}

TEST_F(UploadSignin, MissingOrMistypedSettingsNameTheirKey) {
  struct Case {
    std::string extra;  // overrides, as JSON members
    std::string prefix;
  } cases[] = {
      {"\"user\": 7", "fjgfj: "},
      {"\"pwd\": null", "hgdkl: "},
      {"\"domain\": []", "ggdhs: "},
      {"\"host\": false", "jdjjfk: "},
      {"\"port\": 8080", "hjheh: "},
      {"\"prefix\": {}", "jdjbvc: "},
      {"\"useTls\": \"true\"", "djrhq: "},
      {"\"2faKey\": 0", "fdgut: "},
      // The first key read decides.
      {"\"pwd\": 1, \"port\": 2", "hgdkl: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    WriteSettings(c.extra);
    auto [sess, err] = NewAccount()->Login();
    EXPECT_EQ(sess, nullptr);
    EXPECT_TRUE(err.text().starts_with(c.prefix)) << err.text();
  }
  WriteSettings("\"port\": 8080");
  EXPECT_TRUE(errs::HasToken(NewAccount()->Login().second, "mu3n13"));
  WriteSettings("\"useTls\": \"true\"");
  EXPECT_TRUE(errs::HasToken(NewAccount()->Login().second, "z44u2v"));
  EXPECT_TRUE(server_->RequestLog().empty());
}

// A settings file may leave out the server keys whose defaults suit it:
// each takes the default the file-less settings have (empty prefix: the
// server's own). A key of the wrong type names itself and the file.
TEST_F(UploadSignin, KeysLeftOutTakeTheirDefaults) {
  WriteSettings();
  ASSERT_FALSE(settings_->Update([](const ezjson::Map& m) {
    m->erase("prefix");
    m->erase("2faKey");
  }));
  EXPECT_NE(SignIn(*NewAccount()), nullptr);

  // useTls defaults to true: the plain server cannot answer, but no key is
  // missing.
  ASSERT_FALSE(
      settings_->Update([](const ezjson::Map& m) { m->erase("useTls"); }));
  auto [sess, err] = NewAccount()->Login();
  EXPECT_EQ(sess, nullptr);
  EXPECT_FALSE(err.text().starts_with("djrhq: ")) << err.text();

  WriteSettings("\"port\": 8080");
  const std::string text = NewAccount()->Login().second.text();
  EXPECT_TRUE(text.starts_with(
      "hjheh: port in " + (data_.path() / "conninfo.json").string() + ": "))
      << text;
}

TEST_F(UploadSignin, RefusedSignIn) {
  WriteSettings("\"pwd\": \"wrong\"");
  auto [sess, err] = NewAccount()->Login();
  EXPECT_EQ(sess, nullptr);
  EXPECT_EQ(err.text(),
            "gebdms: skjdfh: Invalid username or password supplied");
}

// A settings file without the key has no second factor, as an empty key.
TEST_F(UploadSignin, MissingSecondFactorKeyMeansNone) {
  WriteSettings();
  ASSERT_FALSE(
      settings_->Update([](const ezjson::Map& m) { m->erase("2faKey"); }));
  auto account = NewAccount();
  EXPECT_NE(SignIn(*account), nullptr);
  EXPECT_FALSE(ezjson::GetInterface(settings_->Get(), {"2faKey"}).second.ok())
      << "the key is not added";
}

TEST_F(UploadSignin, SignsInToTheChosenDomain) {
  WriteSettings();
  auto account = NewAccount();
  auto sess = SignIn(*account);
  ASSERT_NE(sess, nullptr);
  EXPECT_EQ(sess->Token, "redacted");
  EXPECT_EQ(sess->DomainName, "North Clinic");
}

class UploadEnrol : public UploadSignin {
 protected:
  UploadEnrol() { config_.accounts[0].enrol2fa = true; }
};

TEST_F(UploadEnrol, KeyHandedOutIsStoredAndUsed) {
  WriteSettings();
  auto account = NewAccount();
  auto [sess, err] = account->Login();
  EXPECT_EQ(sess, nullptr);
  EXPECT_EQ(err.text(), "cvvjur: 2FA code received");
  std::string key = *server_->TotpSecret(kUser);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(FileSetting("2faKey"), key);
  EXPECT_EQ(FileSetting("note"), "kept");  // the rest of the file survives

  // A fresh account (as after a restart) signs in with the stored key.
  EXPECT_NE(SignIn(*NewAccount()), nullptr);
  for (auto& line : logs_.log->Lines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
}

// Without the key no later sign-in succeeds, so a failed save keeps it.
TEST_F(UploadEnrol, KeyKeptWhenTheSettingsCannotBeSaved) {
  WriteSettings();
  Immutable lock(data_.path() / "conninfo.json");
  if (!lock.ok()) GTEST_SKIP() << "cannot make a file immutable here";
  auto account = NewAccount();
  EXPECT_EQ(account->Login().second.text(), "cvvjur: 2FA code received");
  std::string key = *server_->TotpSecret(kUser);
  EXPECT_EQ(FileSetting("2faKey"), "");
  ASSERT_EQ(logs_.log->With("hqzmwt").size(), 1u);
  EXPECT_NE(SignIn(*account), nullptr);

  // A restart while the file still cannot be written: the key is read
  // back from where it was kept aside, and the new process saves it.
  account.reset();
  Restart();
  account = NewAccount();
  EXPECT_NE(SignIn(*account), nullptr);
  lock.Release();
  account->SavePending();
  EXPECT_EQ(FileSetting("2faKey"), key);
  EXPECT_FALSE(fs::exists(PendingFile()));
  for (auto& line : logs_.log->Lines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
  account.reset();
  Restart();
  EXPECT_NE(SignIn(*NewAccount()), nullptr);
}

// With the whole data directory unwritable the enrolled key lives in memory
// only: a restart would lose it, so every pass says so until it is saved.
TEST_F(UploadEnrol, KeySavedNowhereIsReportedAtEveryPassUntilSaved) {
  WriteSettings();
  Immutable lock(data_.path());
  if (!lock.ok()) GTEST_SKIP() << "cannot make a directory immutable here";
  auto account = NewAccount();
  EXPECT_EQ(account->Login().second.text(), "cvvjur: 2FA code received");
  std::string key = *server_->TotpSecret(kUser);
  EXPECT_EQ(events_.size(), 1u);
  account->SavePending();
  account->SavePending();
  ASSERT_EQ(events_.size(), 3u);
  for (const auto& e : events_) {
    EXPECT_TRUE(e.starts_with("kqzvnt: ")) << e;
    EXPECT_EQ(e.find(key), std::string::npos);
  }
  EXPECT_EQ(logs_.log->With("kqzvnt").size(), 3u);
  EXPECT_NE(SignIn(*account), nullptr);

  lock.Release();
  account->SavePending();
  account->SavePending();
  EXPECT_EQ(events_.size(), 3u);
  EXPECT_EQ(FileSetting("2faKey"), key);
}

// A key kept aside, though not in conninfo.json, is no cause for alarm.
TEST_F(UploadEnrol, KeyKeptAsideIsNotReported) {
  WriteSettings();
  Immutable lock(data_.path() / "conninfo.json");
  if (!lock.ok()) GTEST_SKIP() << "cannot make a file immutable here";
  auto account = NewAccount();
  EXPECT_EQ(account->Login().second.text(), "cvvjur: 2FA code received");
  account->SavePending();
  EXPECT_TRUE(fs::exists(PendingFile()));
  EXPECT_EQ(events_, std::vector<std::string>{});
}

// A file of unsaved values that cannot be read is reported and left for
// someone to look at; sign-in goes on with the settings file.
TEST_F(UploadSignin, UnreadableUnsavedValuesAreReportedAndLeftAlone) {
  WriteSettings();
  WriteFile(PendingFile(), "{\"pwd\": ");
  auto account = NewAccount();
  EXPECT_EQ(logs_.log->With("zvkqte").size(), 1u);
  EXPECT_NE(SignIn(*account), nullptr);
  account->SavePending();
  EXPECT_EQ(ReadFile(PendingFile()), "{\"pwd\": ");
}

TEST_F(UploadSignin, FirstPassRotatesThenEveryMoreThan24Hours) {
  WriteSettings();
  auto account = NewAccount();
  EXPECT_EQ(account->lastPwdChange(), clock_.Now() - hours(48))
      << "two calendar days; differs only across a change of summer time";

  Pass(*account);
  std::string first = *server_->Password(kUser);
  EXPECT_NE(first, kFirstPwd);
  EXPECT_EQ(FileSetting("pwd"), first);
  EXPECT_EQ(FileSetting("pwdNext"), "");
  EXPECT_EQ(FileSetting("note"), "kept");
  EXPECT_EQ(account->lastPwdChange(), clock_.Now());
  ASSERT_EQ(first.size(), 20u);
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(first[0])));
  for (char c : first.substr(0, 8)) {
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) ||
                std::isdigit(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(first.substr(8), kSuffix);

  clock_.Advance(hours(24));
  Pass(*account);
  EXPECT_EQ(*server_->Password(kUser), first);

  clock_.Advance(seconds(1));
  Pass(*account);
  EXPECT_NE(*server_->Password(kUser), first);
  EXPECT_EQ(FileSetting("pwd"), *server_->Password(kUser));

  // Each pass signed out exactly once, after the change.
  auto ids = server_->RequestedIds();
  EXPECT_EQ(Count("SS_Disconnect"), 3);
  EXPECT_EQ(Count("ADM_PA_Change_Password"), 2);
  EXPECT_EQ(ids.back(), "SS_Disconnect");
  ExpectNoPasswordLogged();
}

TEST_F(UploadSignin, NoRotationWithoutAValidSuffix) {
  std::optional<ezjson::Value> cases[] = {std::nullopt,   "",
                                          "!#%123ABCxy",  "!#%123ABCxyzz",
                                          "123!#%ABCxyz", "!#%123abcXYZ",
                                          "!#%12aABCxyz", "!#%123ABC\xC3\xA9z",
                                          int64_t{12}};
  WriteSettings();
  for (const auto& suffix : cases) {
    SCOPED_TRACE(suffix ? suffix->TypeName() : "missing");
    settings_->Update([&](const ezjson::Map& m) {
      m->erase("pwdSuffix");
      if (suffix) (*m)["pwdSuffix"] = *suffix;
    });
    logs_.log->Clear();
    server_->ClearRequestLog();
    Pass(*NewAccount());
    EXPECT_EQ(logs_.log->With("vbqkrx").size(), 1u);
    EXPECT_EQ(Count("ADM_PA_Change_Password_Get_Empty"), 0);
    ASSERT_FALSE(server_->RequestedIds().empty());
    EXPECT_EQ(server_->RequestedIds().back(), "SS_Disconnect");
    EXPECT_EQ(*server_->Password(kUser), kFirstPwd);
  }
  EXPECT_TRUE(validPwdSuffix("~`\\042QRSabc"));
}

TEST_F(UploadSignin, RefusedChangeIsTriedAgainNextPass) {
  WriteSettings();
  auto account = NewAccount();
  auto before = account->lastPwdChange();
  server_->AddFault(Fault::Refuse("ADM_PA_Change_Password", 1, "Too soon"));
  Pass(*account);
  auto lines = logs_.log->With("vnbjke");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "vnbjke ksue8o: ADM_PA_Change_Password failed Too soon");
  EXPECT_EQ(*server_->Password(kUser), kFirstPwd);
  EXPECT_EQ(FileSetting("pwd"), kFirstPwd);
  EXPECT_EQ(FileSetting("pwdNext"), "");
  EXPECT_EQ(account->lastPwdChange(), before);

  clock_.Advance(seconds(10));
  Pass(*account);
  EXPECT_NE(*server_->Password(kUser), kFirstPwd);
  EXPECT_EQ(FileSetting("pwd"), *server_->Password(kUser));
}

TEST_F(UploadSignin, NoRotationWhileTheSettingsCannotBeWritten) {
  WriteSettings();
  Immutable lock(data_.path() / "conninfo.json");
  if (!lock.ok()) GTEST_SKIP() << "cannot make a file immutable here";
  Pass(*NewAccount());
  EXPECT_EQ(logs_.log->With("rtpxwa").size(), 1u);
  EXPECT_EQ(Count("ADM_PA_Change_Password_Get_Empty"), 0);
  ASSERT_FALSE(server_->RequestedIds().empty());
  EXPECT_EQ(server_->RequestedIds().back(), "SS_Disconnect");
  EXPECT_EQ(*server_->Password(kUser), kFirstPwd);
}

// The server accepted the new password but the settings file cannot be
// written: later passes sign in with it, and it is saved once possible.
TEST_F(UploadSignin, NewPasswordKeptWhenItsSaveFails) {
  auto account = RotateWithFailedSave();
  if (!account) GTEST_SKIP() << "cannot make a file immutable here";
  std::string newPwd = *server_->Password(kUser);
  ASSERT_NE(newPwd, kFirstPwd);
  EXPECT_EQ(FileSetting("pwd"), kFirstPwd);
  EXPECT_EQ(FileSetting("pwdNext"), newPwd);
  EXPECT_EQ(logs_.log->With("hqzmwt").size(), 1u);

  for (int pass = 0; pass < 2; ++pass) {
    clock_.Advance(seconds(10));
    account->SavePending();  // still failing
    Pass(*account);
  }
  EXPECT_EQ(*server_->Password(kUser), newPwd);
  EXPECT_EQ(FileSetting("pwdNext"), newPwd);
  // A day later the unsaved password is not replaced: pwdNext backs it.
  clock_.Advance(hours(25));
  Pass(*account);
  EXPECT_EQ(*server_->Password(kUser), newPwd);
  EXPECT_EQ(logs_.log->With("wkrpvn").size(), 1u);
  // As after a restart.
  EXPECT_NE(SignIn(*NewAccount()), nullptr);

  SetImmutable(data_.path() / "conninfo.json", false);
  account->SavePending();
  EXPECT_EQ(FileSetting("pwd"), newPwd);
  EXPECT_EQ(FileSetting("note"), "kept");
  EXPECT_NE(SignIn(*account), nullptr);
  EXPECT_EQ(FileSetting("pwdNext"), "");
  ExpectNoPasswordLogged();
}

// The file becomes writable again, but the process ends before its next
// pass saves the pending password: a sign-in in between must not drop
// pwdNext, the only copy of that password on disk when nothing else could
// be kept aside either.
TEST_F(UploadSignin, PwdNextOutlivesSignInsUntilItsPasswordIsSaved) {
  auto account = RotateWithFailedSave();
  if (!account) GTEST_SKIP() << "cannot make a file immutable here";
  std::string newPwd = *server_->Password(kUser);
  SetImmutable(data_.path() / "conninfo.json", false);

  clock_.Advance(seconds(10));
  Pass(*account);  // signs in with the pending password
  EXPECT_EQ(FileSetting("pwd"), kFirstPwd);
  EXPECT_EQ(FileSetting("pwdNext"), newPwd);

  fs::remove(PendingFile());
  account.reset();
  Restart();
  EXPECT_NE(SignIn(*NewAccount()), nullptr);
  EXPECT_EQ(FileSetting("pwd"), newPwd);
  EXPECT_EQ(FileSetting("pwdNext"), "");
  ExpectNoPasswordLogged();
}

// Someone who edits the password in the file meanwhile wins over a value
// still waiting to be saved.
TEST_F(UploadSignin, HandEditSupersedesAPendingPassword) {
  auto account = RotateWithFailedSave();
  if (!account) GTEST_SKIP() << "cannot make a file immutable here";
  SetImmutable(data_.path() / "conninfo.json", false);
  settings_->Update([](const ezjson::Map& m) {
    ezjson::SetString(m, "Admin-set-1", {"pwd"});
  });
  account->SavePending();
  EXPECT_EQ(FileSetting("pwd"), "Admin-set-1");
}

// The change request fails in transport, so whether the server applied it
// is open; the next sign-in, even by a restarted gateway, settles it.
TEST_F(UploadSignin, ChangeWithUnknownOutcomeIsSettledAtNextSignIn) {
  struct Case {
    const char* name;
    Fault fault;
    bool applied;
  } cases[] = {
      {"reply lost", Fault::LoseReply("ADM_PA_Change_Password", 1), true},
      {"request cut", Fault::CloseConnection("ADM_PA_Change_Password", 1),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings("\"pwd\": \"" + *server_->Password(kUser) + "\"");
    std::string before = FileSetting("pwd");
    server_->ClearFaults();
    server_->AddFault(c.fault);
    logs_.log->Clear();
    Pass(*NewAccount());
    auto lines = logs_.log->With("vnbjke");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("vnbjke jkljji6: ")) << lines[0];
    std::string onServer = *server_->Password(kUser);
    EXPECT_EQ(onServer != before, c.applied);
    EXPECT_EQ(FileSetting("pwd"), before);
    EXPECT_NE(FileSetting("pwdNext"), "");

    EXPECT_NE(SignIn(*NewAccount()), nullptr);
    EXPECT_EQ(FileSetting("pwd"), onServer);
    EXPECT_EQ(FileSetting("pwdNext"), "");
  }
  ExpectNoPasswordLogged();
}

// conninfo.json put back to a password older than the one the server
// holds (a restored backup, an editor buffer saved late, configuration
// management writing the file again): the gateway signs in with a password
// it remembers having set, writes it back and reports the file.
TEST_F(UploadSignin, OlderPasswordInTheFileDoesNotLockTheGatewayOut) {
  struct Case {
    const char* name;
    int putBack;  // 0: the first password, 1: the one of the first rotation
    bool restart;
  } cases[] = {
      {"backup of the first settings, same process", 0, false},
      {"backup of the first settings, after a restart", 0, true},
      {"editor buffer from before the last rotation", 1, false},
      {"editor buffer from before the last rotation, restart", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearFaults();
    // Start over from the first password on both sides.
    server_.reset();
    StartServer(config_);
    fs::remove(HistoryFile());
    WriteSettings();
    logs_.log->Clear();
    events_.clear();
    auto account = NewAccount();
    std::vector<std::string> set = {kFirstPwd};
    for (int rotation = 0; rotation < 2; ++rotation) {
      clock_.Advance(hours(25));
      Pass(*account);
      set.push_back(*server_->Password(kUser));
    }
    ASSERT_EQ(FileSetting("pwd"), set[2]);

    PutBackPassword(set[c.putBack]);
    if (c.restart) {
      account.reset();
      Restart();
      account = NewAccount();
    }
    clock_.Advance(seconds(10));
    ASSERT_NE(SignIn(*account), nullptr);
    EXPECT_EQ(FileSetting("pwd"), set[2]);
    EXPECT_EQ(FileSetting("note"), "kept");
    auto lines = logs_.log->With("xlrpqw");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "xlrpqw conninfo.json held an older password: signed in with "
              "one the gateway set before and put it back in the file");
    EXPECT_EQ(events_,
              std::vector<std::string>{"xlrpqw: " + lines[0].substr(7)});
    // Mended: the next sign-in needs no second try and reports nothing.
    server_->ClearRequestLog();
    EXPECT_NE(SignIn(*account), nullptr);
    EXPECT_EQ(Count("SS_SaveCurrentAuthStepDoc"), 3);  // user, pwd, domain
    EXPECT_EQ(logs_.log->With("xlrpqw").size(), 1u);
    ExpectNoPasswordLogged();
    for (const auto& line : logs_.log->Lines()) {
      for (const auto& pwd : set) {
        EXPECT_EQ(line.find(pwd), std::string::npos) << line;
      }
    }
  }
}

// After the server's password was reset by hand, neither the file's
// password nor those the gateway set are taken: the refusal stands.
TEST_F(UploadSignin, PasswordResetOnTheServerStaysRefused) {
  WriteSettings();
  Pass(*NewAccount());
  PutBackPassword(kFirstPwd);
  config_.accounts[0].password = "Reset-by-admin-1";
  server_.reset();
  StartServer(config_);
  auto [sess, err] = NewAccount()->Login();
  EXPECT_EQ(sess, nullptr);
  EXPECT_EQ(err.text(),
            "gebdms: skjdfh: Invalid username or password supplied");
  // The file's password, then the one the gateway set: two conversations,
  // each refused at the password.
  EXPECT_EQ(Count("SS_SaveCurrentAuthStepDoc"), 2 * 2);
  EXPECT_EQ(FileSetting("pwd"), kFirstPwd);
  EXPECT_EQ(events_, std::vector<std::string>{});
  EXPECT_TRUE(logs_.log->With("xlrpqw").empty());
}

// The passwords are remembered newest first, a few of them, in a file only
// the owner may read, from before the server hears of each.
TEST_F(UploadSignin, RememberedPasswordsNewestFirstOwnerOnly) {
  WriteSettings();
  auto account = NewAccount();
  std::vector<std::string> set;
  for (int rotation = 0; rotation < 7; ++rotation) {
    clock_.Advance(hours(25));
    if (rotation == 6) {
      // The reply is lost: the password may be the server's already.
      server_->AddFault(Fault::LoseReply("ADM_PA_Change_Password", 1));
    }
    Pass(*account);
    set.insert(set.begin(), *server_->Password(kUser));
  }
  auto [m, err] = ezjson::Decode(ReadFile(HistoryFile()));
  ASSERT_FALSE(err) << err.text();
  auto [list, listErr] = ezjson::GetInterface(m, {"passwords"});
  ASSERT_FALSE(listErr);
  std::vector<std::string> remembered;
  for (const auto& v : **list.If<ezjson::Array>()) {
    remembered.push_back(*v.If<std::string>());
  }
  set.resize(PasswordHistory::kKept);
  EXPECT_EQ(remembered, set);
  EXPECT_EQ(fs::status(HistoryFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ExpectNoPasswordLogged();
}

// The time of the last change outlives a restart: a gateway restarted
// within the day does not change the password again.
TEST_F(UploadSignin, RestartWithinTheDayDoesNotRotateAgain) {
  WriteSettings();
  Pass(*NewAccount());
  ASSERT_EQ(Count("ADM_PA_Change_Password"), 1);
  std::string pwd = *server_->Password(kUser);
  const auto rotated = clock_.Now();

  // One after the other, each a restart.
  struct Case {
    const char* name;
    std::chrono::system_clock::duration after;  // the first change
    int changes;  // ADM_PA_Change_Password requests, all told
  } cases[] = {
      {"an hour later", hours(1), 1},
      {"23 hours later", hours(23), 1},
      // A last change ahead of the clock could hold rotation off for long.
      {"the clock set back a day", -hours(24), 2},
      {"an hour after that change", -hours(23), 2},
      {"25 hours after that change", hours(1), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    clock_.SetNow(rotated + c.after);
    Pass(*NewAccount());
    EXPECT_EQ(Count("ADM_PA_Change_Password"), c.changes);
  }
  EXPECT_NE(*server_->Password(kUser), pwd);
  EXPECT_EQ(FileSetting("pwd"), *server_->Password(kUser));
}

// Changes the server refused, or that a sign-in showed never took, are not
// kept among the remembered passwords: a day of refusals must not push
// out the password the server holds.
TEST_F(UploadSignin, PasswordsThatNeverTookAreNotRemembered) {
  WriteSettings();
  auto account = NewAccount();
  Pass(*account);
  std::string held = *server_->Password(kUser);
  server_->AddFault(Fault::Refuse("ADM_PA_Change_Password", 0, "Too soon"));
  for (size_t pass = 0; pass < PasswordHistory::kKept + 1; ++pass) {
    clock_.Advance(hours(25));
    Pass(*account);
  }
  server_->ClearFaults();
  server_->AddFault(Fault::CloseConnection("ADM_PA_Change_Password", 1));
  clock_.Advance(hours(25));
  Pass(*account);
  EXPECT_NE(FileSetting("pwdNext"), "");
  EXPECT_NE(SignIn(*account), nullptr);  // settles it: not applied
  ASSERT_EQ(*server_->Password(kUser), held);
  EXPECT_EQ(logs_.log->With("vnbjke").size(), PasswordHistory::kKept + 2);

  auto [m, err] = ezjson::Decode(ReadFile(HistoryFile()));
  ASSERT_FALSE(err) << err.text();
  auto [list, listErr] = ezjson::GetInterface(m, {"passwords"});
  ASSERT_FALSE(listErr);
  ASSERT_EQ((*list.If<ezjson::Array>())->size(), 1u);
  EXPECT_EQ((**list.If<ezjson::Array>())[0], ezjson::Value(held));

  PutBackPassword(kFirstPwd);
  EXPECT_NE(SignIn(*NewAccount()), nullptr);
  EXPECT_EQ(FileSetting("pwd"), held);
}

// Without a place to remember the new password the change is not made.
TEST_F(UploadSignin, NoRotationWhenThePasswordCannotBeRemembered) {
  WriteSettings();
  fs::create_directory(HistoryFile());
  auto account = NewAccount();
  Pass(*account);
  auto lines = logs_.log->With("pzkwhm");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("pzkwhm password not rotated: cannot write "
                           "conninfo.passwords.json: "))
      << lines[0];
  EXPECT_EQ(Count("ADM_PA_Change_Password_Get_Empty"), 0);
  EXPECT_EQ(*server_->Password(kUser), kFirstPwd);
  EXPECT_EQ(FileSetting("pwdNext"), "");
  EXPECT_EQ(server_->RequestedIds().back(), "SS_Disconnect");
}

// A server that locks the account after five refused sign-ins within ten
// minutes, as a directory server does.
class UploadLockout : public UploadSignin {
 protected:
  UploadLockout() {
    config_.lockoutRefusals = 5;
    config_.lockoutWindow = std::chrono::minutes(10);
    config_.lockoutDuration = std::chrono::minutes(10);
  }
  std::vector<std::string> Remembered() {
    auto [m, err] = ezjson::Decode(ReadFile(HistoryFile()));
    std::vector<std::string> out;
    auto [list, listErr] = ezjson::GetInterface(m, {"passwords"});
    if (err || listErr) return out;
    for (const auto& v : **list.If<ezjson::Array>()) {
      out.push_back(*v.If<std::string>());
    }
    return out;
  }
};

// conninfo.json cannot be written (hand-broken, read-only) while the
// rotation is due: nothing is remembered for the changes never sent, the
// attempt is not made at every pass, and once the file is put back, even
// to an older password, the gateway signs in without locking the account.
TEST_F(UploadLockout, AnUnwritableFileNeverPushesTheServersPasswordOut) {
  for (bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "broken" : "read-only");
    server_.reset();
    StartServer(config_);
    fs::remove(HistoryFile());
    WriteSettings();
    logs_.log->Clear();
    auto account = NewAccount();
    Pass(*account);
    const std::string held = *server_->Password(kUser);
    ASSERT_EQ(FileSetting("pwd"), held);
    const std::string good = ReadFile(data_.path() / "conninfo.json");

    std::unique_ptr<Immutable> readOnly;
    if (broken) {
      WriteFile(data_.path() / "conninfo.json", good.substr(0, 40));
    } else {
      readOnly = std::make_unique<Immutable>(data_.path() / "conninfo.json");
      if (!readOnly->ok()) GTEST_SKIP() << "cannot make a file immutable";
    }
    clock_.Advance(hours(25));
    // Passes 10 s apart for a few minutes, then a few hours apart.
    for (int pass = 0; pass < 30; ++pass) {
      clock_.Advance(pass < 20 ? seconds(10) : hours(2));
      Pass(*account);
    }
    EXPECT_EQ(*server_->Password(kUser), held);
    EXPECT_EQ(Remembered(), std::vector<std::string>{held});
    // Tried at the first pass, after 1, 2 and 4 minutes, then hourly.
    const size_t tries = logs_.log->With("rtpxwa").size();
    EXPECT_GE(tries, 4u);
    EXPECT_LE(tries, 15u);

    readOnly.reset();
    WriteFile(data_.path() / "conninfo.json", good);
    PutBackPassword(kFirstPwd);  // a restored backup
    account = NewAccount();
    EXPECT_NE(SignIn(*account), nullptr);
    EXPECT_EQ(FileSetting("pwd"), held);
    EXPECT_LE(server_->RefusedSignIns(kUser), 1);
    EXPECT_EQ(server_->Lockouts(kUser), 0);
  }
}

// A file whose password the server no longer takes (the server's was reset
// by hand): the file's password and the remembered ones are each tried
// once, not at every pass, so the account is never locked; a new password
// in the file is tried at once, and a refused one again after an hour.
TEST_F(UploadLockout, AStaleFileNeverLocksTheAccount) {
  WriteSettings();
  auto account = NewAccount();
  Pass(*account);  // rotated: one password remembered
  ASSERT_EQ(Remembered().size(), 1u);
  PutBackPassword(kFirstPwd);
  config_.accounts[0].password = "Reset-by-admin-1";
  server_.reset();
  StartServer(config_);

  for (int pass = 0; pass < 30; ++pass) {
    clock_.Advance(seconds(10));
    auto [sess, err] = account->Login();
    ASSERT_EQ(sess, nullptr);
    EXPECT_EQ(err.text().substr(0, 6), pass == 0 ? "gebdms" : "qvdrmz")
        << err.text();
  }
  EXPECT_EQ(server_->RefusedSignIns(kUser), 2);  // the file's, the history's
  EXPECT_EQ(server_->Lockouts(kUser), 0);

  // An hour on, each is tried once more.
  clock_.Advance(hours(1));
  EXPECT_EQ(account->Login().first, nullptr);
  EXPECT_EQ(server_->RefusedSignIns(kUser), 4);

  PutBackPassword("Reset-by-admin-1");
  EXPECT_NE(SignIn(*account), nullptr);
  EXPECT_EQ(server_->RefusedSignIns(kUser), 4);
  EXPECT_TRUE(events_.empty());
}

// A server that refuses a wrong password with "Success" false.
class UploadRefusalFails : public UploadSignin {
 protected:
  UploadRefusalFails() { config_.passwordRefusalFails = true; }
};

TEST_F(UploadRefusalFails, RefusedSignIn) {
  WriteSettings("\"pwd\": \"wrong\"");
  auto [sess, err] = NewAccount()->Login();
  EXPECT_EQ(sess, nullptr);
  EXPECT_EQ(err.text(),
            "gebdms: skjgfd: Next doc error: Invalid username or password");
}

// The reply to a change is lost; the server then refuses the old password
// with "Success" false, and the next sign-in must still try pwdNext.
TEST_F(UploadRefusalFails, LostChangeReplyIsSettledAtNextSignIn) {
  WriteSettings();
  server_->AddFault(Fault::LoseReply("ADM_PA_Change_Password", 1));
  Pass(*NewAccount());
  std::string onServer = *server_->Password(kUser);
  ASSERT_NE(onServer, kFirstPwd);
  ASSERT_EQ(FileSetting("pwd"), kFirstPwd);
  // Only pwdNext may be tried here: nothing else the gateway set.
  fs::remove(HistoryFile());
  Restart();
  EXPECT_NE(SignIn(*NewAccount()), nullptr);
  EXPECT_EQ(FileSetting("pwd"), onServer);
  EXPECT_EQ(FileSetting("pwdNext"), "");
  EXPECT_EQ(events_, std::vector<std::string>{});
}

}  // namespace
}  // namespace upload
