// The reference server's own rules: what it stores and where, what it
// refuses, how faults are counted, and its settings.
#include "refserver/refserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kv6api/file.h"
#include "kv6api/kvdoc.h"
#include "kv6api/login.h"
#include "kv6api/password.h"
#include "platform/env.h"
#include "refserver/program_config.h"
#include "test_server.h"
#include "test_util/temp_dir.h"

namespace refserver {
namespace {

namespace fs = std::filesystem;

// Read in binary mode so the bytes are compared exactly; a file that cannot be opened reads as "".
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class RefServerTest : public kv6api_test::ServerTest {
 protected:
  void SetUp() override {
    config_ = kv6api_test::BasicConfig();
    // The extra account gwnew has to enrol a second factor when it first signs in, which
    // AccountChangesSurviveARestart relies on.
    config_.accounts.push_back({"gwnew", "Start-789!", {}, "", true});
    // The store lives in the test's temporary directory; with askDomain set, sign-in names a
    // domain, and "south" sends the files to D-South.
    config_.storeDir = (dir_ / "store").string();
    config_.askDomain = true;
    // Runs on a server thread; the test reads the list on its own.
    config_.onStored = [this](const StoredMessage& m) {
      // The mutex is needed because onStored runs on a server thread while the test reads
      // announced_ on its own thread.
      std::lock_guard lock(announcedMu_);
      announced_.push_back(m.name);
    };
    StartServer(config_);
    session_ = SignIn();
  }
  void TearDown() override {
    // The session is dropped before the server it is connected to.
    session_.reset();
    server_.reset();
  }

  std::unique_ptr<kv6api::Session> SignIn() {
    auto s = NewSession();
    errs::Error err =
        kv6api::Login(*s, "gateway", "S3cret-pass!", "south", "").second;
    EXPECT_FALSE(err) << err.text();
    return s;
  }

  // Empty document, upload of content, save under name; the save's
  // "documentError", empty on success.
  std::string Submit(kv6api::Session& s, const std::string& name,
                     const std::string& content) {
    // The empty document supplies the upload token that the chunks and the later save must carry.
    auto [doc, err] = s.Call(Request("HL7_Socket_Document_Empty"));
    std::string token =
        kv6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc).first;
    fs::path file = dir_ / "upload";
    // The same path is overwritten on each call, in binary mode so the content arrives unchanged.
    std::ofstream(file, std::ios::binary) << content;
    if (auto upErr =
            kv6api::UploadFile(s, platform::Env::Default(), file, token))
      return upErr.text();
    // An upload error is returned as its text and no save is attempted.
    return Save(s, doc, name);
  }

  std::string Save(kv6api::Session& s, const ezjson::Map& doc,
                   const std::string& name) {
    // The name goes into row 0's hl7_dc_name; a transport error is returned as its text, otherwise
    // the reply's documentError.
    kv6api::SetFieldValForDoc(doc, 0, "hl7_dc_name", name);
    ezjson::Map pl = Request("HL7_Socket_Document_Add");
    (*pl)["Document"] = doc;
    auto [reply, err] = s.Call(pl);
    if (err) return err.text();
    return ezjson::GetString(reply, {"documentError"}).first;
  }

  // The same settings and store, a new server process in all but name.
  void Restart() {
    // config_ and dir_ stay the same, so the new server finds the old store and account state; the
    // old session is gone and callers must sign in again.
    session_.reset();
    server_.reset();
    StartServer(config_);
  }

  std::vector<std::string> Announced() {
    std::lock_guard lock(announcedMu_);
    return announced_;
  }

  test_util::TempDir tmp_{"refserver_test"};
  // tmp_ is declared before dir_, so it is already built when dir_ is set from its path.
  fs::path dir_ = tmp_.path();
  Config config_;
  std::mutex announcedMu_;
  std::vector<std::string> announced_;
  std::unique_ptr<kv6api::Session> session_;
};

// The stored files of a domain, by name: the arrival order.
std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Sorting by name gives arrival order only because the sequence is zero-padded to nine digits:
  // "000000002" sorts before "000000010".
  std::sort(names.begin(), names.end());
  return names;
}

// A gateway's spool numbering starts over after a restart, so the same name
// comes again: each message keeps a file of its own, in arrival order.
TEST_F(RefServerTest, StoresEachMessageUnderItsDomainInArrivalOrder) {
  ASSERT_EQ(Submit(*session_, "msg000000002", "MSH|first"), "");
  // Empty content is stored too, as an empty file.
  ASSERT_EQ(Submit(*session_, "msg000000001", ""), "");
  ASSERT_EQ(Submit(*session_, "msg000000002", "MSH|again"), "");

  fs::path domain = dir_ / "store" / "D-South";
  EXPECT_EQ(FilesIn(domain),
            (std::vector<std::string>{"000000001-msg000000002",
                                      "000000002-msg000000001",
                                      "000000003-msg000000002"}));
  EXPECT_EQ(ReadFile(domain / "000000001-msg000000002"), "MSH|first");
  EXPECT_EQ(ReadFile(domain / "000000002-msg000000001"), "");
  EXPECT_EQ(ReadFile(domain / "000000003-msg000000002"), "MSH|again");

  // StoredMessages lists the messages in arrival order; the third one is the second
  // "msg000000002".
  auto stored = server_->StoredMessages();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].domainPK, "D-South");
  EXPECT_EQ(stored[2].name, "msg000000002");
  EXPECT_EQ(stored[2].bytes, "MSH|again");
  EXPECT_EQ(stored[2].path, (domain / "000000003-msg000000002").string());
  // The onStored hook ran once for each stored message, in the same order.
  EXPECT_EQ(Announced(), (std::vector<std::string>{
                             "msg000000002", "msg000000001", "msg000000002"}));
}

TEST_F(RefServerTest, NumberingContinuesAfterWhatTheDirectoryHolds) {
  ASSERT_EQ(Submit(*session_, "msg000000001", "one"), "");
  Restart();
  session_ = SignIn();
  // Files of other shapes do not count; a higher number left by hand does.
  fs::path domain = dir_ / "store" / "D-South";
  // These files are written after the restart and before the next save, so the number is worked
  // out from the directory when a message is stored; "000000009-kept" is the highest, so the next
  // file gets 000000010.
  for (const char* name : {"notes.txt", "12abc", "-7", "000000009-kept"}) {
    std::ofstream(domain / name) << "x";
  }
  ASSERT_EQ(Submit(*session_, "msg000000001", "two"), "");
  EXPECT_EQ(ReadFile(domain / "000000010-msg000000001"), "two");
  EXPECT_EQ(ReadFile(domain / "000000001-msg000000001"), "one");
}

TEST_F(RefServerTest, RefusesWhatItCannotStoreSafely) {
  // A path separator, a parent reference, a leading dot and an empty name are each refused before
  // anything is written.
  for (const char* name : {"../escape", "a/b", ".hidden", ""}) {
    EXPECT_EQ(Submit(*session_, name, "x"), "Invalid file name") << name;
  }
  EXPECT_TRUE(server_->StoredMessages().empty());
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

TEST_F(RefServerTest, ChunksMustComeInOrderUnderAKnownToken) {
  auto [doc, err] = session_->Call(Request("HL7_Socket_Document_Empty"));
  std::string token =
      kv6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc).first;
  // Sends chunk num of total with the content "abc" under the given token and returns the reply's
  // documentError.
  auto send = [&](int64_t num, int64_t total, const std::string& tok) {
    auto [reply, e] = session_->Call(
        kv6api::ChunkRequest("redacted", num, total, "abc", tok));
    return ezjson::GetString(reply, {"documentError"}).first;
  };
  // Chunk 2 cannot come first, and a token the server never issued is refused even for chunk 1.
  EXPECT_EQ(send(2, 2, token), "Chunk out of order");
  EXPECT_EQ(send(1, 2, "forged"), "Unknown file token");
  EXPECT_EQ(send(1, 2, token), "");
  // The save is refused while chunks are still missing, and the total cannot change once the
  // upload has begun.
  EXPECT_EQ(Save(*session_, doc, "early"), "File upload incomplete");
  EXPECT_EQ(send(2, 3, token), "Chunk out of order");  // total changed
  EXPECT_EQ(send(2, 2, token), "");
  EXPECT_EQ(Save(*session_, doc, "done"), "");
  // The two "abc" chunks are joined in order.
  EXPECT_EQ(server_->StoredMessages().back().bytes, "abcabc");
  // A token is used once, and only by the session it was issued to.
  EXPECT_EQ(Save(*session_, doc, "twice"), "Unknown file token");
  auto [doc2, err2] = session_->Call(Request("HL7_Socket_Document_Empty"));
  auto other = SignIn();
  // A token issued to session_ is refused when another signed-in session uses it.
  EXPECT_EQ(Save(*other, doc2, "stolen"), "Unknown file token");
}

TEST_F(RefServerTest, SignedOutSessionsAreRefused) {
  auto fresh = NewSession();
  auto [doc, err] = fresh->Call(Request("HL7_Socket_Document_Empty"));
  // A session that never signed in and one that signed out get the same refusal.
  EXPECT_EQ(ezjson::GetString(doc, {"documentError"}).first, "Not signed in");
  session_->Logout();
  auto [doc2, err2] = session_->Call(Request("HL7_Socket_Document_Empty"));
  EXPECT_EQ(ezjson::GetString(doc2, {"documentError"}).first, "Not signed in");
  // An unknown document ID is named even for a signed-out session, so the ID is checked before the
  // sign-in.
  auto [doc3, err3] = session_->Call(Request("NO_SUCH_DOCUMENT"));
  EXPECT_EQ(ezjson::GetString(doc3, {"documentError"}).first,
            "Unknown requestedDocumentID");
}

TEST_F(RefServerTest, FaultHitsTheNthMatchingRequestFromNowOn) {
  // This message is sent before the fault exists, so it does not count toward the fault's number.
  Submit(*session_, "before", "x");
  // Number 2 hits only the second matching request after the fault was added: "one" passes, "two"
  // is refused, "three" passes.
  server_->AddFault(Fault::Refuse("HL7_Socket_Document_Add", 2, "Bad file"));
  EXPECT_EQ(Submit(*session_, "one", "x"), "");
  EXPECT_EQ(Submit(*session_, "two", "x"), "Bad file");
  EXPECT_EQ(Submit(*session_, "three", "x"), "");
  // Number 0 hits every matching request from now on.
  server_->AddFault(Fault::Refuse("HL7_Socket_Document_Add", 0, "Always"));
  EXPECT_EQ(Submit(*session_, "four", "x"), "Always");
  EXPECT_EQ(Submit(*session_, "five", "x"), "Always");
  // Only "before", "one" and "three" were stored.
  ASSERT_EQ(server_->StoredMessages().size(), 3u);
  EXPECT_EQ(server_->StoredMessages()[2].name, "three");
}

// A gateway that rotated its password or took a new secret must still get
// in once the server restarts on the same store.
TEST_F(RefServerTest, AccountChangesSurviveARestart) {
  // The password change and gwnew's enrolment are both state that has to be written to
  // accounts-state.json.
  ASSERT_FALSE(kv6api::ChangeUserPassword(*session_, "N3w-pass.word"));
  auto [enrolled, enrolErr] =
      kv6api::Login(*NewSession(), "gwnew", "Start-789!", "south", "");
  ASSERT_EQ(enrolErr.kind(), errs::Kind::kSecondFactorEnrolled)
      << enrolErr.text();
  std::string secret = enrolled.enrolledKey;

  fs::path state = dir_ / "store" / "accounts-state.json";
  // The state file may be read and written by its owner only.
  EXPECT_EQ(fs::status(state).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFile(state).find("Start-789!"), std::string::npos)
      << "only changed values are kept";

  Restart();
  EXPECT_EQ(kv6api::Login(*NewSession(), "gateway", "S3cret-pass!", "south", "")
                .second.text(),
            "skjdfh: Invalid username or password supplied");
  errs::Error err =
      kv6api::Login(*NewSession(), "gateway", "N3w-pass.word", "south", "")
          .second;
  EXPECT_FALSE(err) << err.text();
  // Enrolment is over: the kept secret signs in, no new one is handed out.
  err = kv6api::Login(*NewSession(), "gwnew", "Start-789!", "south", secret)
            .second;
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(server_->TotpSecret("gwnew"), secret);
}

TEST_F(RefServerTest, PasswordChangeThatCannotBeKeptIsRefused) {
  // The temporary file cannot be created where a directory stands.
  fs::create_directories(dir_ / "store" / "accounts-state.json.tmp");
  errs::Error err = kv6api::ChangeUserPassword(*session_, "N3w-pass.word");
  EXPECT_NE(err.text().find("Unable to save the new password"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(server_->Password("gateway"), "S3cret-pass!");
  fs::remove(dir_ / "store" / "accounts-state.json.tmp");
  Restart();
  // SignIn expects no error, so the old password still works after the restart.
  SignIn();  // still with the old password
}

TEST_F(RefServerTest, DamagedAccountStateStopsTheStart) {
  session_.reset();
  server_.reset();
  fs::create_directories(dir_ / "store");
  // A state file cut off in the middle stops Start with an error that names the file.
  std::ofstream(dir_ / "store" / "accounts-state.json") << "{\"accounts\": [";
  auto [port, err] = Server(config_).Start();
  EXPECT_NE(err.text().find("accounts-state.json is damaged"),
            std::string::npos)
      << err.text();
}

// Lock-out as directory servers have it: off unless asked for; on, the
// N-th refusal within the window locks the account, whose right password
// is then refused too until the lock ends.
class RefServerLockout : public kv6api_test::ServerTest {};

TEST_F(RefServerLockout, RefusalsWithinTheWindowLockTheAccount) {
  // The same steps run with lock-out off and on; only the counts differ.
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "lock-out on" : "lock-out off");
    Config config = kv6api_test::BasicConfig();
    if (on) {
      config.lockoutRefusals = 3;
      config.lockoutWindow = std::chrono::minutes(10);
      config.lockoutDuration = std::chrono::seconds(1);
    }
    StartServer(config);
    auto signIn = [&](const std::string& pwd) {
      auto s = NewSession();
      return kv6api::Login(*s, "gateway", pwd, "south", "").second;
    };
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(signIn("wrong"));
    // The successful sign-in in between does not clear the two refusals, since the next refusal is
    // the third and locks the account.
    EXPECT_FALSE(signIn("S3cret-pass!"));  // 2 of 3: not locked
    EXPECT_TRUE(signIn("wrong"));
    EXPECT_EQ(server_->Lockouts("gateway"), on ? 1 : 0);
    errs::Error locked = signIn("S3cret-pass!");
    EXPECT_EQ(static_cast<bool>(locked), on);
    // While locked, the right password is refused and counted as one more refusal.
    EXPECT_EQ(server_->RefusedSignIns("gateway"), on ? 4 : 3);
    if (on) {
      EXPECT_EQ(locked.kind(), errs::Kind::kBadCredentials);
      // The lock ends after its time.
      const auto end =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Polls every 200 ms, for at most 30 s, until the 1 s lock has passed.
      while (signIn("S3cret-pass!") && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      EXPECT_FALSE(signIn("S3cret-pass!"));
      // The refusals during the polling did not start a second lock.
      EXPECT_EQ(server_->Lockouts("gateway"), 1);
    }
  }
}

TEST(RefServerStart, RejectsUnsafeOrIncompleteSettings) {
  // A non-loopback bind address, a certificate without a key, and a certificate and key that
  // cannot be read each make Start return an error.
  Config remote;
  remote.bindAddress = "0.0.0.0";
  EXPECT_TRUE(Server(remote).Start().second);
  Config halfTls;
  halfTls.certFile = "/nonexistent.pem";
  EXPECT_TRUE(Server(halfTls).Start().second);
  Config badTls;
  badTls.certFile = "/nonexistent.pem";
  badTls.keyFile = "/nonexistent.key";
  EXPECT_TRUE(Server(badTls).Start().second);
}

TEST(ProgramConfig, ReadsTheSettingsFileAndFlags) {
  auto [pc, err] = ParseConfigText(R"({
    "port": 18080, "bind": "127.0.0.1", "prefix": "kv", "store": "/tmp/s",
    "getDomain": true, "version": "v9", "replyDelayMs": 20,
    "passwordRefusalFails": true,
    "lockout": {"refusals": 5, "windowMinutes": 15, "lockMinutes": 30},
    "tls": {"cert": "c.pem", "key": "k.pem"},
    "domains": [{"pk": "D1", "name": "One"}, {"pk": "D2"}],
    "accounts": [
      {"user": "gw", "password": "p", "domains": ["D1"], "totp": "MZXW6YTB"},
      {"user": "new", "password": "q", "enrol2fa": true}]})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(pc.port, 18080);
  EXPECT_EQ(pc.server.prefix, "kv");
  EXPECT_EQ(pc.server.storeDir, "/tmp/s");
  EXPECT_TRUE(pc.server.askDomain);
  EXPECT_TRUE(pc.server.passwordRefusalFails);
  EXPECT_EQ(pc.server.version, "v9");
  EXPECT_EQ(pc.server.replyDelay, std::chrono::milliseconds(20));
  EXPECT_EQ(pc.server.lockoutRefusals, 5);
  EXPECT_EQ(pc.server.lockoutWindow, std::chrono::minutes(15));
  EXPECT_EQ(pc.server.lockoutDuration, std::chrono::minutes(30));
  // Lock-out stays off (0 refusals) when the settings do not mention it.
  EXPECT_EQ(ParseConfigText("{}").first.server.lockoutRefusals, 0);
  EXPECT_EQ(pc.server.certFile, "c.pem");
  EXPECT_EQ(pc.server.keyFile, "k.pem");
  ASSERT_EQ(pc.server.domains.size(), 2u);
  EXPECT_EQ(pc.server.domains[1].pk, "D2");
  ASSERT_EQ(pc.server.accounts.size(), 2u);
  EXPECT_EQ(pc.server.accounts[0].domains, std::vector<std::string>{"D1"});
  EXPECT_EQ(pc.server.accounts[0].totpSecret, "MZXW6YTB");
  EXPECT_TRUE(pc.server.accounts[1].enrol2fa);

  // "--domain" takes "key=name", which is split at the "="; "--reply-delay" is in milliseconds.
  auto [flags, flagErr] =
      ParseArgs({"--port", "0", "--user", "gw", "--password", "p", "--domain",
                 "D1=North Clinic", "--get-domain", "--enrol-2fa",
                 "--reply-delay", "250", "--password-refusal-fails"});
  ASSERT_FALSE(flagErr) << flagErr.text();
  EXPECT_EQ(flags.port, 0);
  EXPECT_TRUE(flags.server.askDomain);
  EXPECT_TRUE(flags.server.passwordRefusalFails);
  EXPECT_FALSE(ParseArgs({}).first.server.passwordRefusalFails);
  ASSERT_EQ(flags.server.accounts.size(), 1u);
  EXPECT_TRUE(flags.server.accounts[0].enrol2fa);
  EXPECT_EQ(flags.server.domains[0].name, "North Clinic");
  EXPECT_EQ(flags.server.replyDelay, std::chrono::milliseconds(250));
}

TEST(ProgramConfig, BadSettingsGiveClearErrors) {
  const char* texts[] = {
      "not json",
      R"({"accounts": [{"password": "p"}]})",
      R"({"accounts": [{"user": "u"}]})",
      R"({"accounts": [{"user": "u", "password": "p", "domains": "D1"}]})",
      R"({"domains": [{"name": "no key"}]})",
      R"({"domains": {"pk": "D1"}})",
      R"({"replyDelayMs": -1})",
      R"({"replyDelayMs": "20"})",
      R"({"replyDelayMs": 60001})",
      R"({"lockout": {"refusals": 3, "windowMinutes": 5}})",
      R"({"lockout": {"refusals": 0, "windowMinutes": 5, "lockMinutes": 5}})",
      R"({"lockout": true})",
  };
  for (const char* t : texts) {
    auto [pc, err] = ParseConfigText(t);
    // Every settings error starts with the program's name; the delay must be a number from 0 to
    // 60000, and lock-out needs an object with all three keys and a refusal count above 0.
    EXPECT_TRUE(err.text().starts_with("kv_refserver: ")) << t;
  }
  // Missing or non-numeric flag values, unknown flags, a password without a user, a missing
  // settings file and a delay that overflows or is negative are all refused.
  std::vector<std::vector<std::string>> argLists = {
      {"--port"},
      {"--port", "x"},
      {"--bogus"},
      {"--password", "p"},
      {"--config", "/nonexistent.json"},
      {"--reply-delay"},
      {"--reply-delay", "20ms"},
      {"--reply-delay", "-5"},
      {"--reply-delay", "99999999999999999999"}};
  for (const auto& args : argLists) {
    EXPECT_TRUE(ParseArgs(args).second) << args[0];
  }
}

}  // namespace
}  // namespace refserver
