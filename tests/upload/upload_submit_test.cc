// Submitting one port's spool to the reference server: order, byte-for-byte
// content, what each failure leaves in the spool, and files that cannot be
// deleted after their document was saved.
#include <gtest/gtest.h>

#include "spool/journal.h"
#include "upload/drain.h"
#include "upload/signin.h"
#include "upload_env.h"

namespace upload {
namespace {

using namespace upload_test;
using refserver::Fault;
using std::chrono::milliseconds;

class UploadSubmit : public UploaderTest {
 protected:
  void SetUp() override {
    StartServer(config_);
    WriteSettings();
    account_ = std::make_unique<Account>(
        *settings_, AccountOptions{.session = {kRequestTimeout}});
    auto [sess, err] = account_->Login();
    ASSERT_FALSE(err) << err.text();
    sess_ = std::move(sess);
    server_->ClearRequestLog();
  }

  // One session drains the port: the count saved and the port's error.
  std::pair<int, errs::Error> Submit(int port = 5932) {
    Drain drain(platform::Env::Default(),
                {data_.path() / ("port" + std::to_string(port))}, saved_);
    drain.Work(*sess_);
    auto errors = drain.Errors();
    return {drain.Saved(), errors.empty() ? errs::Error() : errors[0].second};
  }

  refserver::Config config_ = ServerConfig();
  std::unique_ptr<Account> account_;
  std::unique_ptr<kv6api::Session> sess_;
  SavedFiles saved_;
};

TEST_F(UploadSubmit, DrainsBatchesInOrderOneDocumentPerFile) {
  Spool(5932, 1, 1, Hl7(1));
  Spool(5932, 1, 2, Hl7(2));
  Spool(5932, 2, 1, Hl7(3));
  Spool(5932, 2, 2, Hl7(4));

  auto [n, err] = Submit();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(n, 4);

  std::vector<std::string> perFile = {"HL7_Socket_Document_Empty",
                                      "FILE_Upload_Chunk",
                                      "HL7_Socket_Document_Add"};
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    expected.insert(expected.end(), perFile.begin(), perFile.end());
  }
  EXPECT_EQ(server_->RequestedIds(), expected);
  auto stored = server_->StoredMessages();
  ASSERT_EQ(stored.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(stored[i].name, i % 2 ? "msg000000002" : "msg000000001");
    EXPECT_EQ(stored[i].bytes, Hl7(i + 1));
    EXPECT_EQ(stored[i].domainPK, "D-North");
  }
  // The older batch went; the newest stays for its writer, empty.
  EXPECT_EQ(Names(Batch(5932, 1).parent_path()),
            (std::vector<std::string>{"batch000000002"}));
  EXPECT_TRUE(Names(Batch(5932, 2)).empty());
}

// With the intake journal, a message whose file no checkpoint covers yet
// would be written again by a crash's replay: it waits for the next
// checkpoint, and so does every later one. A clean stop's checkpoint holds
// nothing back.
TEST_F(UploadSubmit, MessagesWaitForTheJournalCheckpointThatCoversThem) {
  const fs::path portDir = data_.path() / "port5932";
  platform::Env* env = platform::Env::Default();
  auto journal = std::make_unique<spool::Journal>(
      env, portDir,
      spool::JournalOptions{.checkpointEvery = std::chrono::hours(1)});
  ASSERT_FALSE(journal->Open());
  std::vector<uint64_t> seqs;
  for (int n = 1; n <= 4; ++n) {
    auto [seq, err] = journal->Append(1, n, Hl7(n), false);
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(journal->Sync(seq));
    Spool(5932, 1, n, Hl7(n));
    seqs.push_back(seq);
  }
  // 1 and 2 settled and covered; 3 still in flight holds 3 and 4 back.
  journal->Settled(seqs[0], Batch(5932, 1) / "msg000000001", true);
  journal->Settled(seqs[1], Batch(5932, 1) / "msg000000002", true);
  journal->Settled(seqs[3], Batch(5932, 1) / "msg000000004", true);
  ASSERT_FALSE(journal->Checkpoint());
  auto [n, err] = Submit();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(Names(Batch(5932, 1)),
            (std::vector<std::string>{"msg000000003", "msg000000004"}));

  journal->Settled(seqs[2], Batch(5932, 1) / "msg000000003", true);
  journal.reset();  // a clean stop: its checkpoint covers everything
  std::tie(n, err) = Submit();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(Names(Batch(5932, 1)).empty());
  ASSERT_EQ(server_->StoredMessages().size(), 4u);
}

TEST_F(UploadSubmit, LargeAndEmptyFilesArriveByteForByte) {
  std::string big(204801, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Spool(5932, 1, 1, big);
  Spool(5932, 1, 2, "");
  Spool(5932, 1, 3, "MSH|\xC3\xA9\r\n\x0b\x1c");

  auto [n, err] = Submit();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Count("FILE_Upload_Chunk"), 3);  // two for the big one, none empty
  auto stored = server_->StoredMessages();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[0].bytes == big);
  EXPECT_EQ(stored[1].bytes, "");
  EXPECT_EQ(stored[2].bytes, "MSH|\xC3\xA9\r\n\x0b\x1c");
}

TEST_F(UploadSubmit, RefusedSaveStopsThePortAndKeepsTheRest) {
  for (int i = 1; i <= 5; ++i) Spool(5932, 1, i, Hl7(i));
  server_->AddFault(Fault::Refuse("HL7_Socket_Document_Add", 3, "Bad file"));

  auto [n, err] = Submit();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(err.text(), "kjtde: unable to save doc: Bad file");
  EXPECT_EQ(Names(Batch(5932, 1)),
            (std::vector<std::string>{"msg000000003", "msg000000004",
                                      "msg000000005"}));

  // The next call starts again from the oldest file, with a new document.
  auto [rest, again] = Submit();
  EXPECT_FALSE(again) << again.text();
  EXPECT_EQ(rest, 3);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{
                               "msg000000001", "msg000000002", "msg000000003",
                               "msg000000004", "msg000000005"}));
}

// Every failure keeps the file that met it: nothing is deleted unless the
// server confirmed the save.
TEST_F(UploadSubmit, EachFailureKeepsTheFile) {
  const std::string noToken =
      R"({"o":{"i":{"cmds":[{"o":{"i":{"T>":"jDocument","Success":true,)"
      R"("Columns":[{"T>":"jColumnInfo","columnName":"hl7_dc_name_token"}],)"
      R"("Rows":[[""]]}}}]}}})";
  struct Case {
    Fault fault;
    std::string prefix;
  } cases[] = {
      {Fault::CloseConnection("HL7_Socket_Document_Empty", 1), "sdjfje: "},
      {Fault::Refuse("HL7_Socket_Document_Empty", 1, "No documents today"),
       "dkjfh: unable to get empty doc. No documents today"},
      {Fault::Raw("HL7_Socket_Document_Empty", 1, noToken),
       "dkjsfh: Document is missing filetoken."},
      {Fault::Refuse("FILE_Upload_Chunk", 1),
       "4erjjd: Unable to upload file. dkjhf: unable to upload chunk."},
      {Fault::Malformed("FILE_Upload_Chunk", 1),
       "4erjjd: Unable to upload file. hdhej: unable to upload chunk. "},
      {Fault::LoseReply("HL7_Socket_Document_Add", 1), "gfjy: "},
      {Fault::Refuse("HL7_Socket_Document_Add", 1, ""),
       "kjtde: unable to save doc: "},
  };
  fs::path file = Spool(5932, 1, 1, Hl7(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    server_->ClearFaults();
    server_->ClearRequestLog();
    server_->AddFault(c.fault);
    auto [n, err] = Submit();
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(err.text().starts_with(c.prefix)) << err.text();
    EXPECT_TRUE(fs::exists(file));
    if (c.prefix.starts_with("dkjsfh")) {
      EXPECT_EQ(Count("FILE_Upload_Chunk"), 0);
    }
  }
  server_->ClearFaults();
  auto [n, err] = Submit();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(fs::exists(file));
}

// A 500 status with a valid reply is a reply like any other.
TEST_F(UploadSubmit, Status500WithValidReplyCounts) {
  Spool(5932, 1, 1, Hl7(1));
  server_->AddFault(Fault::Http500("", 0));
  auto [n, err] = Submit();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(StoredBytes(), (std::multiset<std::string>{Hl7(1)}));
}

class UploadSubmitWhileWriting : public UploadSubmit {
 protected:
  UploadSubmitWhileWriting() {
    // The batch writer adds a message while the first one is being saved.
    config_.onStored = [this](const refserver::StoredMessage& m) {
      if (m.name == "msg000000001") Spool(5932, 1, 2, Hl7(2));
    };
  }
};

TEST_F(UploadSubmitWhileWriting, MessageAddedMeanwhileIsSubmittedToo) {
  Spool(5932, 1, 1, Hl7(1));
  auto [n, err] = Submit();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(StoredNames(),
            (std::vector<std::string>{"msg000000001", "msg000000002"}));
}

// A file saved on the server but not deletable is counted, logged, and not
// submitted again while it stays.
TEST_F(UploadSubmit, UndeletableFileIsSubmittedOnce) {
  fs::path a = Spool(5932, 1, 1, Hl7(1));
  fs::path b = Spool(5932, 1, 2, Hl7(2));
  Immutable lock(Batch(5932, 1));
  if (!lock.ok()) GTEST_SKIP() << "cannot make a directory immutable here";

  auto [n, err] = Submit();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(saved_, (SavedFiles{a, b}));
  auto lines = logs_.log->With("zwpdlq");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(a.string()), std::string::npos) << lines[0];

  auto [again, againErr] = Submit();
  EXPECT_FALSE(againErr);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(server_->StoredMessages().size(), 2u);

  lock.Release();
  retryDeletes(platform::Env::Default(), saved_);
  EXPECT_TRUE(saved_.empty());
  EXPECT_TRUE(Names(Batch(5932, 1)).empty());
}

}  // namespace
}  // namespace upload
