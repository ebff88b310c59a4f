// Whole upload passes against the reference server: what a pass sends, logs
// and prints, and that no fault loses or (where the server did not save)
// duplicates a message.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "test_util/held_files_env.h"
#include "upload/uploader.h"
#include "upload_env.h"

namespace upload {
namespace {

using namespace upload_test;
using refserver::Fault;
using std::chrono::hours;
using std::chrono::milliseconds;

class UploadPass : public UploaderTest {
 protected:
  void SetUp() override {
    StartServer();
    WriteSettings();
  }
  // The timer never fires during a test: passes run when the test says.
  std::unique_ptr<Uploader> NewQuietUploader() {
    UploaderOptions opts;
    opts.period = hours(1);
    opts.account.session.timeout = kRequestTimeout;
    return NewUploader(data_.path(), *settings_, opts);
  }

  std::vector<std::string> LoginIds() {
    std::vector<std::string> ids;
    for (auto& id : server_->RequestedIds()) {
      if (id.starts_with("SS_") && id != "SS_Disconnect") ids.push_back(id);
    }
    return ids;
  }
};

TEST_F(UploadPass, EmptySpoolSignsNothingIn) {
  fs::create_directories(Batch(5932, 1));
  auto up = NewQuietUploader();
  CoutCapture out;
  up->RunPass();
  // A routine pass: nothing on the console, nothing in the log.
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(logs_.log->Lines().empty());
  EXPECT_TRUE(server_->RequestLog().empty());
}

// The rotation's line, which never holds the password.
constexpr char kChanged[] =
    "pwdchg password changed on the server (the new one goes to "
    "conninfo.json)";

// The delivery lines of lines up to their time since receipt, and the
// other lines whole (a delivery line for each saved message, in order).
std::vector<std::string> Cut(std::vector<std::string> lines) {
  for (std::string& l : lines) {
    if (l.starts_with("dlvkid ")) l = l.substr(0, l.rfind(", ") + 1);
  }
  return lines;
}

TEST_F(UploadPass, OneMessage) {
  Spool(5932, 1, 1, Hl7(1));
  auto up = NewQuietUploader();
  CoutCapture out;
  up->RunPass();
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(Cut(logs_.log->Lines()),
            (std::vector<std::string>{
                "dlvkid Delivered port5932/batch000000001/msg000000001 control "
                "ID CTRL1: the server saved it as msg000000001,",
                "djgfjg Uploaded 1 messages to kelvora", kChanged}));
  EXPECT_EQ(StoredBytes(), (std::multiset<std::string>{Hl7(1)}));
  EXPECT_TRUE(Names(Batch(5932, 1)).empty());

  // After the sign-in: the message, the rotation, the sign-out.
  auto ids = server_->RequestedIds();
  ASSERT_GE(ids.size(), 6u);
  std::vector<std::string> tail(ids.end() - 6, ids.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{
                "HL7_Socket_Document_Empty", "FILE_Upload_Chunk",
                "HL7_Socket_Document_Add", "ADM_PA_Change_Password_Get_Empty",
                "ADM_PA_Change_Password", "SS_Disconnect"}));
  EXPECT_EQ(FileSetting("pwd"), *server_->Password(kUser));

  // A second pass with a new message does not rotate again.
  Spool(5932, 1, 2, Hl7(2));
  server_->ClearRequestLog();
  up->RunPass();
  EXPECT_EQ(Count("ADM_PA_Change_Password"), 0);
  EXPECT_EQ(server_->RequestedIds().back(), "SS_Disconnect");
}

TEST_F(UploadPass, FailedPortCountsWhatItDeliveredAndTheNextPortGoesOn) {
  for (int i = 1; i <= 3; ++i) Spool(1, 1, i, Hl7(i));
  for (int i = 4; i <= 6; ++i) Spool(2, 1, i, Hl7(i));
  server_->AddFault(Fault::Refuse("HL7_Socket_Document_Add", 3, "Bad file"));
  auto up = NewQuietUploader();
  up->RunPass();
  EXPECT_EQ(Cut(logs_.log->Lines()),
            (std::vector<std::string>{
                "dlvkid Delivered port1/batch000000001/msg000000001 control "
                "ID CTRL1: the server saved it as msg000000001,",
                "dlvkid Delivered port1/batch000000001/msg000000002 control "
                "ID CTRL2: the server saved it as msg000000002,",
                "lsdkfj kjtde: unable to save doc: Bad file",
                "dlvkid Delivered port2/batch000000001/msg000000004 control "
                "ID CTRL4: the server saved it as msg000000004,",
                "dlvkid Delivered port2/batch000000001/msg000000005 control "
                "ID CTRL5: the server saved it as msg000000005,",
                "dlvkid Delivered port2/batch000000001/msg000000006 control "
                "ID CTRL6: the server saved it as msg000000006,",
                "djgfjg Uploaded 5 messages to kelvora", kChanged}));
  EXPECT_EQ(Names(Batch(1, 1)), (std::vector<std::string>{"msg000000003"}));
}

// A message file the pass cannot open for now (a virus scanner holds it, a
// removal is pending, or it went between the listing and the open) costs
// the pass neither the port nor the files after it: they are delivered, and
// the held one at a later pass. Its batch is not taken for empty.
TEST_F(UploadPass, AFileOutOfReachIsLeftForALaterPassAndThePortGoesOn) {
  struct Case {
    const char* name;
    int port;
    bool vanishes;  // else held until released
  } cases[] = {{"held by another program", 5932, false},
               {"gone before the open", 6000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.log->Clear();
    const int n = c.port * 10;  // message contents of this case
    const fs::path held = Spool(c.port, 1, 2, Hl7(n + 2));
    Spool(c.port, 1, 1, Hl7(n + 1));
    Spool(c.port, 2, 1, Hl7(n + 3));
    Spool(c.port, 3, 1, Hl7(n + 4));
    test_util::HeldFilesEnv env(platform::Env::Default());
    if (c.vanishes) {
      env.VanishOnOpen(held);
    } else {
      env.Hold(held);
    }
    UploaderOptions opts;
    opts.period = hours(1);
    opts.account.session.timeout = kRequestTimeout;
    opts.env = &env;
    opts.inUse.first = milliseconds(1);
    opts.inUse.total = milliseconds(20);
    auto up = NewUploader(data_.path(), *settings_, opts);
    const std::multiset<std::string> before = StoredBytes();
    up->RunPass();

    std::multiset<std::string> want = before;
    for (int i : {1, 3, 4}) want.insert(Hl7(n + i));
    EXPECT_EQ(StoredBytes(), want);
    EXPECT_TRUE(logs_.log->With("lsdkfj").empty());
    EXPECT_EQ(logs_.log->With("hldskp").size(), 1u);
    EXPECT_TRUE(logs_.log->Has("djgfjg Uploaded 3 messages to kelvora"));
    if (c.vanishes) {
      EXPECT_FALSE(fs::exists(Batch(c.port, 1)));
      continue;
    }
    EXPECT_EQ(Names(Batch(c.port, 1)),
              (std::vector<std::string>{"msg000000002"}));
    env.Release(held);
    up->RunPass();
    want.insert(Hl7(n + 2));
    EXPECT_EQ(StoredBytes(), want);
    EXPECT_FALSE(fs::exists(held));
  }
}

// A spool held whole (a backup agent): the pass does not wait for every
// file in turn, but leaves the port after a few held files in a row, with
// no error, and goes on with the next port.
TEST_F(UploadPass, ASpoolHeldWholeIsLeftAfterAFewFiles) {
  test_util::HeldFilesEnv env(platform::Env::Default());
  for (int i = 1; i <= 6; ++i) env.Hold(Spool(1, 1, i, Hl7(i)));
  Spool(2, 1, 1, Hl7(7));
  UploaderOptions opts;
  opts.period = hours(1);
  opts.account.session.timeout = kRequestTimeout;
  opts.env = &env;
  opts.inUse.first = milliseconds(1);
  opts.inUse.total = milliseconds(20);
  auto up = NewUploader(data_.path(), *settings_, opts);
  up->RunPass();
  EXPECT_EQ(StoredBytes(), (std::multiset<std::string>{Hl7(7)}));
  EXPECT_EQ(logs_.log->With("hldskp").size(), size_t{kHeldInARow});
  EXPECT_TRUE(logs_.log->With("lsdkfj").empty());
  EXPECT_EQ(Names(Batch(1, 1)).size(), 6u);
}

TEST_F(UploadPass, RefusedSignInIsLoggedEveryPassWithoutSignOut) {
  WriteSettings("\"pwd\": \"wrong\"");
  Spool(5932, 1, 1, Hl7(1));
  auto up = NewQuietUploader();
  up->RunPass();
  const int sent = Count("SS_SaveCurrentAuthStepDoc");
  up->RunPass();
  // The refused password is not sent again within the hour.
  auto lines = logs_.log->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "djfhkn gebdms: skjdfh: Invalid username or password supplied");
  EXPECT_TRUE(lines[1].starts_with(
      "djfhkn qvdrmz: the server refused the password in conninfo.json"))
      << lines[1];
  EXPECT_EQ(Count("SS_SaveCurrentAuthStepDoc"), sent);
  EXPECT_EQ(Count("SS_Disconnect"), 0);
  EXPECT_TRUE(fs::exists(Batch(5932, 1) / "msg000000001"));
}

TEST_F(UploadPass, EveryPortFailedStillRotatesAndSignsOut) {
  Spool(1, 1, 1, Hl7(1));
  Spool(2, 1, 1, Hl7(2));
  server_->AddFault(Fault::Refuse("HL7_Socket_Document_Empty", 0, "Closed"));
  auto up = NewQuietUploader();
  up->RunPass();
  EXPECT_EQ(logs_.log->Lines(),
            (std::vector<std::string>{
                "lsdkfj dkjfh: unable to get empty doc. Closed",
                "lsdkfj dkjfh: unable to get empty doc. Closed", kChanged}));
  EXPECT_EQ(Count("ADM_PA_Change_Password"), 1);
  EXPECT_EQ(server_->RequestedIds().back(), "SS_Disconnect");
}

// A port made by hand after the start has no "files" yet: the pass goes on
// with the ports after it.
TEST_F(UploadPass, PortWithoutFilesDoesNotStopTheOthers) {
  fs::create_directories(data_.path() / "port1");
  Spool(2, 1, 1, Hl7(1));
  auto up = NewQuietUploader();
  up->RunPass();
  EXPECT_EQ(server_->StoredMessages().size(), 1u);
  EXPECT_TRUE(Names(Batch(2, 1)).empty());
  EXPECT_EQ(logs_.log->With("uejdhi").size(), 0u);
}

TEST_F(UploadPass, ScanFailureEndsThePassBeforeSignIn) {
  WriteFile(data_.path() / "port1" / "files", "in the way");
  Spool(2, 1, 1, Hl7(1));
  struct Case {
    fs::path dataDir;
    std::string line;
  } cases[] = {
      {data_.path(), "uejdhi: jhsgsd: ksdjfk: fjjhi4: open " +
                         (data_.path() / "port1" / "files").string() +
                         ": Not a directory"},
      {data_.path() / "gone", "uejdhi: jdhfj: open " +
                                  (data_.path() / "gone").string() +
                                  ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    logs_.log->Clear();
    UploaderOptions opts;
    opts.period = hours(1);
    opts.account.session.timeout = kRequestTimeout;
    auto up = NewUploader(c.dataDir, *settings_, opts);
    up->RunPass();
    EXPECT_EQ(logs_.log->Lines(), (std::vector<std::string>{c.line}));
    EXPECT_TRUE(server_->RequestLog().empty());
  }
}

// Counts the listings of each directory and the reads of each file.
class CountingEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::pair<std::vector<platform::DirEntry>, errs::Error> ListDir(
      const fs::path& dir) override {
    count(dir);
    return EnvWrapper::ListDir(dir);
  }
  std::pair<std::unique_ptr<platform::SequentialFile>, errs::Error>
  OpenSequentialFile(const fs::path& file) override {
    count(file);
    return EnvWrapper::OpenSequentialFile(file);
  }
  int Count(const fs::path& p) {
    std::lock_guard lock(mu_);
    return counts_[p];
  }

 private:
  void count(const fs::path& p) {
    std::lock_guard lock(mu_);
    ++counts_[p];
  }
  std::mutex mu_;
  std::map<fs::path, int> counts_;
};

// A pass lists the data directory once, and each port's batches once a
// round (a round: the oldest batch that still has messages), the look for
// waiting messages included. Each message file is read once: the delivery
// and rejection lines take its control ID from the upload's bytes.
TEST_F(UploadPass, EachPortIsListedOnceARoundAndEachFileReadOnce) {
  WriteSettings("\"rejectAfterPasses\": 1");
  const fs::path files[] = {Spool(1, 1, 1, Hl7(1)), Spool(1, 1, 2, Hl7(2)),
                            Spool(1, 2, 1, Hl7(3)), Spool(2, 1, 1, Hl7(4))};
  server_->AddFault(Fault::RefuseFile("msg000000002", "Unknown patient"));
  CountingEnv env(platform::Env::Default());
  UploaderOptions opts;
  opts.period = hours(1);
  opts.account.session.timeout = kRequestTimeout;
  opts.env = &env;
  auto up = NewUploader(data_.path(), *settings_, opts);
  up->RunPass();
  EXPECT_EQ(server_->StoredMessages().size(), 3u);
  EXPECT_EQ(env.Count(data_.path()), 1);
  // Port 1: batch 1, batch 2, then the round that finds them emptied.
  EXPECT_EQ(env.Count(Batch(1, 1).parent_path()), 3);
  EXPECT_EQ(env.Count(Batch(2, 1).parent_path()), 2);
  for (const fs::path& f : files) EXPECT_EQ(env.Count(f), 1) << f;
  auto rejected = logs_.log->With("rjqdoc");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_TRUE(rejected[0].ends_with("- control ID CTRL2")) << rejected[0];
  std::vector<std::string> delivered;
  for (const std::string& line : logs_.log->With("dlvkid")) {
    delivered.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(delivered,
            (std::vector<std::string>{
                "dlvkid Delivered port1/batch000000001/msg000000001 control "
                "ID CTRL1",
                "dlvkid Delivered port1/batch000000002/msg000000001 control "
                "ID CTRL3",
                "dlvkid Delivered port2/batch000000001/msg000000001 control "
                "ID CTRL4"}));
}

// Saved but not deletable: submitted once, not again by later passes, and
// deleted once possible.
TEST_F(UploadPass, UndeletableFileIsNotSubmittedByLaterPasses) {
  fs::path file = Spool(5932, 1, 1, Hl7(1));
  Immutable lock(Batch(5932, 1));
  if (!lock.ok()) GTEST_SKIP() << "cannot make a directory immutable here";
  auto up = NewQuietUploader();
  up->RunPass();
  up->RunPass();
  EXPECT_EQ(server_->StoredMessages().size(), 1u);
  EXPECT_EQ(logs_.log->With("zwpdlq").size(), 1u);
  EXPECT_EQ(logs_.log->With("djgfjg").size(), 1u);
  lock.Release();
  up->RunPass();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(server_->StoredMessages().size(), 1u);
}

// Whatever the server does, the spool keeps every message until the server
// has saved it; once it recovers everything arrives. Faults under which the
// server did not save anything cause no duplicate.
TEST_F(UploadPass, NothingIsLostUnderServerFaults) {
  struct Case {
    const char* name;
    std::function<void(refserver::Server&)> inject;
    bool mayDuplicate;  // the server saved but the reply did not arrive
  } cases[] = {
      {"down", [](refserver::Server& s) { s.Stop(); }, false},
      {"refuses saves",
       [](refserver::Server& s) {
         s.AddFault(Fault::Refuse("HL7_Socket_Document_Add", 0));
       },
       false},
      {"fails chunks",
       [](refserver::Server& s) {
         s.AddFault(Fault::Refuse("FILE_Upload_Chunk", 2));
       },
       false},
      {"cuts chunks",
       [](refserver::Server& s) {
         s.AddFault(Fault::CloseConnection("FILE_Upload_Chunk", 0));
       },
       false},
      {"answers garbage",
       [](refserver::Server& s) {
         s.AddFault(Fault::Raw("HL7_Socket_Document_Empty", 0, "oops"));
       },
       false},
      {"answers 500",
       [](refserver::Server& s) { s.AddFault(Fault::Http500("", 0)); }, false},
      {"loses a save's reply",
       [](refserver::Server& s) {
         s.AddFault(Fault::LoseReply("HL7_Socket_Document_Add", 2));
       },
       true},
      {"garbles save replies",
       [](refserver::Server& s) {
         s.AddFault(Fault::Malformed("HL7_Socket_Document_Add", 0));
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::multiset<std::string> sent;
    for (int i = 0; i < 4; ++i) {
      ++n;
      Spool(5932, n, 1, Hl7(n));  // one batch per message
      sent.insert(Hl7(n));
    }
    auto before = StoredBytes();
    auto up = NewQuietUploader();
    c.inject(*server_);
    up->RunPass();
    up->RunPass();
    server_->ClearFaults();
    if (c.name == std::string("down")) {
      auto [port, err] = server_->Start(port_);
      ASSERT_FALSE(err) << err.text();
    }
    up->RunPass();

    std::multiset<std::string> arrived;
    for (auto& b : StoredBytes()) {
      if (!before.contains(b)) arrived.insert(b);
    }
    std::set<std::string> distinct(arrived.begin(), arrived.end());
    EXPECT_EQ(distinct, std::set<std::string>(sent.begin(), sent.end()));
    if (!c.mayDuplicate) {
      EXPECT_EQ(arrived, sent);
    }
    EXPECT_TRUE(Names(Batch(5932, n)).empty());
  }
}

// Passes are counted by their routine lines, logged with debugLog.
class UploadScheduler : public UploadPass {
 protected:
  void SetUp() override {
    StartServer();
    WriteSettings("\"debugLog\": true");
  }
  int Passes() {
    return static_cast<int>(logs_.log->With("debug: checking files").size());
  }

  std::unique_ptr<Uploader> NewTickingUploader(milliseconds period,
                                               UploaderOptions opts = {}) {
    opts.period = period;
    opts.account.session.timeout = kRequestTimeout;
    return NewUploader(data_.path(), *settings_, opts);
  }
};

TEST_F(UploadScheduler, FirstPassComesOnePeriodAfterCreation) {
  auto up = NewTickingUploader(hours(1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(Passes(), 0);
}

TEST_F(UploadScheduler, EmptySpoolIsCheckedEveryTickQuietly) {
  auto up = NewTickingUploader(milliseconds(20));
  EXPECT_TRUE(WaitFor([&] { return Passes() >= 3; }));
  up.reset();
  EXPECT_TRUE(logs_.log->With("debug: has files").empty());
  // Nothing but the passes' routine lines.
  for (const std::string& l : logs_.log->Lines()) {
    EXPECT_EQ(l, "dbgpas debug: checking files");
  }
  EXPECT_TRUE(server_->RequestLog().empty());
}

TEST_F(UploadScheduler, SpooledMessageArrivesWithinAPeriod) {
  auto up = NewTickingUploader(milliseconds(20));
  Spool(5932, 1, 1, Hl7(1));
  EXPECT_TRUE(WaitFor([&] { return !logs_.log->With("djgfjg").empty(); }));
  EXPECT_EQ(StoredBytes(), (std::multiset<std::string>{Hl7(1)}));
  EXPECT_FALSE(logs_.log->With("debug: has files").empty());
}

// Ticks that come while a pass runs are dropped; passes resume after it.
TEST_F(UploadScheduler, LongPassIsNeverOverlapped) {
  server_->AddFault(
      Fault::Delay("HL7_Socket_Document_Empty", 1, milliseconds(400)));
  Spool(5932, 1, 1, Hl7(1));
  auto up = NewTickingUploader(milliseconds(20));
  ASSERT_TRUE(WaitFor([&] { return Count("HL7_Socket_Document_Empty") == 1; }));
  int during = Passes();
  std::this_thread::sleep_for(milliseconds(200));  // ten ticks, all dropped
  EXPECT_EQ(Passes(), during);
  ASSERT_TRUE(WaitFor([&] { return !server_->StoredMessages().empty(); }));
  EXPECT_TRUE(WaitFor([&] { return Passes() > during; }));
  EXPECT_EQ(Count("SS_Disconnect"), 1);
}

// A pass whose thread cannot start (the process is out of threads or
// memory) is logged and leaves the scheduler running: a later tick starts
// the pass, and the message arrives.
TEST_F(UploadScheduler, APassThatCannotStartIsTriedAgainAtTheNextTick) {
  std::atomic<int> refused{0};
  UploaderOptions opts;
  opts.startThread = [&](std::function<void()> fn) {
    if (refused < 3) {
      ++refused;
      return std::pair(platform::Thread(),
                       errs::Error("thread start: Resource temporarily "
                                   "unavailable"));
    }
    return platform::Thread::Start(std::move(fn), 0);
  };
  Spool(5932, 1, 1, Hl7(1));
  auto up = NewTickingUploader(milliseconds(20), opts);
  ASSERT_TRUE(WaitFor([&] { return !logs_.log->With("djgfjg").empty(); }));
  EXPECT_EQ(StoredBytes(), (std::multiset<std::string>{Hl7(1)}));
  EXPECT_EQ(logs_.log->With("hzrtpq"),
            std::vector<std::string>(
                3,
                "hzrtpq the upload pass did not start: thread start: "
                "Resource temporarily unavailable"));
}

}  // namespace
}  // namespace upload
