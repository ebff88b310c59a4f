// The spool as the uploader reads it: which directories and files count,
// in which order, which empty batches go, and how listing errors nest.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/utf8_path.h"
#include "test_util/vanishing_dir_env.h"
#include "upload/drain.h"
#include "upload_fixture.h"

namespace upload {
namespace {

using upload_test::Names;
using upload_test::TempDir;
using upload_test::WriteFile;
namespace fs = std::filesystem;

platform::Env* const env = platform::Env::Default();

// Moves from to to right after dir was listed, once.
class MovingInEnv : public platform::EnvWrapper {
 public:
  MovingInEnv(platform::Env* target, fs::path dir, fs::path from, fs::path to)
      : EnvWrapper(target),
        dir_(std::move(dir)),
        from_(std::move(from)),
        to_(std::move(to)) {}
  std::pair<std::vector<platform::DirEntry>, errs::Error> ListDir(
      const fs::path& dir) override {
    auto listed = EnvWrapper::ListDir(dir);
    if (dir == dir_ && fs::exists(from_)) fs::rename(from_, to_);
    return listed;
  }

 private:
  const fs::path dir_, from_, to_;
};

// Whether the drain of dataDir's ports finds a message waiting.
std::pair<bool, errs::Error> Waiting(const fs::path& dataDir) {
  auto [ports, err] = spool::PortDirs(env, dataDir);
  EXPECT_FALSE(err) << err.text();
  SavedFiles saved;
  return Drain(env, ports, saved).Waiting();
}

std::vector<std::string> FileNames(const Paths& paths) {
  std::vector<std::string> out;
  for (auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(UploadSpool, PortDirectoryNames) {
  TempDir data;
  for (const char* d :
       {"port5932", "PORT5933", "port0042", "port-1", "port+7", "port", "portx",
        "port12a", "port 1", "port99999999999999999999", "logs", "xport1"}) {
    fs::create_directory(data.path() / d);
  }
  WriteFile(data.path() / "port6000", "a plain file");
  auto [ports, err] = spool::PortDirs(env, data.path());
  ASSERT_FALSE(err) << err.text();
  // Only names that give a port the listener serves (see spool_layout).
  EXPECT_EQ(FileNames(ports),
            (std::vector<std::string>{"PORT5933", "port0042", "port5932"}));
  EXPECT_EQ(ports[0], data.path() / "PORT5933");

  // The service's listing also has the "port" names that give none, so it
  // can report them; plain files and other names are in neither.
  auto [all, allErr] = spool::ListPortDirs(env, data.path());
  ASSERT_FALSE(allErr) << allErr.text();
  std::vector<std::pair<std::string, int>> listed;
  for (const auto& e : all) listed.emplace_back(e.name, e.port.value_or(-1));
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{
                        {"PORT5933", 5933},
                        {"port", -1},
                        {"port 1", -1},
                        {"port+7", -1},
                        {"port-1", -1},
                        {"port0042", 42},
                        {"port12a", -1},
                        {"port5932", 5932},
                        {"port99999999999999999999", -1},
                        {"portx", -1}}));
}

TEST(UploadSpool, MissingDataDirectoryIsReturnedUntagged) {
  TempDir data;
  auto [ports, err] = spool::PortDirs(env, data.path() / "nothere");
  EXPECT_TRUE(ports.empty());
  EXPECT_EQ(err.text(), "open " + (data.path() / "nothere").string() +
                            ": No such file or directory");
}

TEST(UploadSpool, BatchAndMessageNames) {
  upload_test::LogScope logs;
  TempDir data;
  fs::path files = data.path() / "port1" / "files";
  for (const char* d : {"batch000000002", "BATCH000000001", "batch", "batchx",
                        "notes", "batch1000000000", "batch999999999"}) {
    fs::create_directories(files / d);
  }
  WriteFile(files / "batch000000003", "a plain file is no batch");
  auto [batches, err] = spool::BatchDirs(env, data.path() / "port1");
  ASSERT_FALSE(err) << err.text();
  // In number order, which is not byte order once a number has ten digits.
  EXPECT_EQ(FileNames(batches),
            (std::vector<std::string>{"batch000000002", "batch999999999",
                                      "batch1000000000"}));

  fs::path batch = files / "batch000000002";
  WriteFile(batch / "msg000000002", "b");
  WriteFile(batch / "msg000000001", "a");
  WriteFile(batch / "MSG000000003", "c");
  WriteFile(batch / "msg000000001 - Copy", "a again");
  WriteFile(batch / "msgX", "c");
  WriteFile(batch / "notes.txt", "n");
  WriteFile(batch / "tmp_msg000000004", "half");
  fs::create_directory(batch / "msg000000005");
  for (int scan = 0; scan < 3; ++scan) {
    auto [msgs, msgErr] = spool::MsgFiles(env, batch);
    ASSERT_FALSE(msgErr) << msgErr.text();
    EXPECT_EQ(FileNames(msgs),
              (std::vector<std::string>{"msg000000001", "msg000000002"}));
    EXPECT_EQ(msgs[0], batch / "msg000000001");
    spool::BatchDirs(env, data.path() / "port1");
  }
  // Every ignored name is logged once, however often it is scanned; the
  // message still being written is not.
  auto stray = logs.log->With("wqzhnd");
  EXPECT_EQ(stray.size(), 10u);
  for (const char* name :
       {"BATCH000000001", "batch", "batchx", "notes", "batch000000003",
        "MSG000000003", "msg000000001 - Copy", "msgX", "notes.txt",
        "msg000000005"}) {
    EXPECT_EQ(std::count_if(stray.begin(), stray.end(),
                            [&](const std::string& l) {
                              // Either separator: Windows paths use '\\'.
                              const std::string tail =
                                  std::string(name) + " in the spool";
                              return l.find("/" + tail) != std::string::npos ||
                                     l.find("\\" + tail) != std::string::npos;
                            }),
              1)
        << name;
  }
}

// A stray batch whose name the writer would not make ("batch9" sorts after
// "batch000000010" by bytes) is no batch: the writer's newest batch stays
// the newest, and is never removed while the writer fills it.
TEST(UploadSpool, AStrayBatchNameNeverHidesTheNewestBatch) {
  TempDir data;
  fs::path files = data.path() / "port1" / "files";
  WriteFile(files / "batch9" / "msg000000001", "hand-made");
  fs::create_directories(files / "batch000000010");
  WriteFile(files / "batch000000009" / "msg000000007", "m");
  auto [msgs, err] =
      spool::FirstNonEmptyBatchRemovingEmpty(env, data.path() / "port1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(FileNames(msgs), (std::vector<std::string>{"msg000000007"}));
  fs::remove(msgs[0]);
  auto [none, noneErr] =
      spool::FirstNonEmptyBatchRemovingEmpty(env, data.path() / "port1");
  ASSERT_FALSE(noneErr) << noneErr.text();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(Names(files),
            (std::vector<std::string>{"batch000000010", "batch9"}));
}

// The batch writer writes each message under a name that does not begin
// with "msg" and renames it when complete: such files are never taken.
TEST(UploadSpool, IncompleteFilesAreNeverListed) {
  TempDir data;
  fs::path batch = data.path() / "port1" / "files" / "batch000000001";
  WriteFile(batch / ".msg000000002.tmp", "MSH|half");
  WriteFile(batch / "tmp-msg000000002", "MSH|half");
  auto [msgs, err] =
      spool::FirstNonEmptyBatchRemovingEmpty(env, data.path() / "port1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(msgs.empty());
  auto [waiting, hasErr] = Waiting(data.path());
  EXPECT_FALSE(waiting);
  EXPECT_FALSE(hasErr);
}

TEST(UploadSpool, FirstNonEmptyBatchRemovesOlderEmptyOnes) {
  TempDir data;
  fs::path files = data.path() / "port1" / "files";
  WriteFile(files / "batch000000001" / "notes.txt", "not a message");
  fs::create_directories(files / "batch000000001" / "sub");
  fs::create_directories(files / "batch000000002");
  WriteFile(files / "batch000000003" / "msg000000001", "m1");
  WriteFile(files / "batch000000003" / "msg000000002", "m2");
  WriteFile(files / "batch000000004" / "msg000000001", "m3");

  auto [msgs, err] =
      spool::FirstNonEmptyBatchRemovingEmpty(env, data.path() / "port1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(FileNames(msgs),
            (std::vector<std::string>{"msg000000001", "msg000000002"}));
  EXPECT_EQ(msgs[0].parent_path().filename(), "batch000000003");
  // Only the empty one goes: a batch holding anything is never emptied.
  EXPECT_EQ(Names(files),
            (std::vector<std::string>{"batch000000001", "batch000000003",
                                      "batch000000004"}));
  EXPECT_EQ(Names(files / "batch000000001"),
            (std::vector<std::string>{"notes.txt", "sub"}));
}

// Names a person or another program left in the spool may hold any
// characters (listings give them in UTF-8): each is reported as it is, and
// an older batch holding only such files is kept with them.
TEST(UploadSpool, StrayNamesOfAnyCharactersAreReportedAndKept) {
  upload_test::LogScope logs;
  TempDir data;
  const fs::path files = data.path() / "port1" / "files";
  const char* const kNames[] = {
      "\xc3\x9c"
      "berweisung.txt",  // Überweisung.txt
      "donn\xc3\xa9"
      "es",                                         // données
      "\xce\xa9\xce\xbc \xe6\xa4\x9c\xe6\x9f\xbb",  // Ωμ 検査
  };
  const fs::path old = files / "batch000000001";
  WriteFile(old / platform::PathFromUtf8(kNames[0]), "not a message");
  WriteFile(old / platform::PathFromUtf8(kNames[1]) / "x", "nor this");
  WriteFile(old / platform::PathFromUtf8(kNames[2]), "not a message");
  fs::create_directories(files / "batch000000002");

  auto [msgs, err] =
      spool::FirstNonEmptyBatchRemovingEmpty(env, data.path() / "port1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(msgs.empty());
  EXPECT_EQ(Names(files),
            (std::vector<std::string>{"batch000000001", "batch000000002"}));
  EXPECT_EQ(Names(old).size(), 3u);
  auto stray = logs.log->With("wqzhnd");
  for (const char* name : kNames) {
    const std::string tail = std::string(name) + " in the spool";
    EXPECT_EQ(std::count_if(stray.begin(), stray.end(),
                            [&](const std::string& l) {
                              return l.find(tail) != std::string::npos;
                            }),
              1)
        << name;
  }
}

TEST(UploadSpool, NewestBatchIsKeptEvenWhenEmpty) {
  TempDir data;
  fs::path files = data.path() / "port1" / "files";
  fs::create_directories(files / "batch000000001");
  WriteFile(files / "batch000000002" / "notes.txt", "never uploaded");
  auto [msgs, err] =
      spool::FirstNonEmptyBatchRemovingEmpty(env, data.path() / "port1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(msgs.empty());
  EXPECT_EQ(Names(files), (std::vector<std::string>{"batch000000002"}));
  EXPECT_EQ(Names(files / "batch000000002"),
            (std::vector<std::string>{"notes.txt"}));
}

TEST(UploadSpool, SavedFilesAreTreatedAsGone) {
  TempDir data;
  fs::path files = data.path() / "port1" / "files";
  WriteFile(files / "batch000000001" / "msg000000001", "saved");
  WriteFile(files / "batch000000002" / "msg000000001", "next");
  SavedFiles saved{files / "batch000000001" / "msg000000001"};
  auto [msgs, err] =
      spool::FirstNonEmptyBatchRemovingEmpty(env, data.path() / "port1", saved);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], files / "batch000000002" / "msg000000001");

  retryDeletes(env, saved);  // the older batch went with its file
  EXPECT_TRUE(saved.empty());
}

TEST(UploadSpool, HasFilesLooksAtEveryPort) {
  TempDir data;
  auto [none, noneErr] = Waiting(data.path());
  EXPECT_FALSE(none);
  EXPECT_FALSE(noneErr);

  fs::create_directories(data.path() / "port1" / "files" / "batch000000001");
  WriteFile(data.path() / "port2" / "files" / "batch000000001" / "msg000000001",
            "m");
  auto [some, someErr] = Waiting(data.path());
  EXPECT_TRUE(some);
  EXPECT_FALSE(someErr);
}

// A port without "files" (made by hand after the start) holds nothing to
// upload and does not hide the ports after it; a listing that fails stops
// the scan with every level's tag.
TEST(UploadSpool, ErrorsNestInOrder) {
  TempDir data;
  fs::create_directories(data.path() / "port1");
  WriteFile(data.path() / "port3" / "files" / "batch000000001" / "msg000000001",
            "m");
  auto [batches, noFiles] = spool::BatchDirs(env, data.path() / "port1");
  EXPECT_TRUE(batches.empty());
  EXPECT_FALSE(noFiles) << noFiles.text();
  auto [waiting, none] = Waiting(data.path());
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(none) << none.text();

  WriteFile(data.path() / "port2" / "files", "in the way");
  std::string listing = "open " + (data.path() / "port2" / "files").string() +
                        ": Not a directory";
  auto [stuck, err] = Waiting(data.path());
  EXPECT_FALSE(stuck);
  EXPECT_EQ(err.text(), "jhsgsd: ksdjfk: fjjhi4: " + listing);

  const fs::path port3 = data.path() / "port3" / "files";
  auto [msgs, msgErr] =
      spool::MsgFiles(env, port3 / "batch000000001" / "msg000000001");
  EXPECT_TRUE(msgs.empty());
  EXPECT_TRUE(msgErr.text().starts_with("dhhfjg: open ")) << msgErr.text();
}

// The uploader removes an emptied batch at any time: one that vanished
// between the listing of its port and its own is empty, for every reader
// (the uploader, status, metrics), and the batches after it still count.
TEST(UploadSpool, AVanishedBatchIsEmpty) {
  TempDir data;
  const fs::path files = data.path() / "port1" / "files";
  WriteFile(files / "batch000000001" / "msg000000001", "m");
  WriteFile(files / "batch000000002" / "msg000000001", "n");
  auto [none, noneErr] = spool::MsgFiles(env, files / "batch000000009");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(noneErr) << noneErr.text();
  auto [queue, queueErr] = spool::BatchDirsIn(env, data.path() / "gone");
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queueErr) << queueErr.text();

  // Batch 1 goes after the port's listing, before its own.
  test_util::VanishingDirEnv vanishing(env, files / "batch000000001");
  auto [msgs, err] =
      spool::FirstNonEmptyBatchRemovingEmpty(&vanishing, data.path() / "port1");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], files / "batch000000002" / "msg000000001");
}

// A message moved into a batch between its listing (empty) and its removal
// (the command "resend" fills resend/batchN while a pass runs) is never
// deleted: the batch stays and the next scan takes the message.
TEST(UploadSpool, AFileMovedInAfterTheListingIsKept) {
  TempDir data;
  const fs::path port = data.path() / "port1";
  const fs::path resend = port / "resend" / "batch000000001";
  fs::create_directories(resend);
  fs::create_directories(port / "files" / "batch000000001");
  WriteFile(data.path() / "rejected", "MSH|resent");
  MovingInEnv movingIn(env, resend, data.path() / "rejected",
                       resend / "msg000000001");
  auto [msgs, err] = spool::FirstNonEmptyBatchRemovingEmpty(&movingIn, port);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(msgs.empty());  // listed before the move
  EXPECT_EQ(upload_test::ReadFile(resend / "msg000000001"), "MSH|resent");

  auto [next, nextErr] = spool::FirstNonEmptyBatchRemovingEmpty(env, port);
  ASSERT_FALSE(nextErr) << nextErr.text();
  EXPECT_EQ(next, (Paths{resend / "msg000000001"}));
}

// A batch holding a link is kept whole: the link is never followed.
TEST(UploadSpool, ABatchHoldingALinkIsKept) {
  TempDir data;
  fs::path files = data.path() / "port1" / "files";
  WriteFile(data.path() / "elsewhere" / "keep.txt", "keep");
  fs::create_directories(files / "batch000000001");
  fs::create_directory_symlink(data.path() / "elsewhere",
                               files / "batch000000001" / "link");
  WriteFile(files / "batch000000002" / "msg000000001", "m");
  auto [msgs, err] =
      spool::FirstNonEmptyBatchRemovingEmpty(env, data.path() / "port1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Names(files),
            (std::vector<std::string>{"batch000000001", "batch000000002"}));
  EXPECT_EQ(upload_test::ReadFile(data.path() / "elsewhere" / "keep.txt"),
            "keep");
}

}  // namespace
}  // namespace upload
