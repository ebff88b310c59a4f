// Upload passes with uploadSessions above 1 against the reference server
// (each reply held back a little, so the sessions overlap): every message
// once per pass and deleted only after the server saved it, a refused
// upload that loses nothing, one password change per day however many
// sessions sign in, and settings values that are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "test_util/held_files_env.h"
#include "upload/drain.h"
#include "upload/uploader.h"
#include "upload_env.h"

namespace upload {
namespace {

using namespace upload_test;
using refserver::Fault;
using std::chrono::hours;
using std::chrono::milliseconds;

constexpr int kSessions = 4;

class UploadSessions : public UploaderTest {
 protected:
  void SetUp() override {
    refserver::Config c = ServerConfig();
    c.replyDelay = milliseconds(3);
    // Each message must still be in the spool when the server saves it.
    c.onStored = [this](const refserver::StoredMessage& m) {
      std::lock_guard lock(mu_);
      auto it = spooled_.find(m.bytes);
      if (it == spooled_.end() || !fs::exists(it->second)) {
        ++goneBeforeSave_;
      }
      if (onStored_) onStored_();
    };
    StartServer(c);
    WriteSettings("\"uploadSessions\": " + std::to_string(kSessions));
  }

  std::unique_ptr<Uploader> NewQuietUploader(UploaderOptions opts = {}) {
    opts.period = hours(1);
    opts.account.session.timeout = kRequestTimeout;
    return NewUploader(data_.path(), *settings_, opts);
  }

  // Spools message n (unique content) as number msg of batch.
  std::string SpoolNth(int port, int batch, int msg, int n) {
    std::string content = Hl7(n);
    fs::path p = Spool(port, batch, msg, content);
    std::lock_guard lock(mu_);
    spooled_[content] = p;
    return content;
  }

  // The message files still in the port's batches, by content.
  std::multiset<std::string> Left(int port) {
    std::multiset<std::string> out;
    fs::path files = data_.path() / ("port" + std::to_string(port)) / "files";
    for (const auto& b : fs::directory_iterator(files)) {
      for (const auto& f : fs::directory_iterator(b.path())) {
        out.insert(ReadFile(f.path()));
      }
    }
    return out;
  }

  // Distinct sign-ins that saved a document.
  size_t SavingSessions() {
    std::set<std::string> cookies;
    for (const auto& r : server_->RequestLog()) {
      if (r.documentId == "HL7_Socket_Document_Add") cookies.insert(r.cookie);
    }
    return cookies.size();
  }

  std::mutex mu_;
  std::map<std::string, fs::path> spooled_;  // by content
  int goneBeforeSave_ = 0;
  std::function<void()> onStored_;
};

TEST_F(UploadSessions, EveryMessageOncePerPassDeletedOnlyAfterSave) {
  std::multiset<std::string> sent;
  int n = 0;
  for (int port : {5932, 6000}) {
    for (int batch = 1; batch <= 3; ++batch) {
      for (int msg = 1; msg <= 10; ++msg) {
        sent.insert(SpoolNth(port, batch, msg, ++n));
      }
    }
  }
  // One message arrives in the newest batch while the pass runs: the
  // rescan finds it.
  onStored_ = [&, once = true]() mutable {
    if (!once) return;
    once = false;
    char name[32];
    snprintf(name, sizeof name, "msg%09d", 11);
    std::string late = Hl7(999);
    fs::path p = Batch(5932, 3) / name;
    WriteFile(p, late);
    spooled_[late] = p;
    sent.insert(late);
  };
  auto up = NewQuietUploader();
  up->RunPass();

  EXPECT_EQ(StoredBytes(), sent);
  EXPECT_EQ(goneBeforeSave_, 0);
  EXPECT_TRUE(Left(5932).empty());
  EXPECT_TRUE(Left(6000).empty());
  EXPECT_EQ(
      logs_.log->With("djgfjg"),
      (std::vector<std::string>{"djgfjg Uploaded 61 messages to kelvora"}));
  EXPECT_TRUE(logs_.log->With("lsdkfj").empty());
  EXPECT_TRUE(logs_.log->With("mxkqsa").empty());
  EXPECT_GE(SavingSessions(), 2u) << "the sessions did not share the work";
  EXPECT_EQ(Count("SS_Disconnect"), kSessions);

  // A pass with nothing new sends nothing.
  server_->ClearRequestLog();
  up->RunPass();
  EXPECT_TRUE(server_->RequestLog().empty());
}

// Side by side as one after the other: a message file another program
// holds is left for a later pass, and the port goes on.
TEST_F(UploadSessions, AHeldFileIsLeftForALaterPassAndThePortGoesOn) {
  std::multiset<std::string> sent;
  int n = 0;
  for (int batch = 1; batch <= 2; ++batch) {
    for (int msg = 1; msg <= 5; ++msg)
      sent.insert(SpoolNth(5932, batch, msg, ++n));
  }
  const fs::path held = Batch(5932, 1) / "msg000000003";
  test_util::HeldFilesEnv env(platform::Env::Default());
  env.Hold(held);
  UploaderOptions opts;
  opts.env = &env;
  opts.inUse.first = milliseconds(1);
  opts.inUse.total = milliseconds(20);
  auto up = NewQuietUploader(opts);
  up->RunPass();

  std::multiset<std::string> want = sent;
  want.erase(want.find(ReadFile(held)));
  EXPECT_EQ(StoredBytes(), want);
  EXPECT_EQ(Left(5932), (std::multiset<std::string>{ReadFile(held)}));
  EXPECT_TRUE(logs_.log->With("lsdkfj").empty());
  EXPECT_EQ(logs_.log->With("hldskp").size(), 1u);

  env.Release(held);
  up->RunPass();
  EXPECT_EQ(StoredBytes(), sent);
  EXPECT_TRUE(Left(5932).empty());
}

// Out of threads part-way through starting the sessions: the sessions
// that started share the work with the pass's own, every message is saved
// once, and the next pass starts its sessions again.
TEST_F(UploadSessions, ASessionThatCannotStartLeavesTheWorkToTheOthers) {
  std::multiset<std::string> sent;
  for (int msg = 1; msg <= 20; ++msg) sent.insert(SpoolNth(5932, 1, msg, msg));
  std::atomic<int> starts{0};
  UploaderOptions opts;
  opts.startThread = [&](std::function<void()> fn) {
    // The second extra session of the first pass finds no thread.
    if (++starts == 2) {
      return std::pair(platform::Thread(),
                       errs::Error("thread start: Resource temporarily "
                                   "unavailable"));
    }
    return platform::Thread::Start(std::move(fn), 0);
  };
  auto up = NewQuietUploader(opts);
  up->RunPass();
  EXPECT_EQ(StoredBytes(), sent);
  EXPECT_TRUE(Left(5932).empty());
  EXPECT_EQ(logs_.log->With("hzrtps"),
            (std::vector<std::string>{
                "hzrtps an extra upload session did not start: thread start: "
                "Resource temporarily unavailable"}));
  EXPECT_EQ(Count("SS_Disconnect"), 2);  // the pass's own and the one started

  sent.insert(SpoolNth(5932, 1, 21, 21));
  server_->ClearRequestLog();
  up->RunPass();
  EXPECT_EQ(StoredBytes(), sent);
  EXPECT_EQ(Count("SS_Disconnect"), kSessions);
}

// A refused save stops handing out that port's files: the refused file and
// those not yet handed out stay for the next pass, the others are saved
// once, and the next port is drained all the same.
TEST_F(UploadSessions, RefusedUploadLeavesItsFilesForTheNextPass) {
  std::multiset<std::string> first, second;
  for (int msg = 1; msg <= 30; ++msg) first.insert(SpoolNth(5932, 1, msg, msg));
  for (int msg = 1; msg <= 5; ++msg) {
    second.insert(SpoolNth(6000, 1, msg, 100 + msg));
  }
  server_->AddFault(Fault::Refuse("HL7_Socket_Document_Add", 6, "Bad file"));
  auto up = NewQuietUploader();
  up->RunPass();

  std::multiset<std::string> stored = StoredBytes(), left = Left(5932);
  std::multiset<std::string> seen = left;
  seen.insert(stored.begin(), stored.end());
  std::multiset<std::string> all = first;
  all.insert(second.begin(), second.end());
  EXPECT_EQ(seen, all) << "a message was lost or saved twice";
  EXPECT_FALSE(left.empty());
  EXPECT_TRUE(Left(6000).empty());
  EXPECT_EQ(goneBeforeSave_, 0);
  EXPECT_EQ(
      logs_.log->With("lsdkfj"),
      (std::vector<std::string>{"lsdkfj kjtde: unable to save doc: Bad file"}));
  EXPECT_EQ(logs_.log->With("djgfjg"),
            (std::vector<std::string>{"djgfjg Uploaded " +
                                      std::to_string(stored.size()) +
                                      " messages to kelvora"}));
  EXPECT_EQ(Count("SS_Disconnect"), kSessions);

  up->RunPass();
  EXPECT_EQ(StoredBytes(), all);
  EXPECT_TRUE(Left(5932).empty());
}

// The first session of the pass changes the password once, after every
// other session has signed out; a session that cannot sign in starts no
// change of its own; the next pass signs every session in with the new
// password.
TEST_F(UploadSessions, OnePasswordChangeAndEverySessionSignsInAfterIt) {
  for (int msg = 1; msg <= 20; ++msg) SpoolNth(5932, 1, msg, msg);
  // Each sign-in saves three steps (user, password, domain); the fourth
  // save is the first of the second session.
  server_->AddFault(Fault::Refuse("SS_SaveCurrentAuthStepDoc", 4, "Busy"));
  auto up = NewQuietUploader();
  up->RunPass();

  EXPECT_EQ(server_->StoredMessages().size(), 20u);
  EXPECT_EQ(logs_.log->With("mxkqsa").size(), 1u);
  EXPECT_EQ(Count("ADM_PA_Change_Password"), 1);
  std::string pwd = FileSetting("pwd");
  EXPECT_NE(pwd, kFirstPwd);
  EXPECT_EQ(pwd, *server_->Password(kUser));
  // No request of any session comes after the change but the sign-out of
  // the session that made it.
  auto ids = server_->RequestedIds();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[ids.size() - 2], "ADM_PA_Change_Password");
  EXPECT_EQ(ids.back(), "SS_Disconnect");
  EXPECT_EQ(Count("SS_Disconnect"), kSessions - 1);

  server_->ClearRequestLog();
  for (int msg = 21; msg <= 40; ++msg) SpoolNth(5932, 1, msg, msg);
  up->RunPass();
  EXPECT_EQ(server_->StoredMessages().size(), 40u);
  EXPECT_EQ(logs_.log->With("mxkqsa").size(), 1u) << "a later sign-in failed";
  EXPECT_EQ(Count("ADM_PA_Change_Password"), 0);
  EXPECT_EQ(Count("SS_Disconnect"), kSessions);
  EXPECT_EQ(FileSetting("pwd"), pwd);
}

TEST(UploadSessionsSetting, AcceptsOneToSixtyFourAndRefusesTheRest) {
  struct Case {
    const char* json;  // the member as written in conninfo.json, or none
    int sessions;
    const char* shown;  // how the error names the value; null: no error
  } cases[] = {
      {nullptr, 1, nullptr}, {"1", 1, nullptr},      {"16", 16, nullptr},
      {"64", 64, nullptr},   {"0", 1, "0"},          {"-3", 1, "-3"},
      {"65", 1, "65"},       {"2.5", 1, "2.5"},      {"\"16\"", 1, "\"16\""},
      {"true", 1, "true"},   {"[4]", 1, "an array"}, {"{}", 1, "a map"},
      {"null", 1, "null"},
  };
  for (const Case& c : cases) {
    std::string text =
        c.json ? std::string("{\"uploadSessions\": ") + c.json + "}" : "{}";
    SCOPED_TRACE(text);
    auto [m, decodeErr] = ezjson::Decode(text);
    ASSERT_FALSE(decodeErr) << decodeErr.text();
    auto [n, err] = uploadSessionsSetting(settings::Config(m));
    EXPECT_EQ(n, c.sessions);
    if (c.shown) {
      EXPECT_EQ(err.text(),
                std::string("uploadSessions in conninfo.json must be a whole "
                            "number from 1 to 64, not ") +
                    c.shown + "; uploading with 1 session");
    } else {
      EXPECT_FALSE(err) << err.text();
    }
  }
}

// A refused value is logged at the pass and the pass still uploads, with
// one session.
TEST_F(UploadSessions, RefusedValueIsLoggedAndOneSessionUploads) {
  WriteSettings("\"uploadSessions\": 0");
  SpoolNth(5932, 1, 1, 1);
  SpoolNth(5932, 1, 2, 2);
  auto up = NewQuietUploader();
  up->RunPass();
  EXPECT_EQ(logs_.log->With("uskbvq"),
            (std::vector<std::string>{
                "uskbvq uploadSessions in conninfo.json must be a whole number "
                "from 1 to 64, not 0; uploading with 1 session"}));
  EXPECT_EQ(server_->StoredMessages().size(), 2u);
  EXPECT_EQ(Count("SS_Disconnect"), 1);
}

}  // namespace
}  // namespace upload
