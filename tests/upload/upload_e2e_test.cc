// The gateway's two halves in one process: messages sent with the real MLLP
// client mllp_send are acknowledged, spooled by the intake and delivered by
// the uploader to the reference server, each exactly once and unchanged.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <numeric>

#include "intake/pool.h"
#include "intake/port_listener.h"
#include "upload/uploader.h"
#include "upload_env.h"

namespace upload {
namespace {

using namespace upload_test;
using std::chrono::milliseconds;

using test_util::RunCommand;

class UploadEndToEnd : public UploaderTest {
 protected:
  void SetUp() override {
    StartServer();
    WriteSettings();
    intake::IntakeOptions intake;
    intake.port = 0;
    listener_ = intake::NewPortListener(data_.path() / "port5932", *settings_,
                                        pool_, intake);
    auto [port, err] = listener_->Open();
    ASSERT_FALSE(err) << err.text();
    mllpPort_ = port;
    listen_ = std::thread([this] { listener_->Listen(); });
    UploaderOptions upload;
    upload.period = milliseconds(200);
    uploader_ = NewUploader(data_.path(), *settings_, upload);
  }
  void TearDown() override {
    uploader_.reset();
    listener_->Stop();
    listen_.join();
  }

  intake::Pool pool_;
  std::unique_ptr<intake::PortListener> listener_;
  int mllpPort_ = 0;
  std::thread listen_;
  std::unique_ptr<Uploader> uploader_;
};

TEST_F(UploadEndToEnd, EveryAcknowledgedMessageArrivesExactlyOnce) {
  const int kMessages = 1100;  // more than one batch of 1000
  std::string input;
  std::multiset<std::string> sent;
  for (int i = 1; i <= kMessages; ++i) {
    input += "\x0b" + Hl7(i) + "\x1c\r";
    sent.insert(Hl7(i));
  }
  fs::path file = data_.path() / "messages.hl7";
  WriteFile(file, input);

  auto [out, status] =
      RunCommand("/usr/bin/mllp_send --port " + std::to_string(mllpPort_) +
                 " --file " + file.string() + " 127.0.0.1");
  ASSERT_EQ(status, 0) << out;
  size_t acks = 0;
  for (size_t at = 0; (at = out.find("MSA|AA|", at)) != std::string::npos;
       at += 7) {
    ++acks;
  }
  EXPECT_EQ(acks, static_cast<size_t>(kMessages));

  ASSERT_TRUE(
      WaitFor([&] { return server_->StoredMessages().size() >= sent.size(); },
              milliseconds(60000)));
  EXPECT_EQ(StoredBytes(), sent);

  // The spool keeps only the newest batch directory, empty, once the pass
  // that saved the last message has deleted its file and logged its total.
  fs::path files = data_.path() / "port5932" / "files";
  EXPECT_TRUE(WaitFor([&] {
    return Names(files) == std::vector<std::string>{"batch000000002"} &&
           Names(files / "batch000000002").empty();
  }));
  auto uploaded = [&] {
    int sum = 0;
    for (auto& line : logs_.log->With("djgfjg Uploaded ")) {
      sum += std::stoi(line.substr(16));
    }
    return sum;
  };
  EXPECT_TRUE(WaitFor([&] { return uploaded() >= kMessages; }));
  EXPECT_EQ(uploaded(), kMessages);
  EXPECT_EQ(StoredBytes(), sent);
}

}  // namespace
}  // namespace upload
