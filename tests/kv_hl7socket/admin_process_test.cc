// The program as a Linux administrator meets it: private data whatever the
// umask it was started with, commands run by root acting as the data
// directory's owner, the build it reports, and status on settings it
// cannot use.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "kv_hl7socket/ops_process.h"

namespace ops_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

uid_t OwnerOf(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// Sets the umask for the test and brings back the old one.
class UmaskFor {
 public:
  explicit UmaskFor(mode_t m) : old_(umask(m)) {}
  ~UmaskFor() { umask(old_); }

 private:
  mode_t old_;
};

class AdminTest : public OpsTest {
 protected:
  std::string PortDir() const { return "port" + std::to_string(port_); }
  fs::path FirstMessage() const {
    return data_ / PortDir() / "files" / "batch000000001" / "msg000000001";
  }
  // Another account's ids, for tests that need root.
  bool Nobody(uid_t* uid, gid_t* gid) {
    if (geteuid() != 0) return false;
    const passwd* pw = getpwnam("nobody");
    if (!pw) return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    // The other account must reach the program and the data directory.
    fs::permissions(root_, fs::perms(0755));
    return true;
  }
  void ChownAll(const fs::path& top, uid_t uid, gid_t gid) {
    ASSERT_EQ(chown(top.c_str(), uid, gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      ASSERT_EQ(lchown(e.path().c_str(), uid, gid), 0) << e.path();
    }
  }
};

// Started under umask 022 on a directory and settings made under it, the
// gateway closes both and makes every file its owner's alone: no other
// local user reads a message or the password.
TEST_F(AdminTest, DataIsPrivateWhateverTheUmask) {
  UmaskFor loose(022);
  Prepare(data_);
  ASSERT_EQ(ModeOf(data_), 0755u);
  ASSERT_EQ(ModeOf(data_ / "conninfo.json"), 0644u);
  pid_t pid = StartGateway({"--data", data_.string()}, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  EXPECT_THAT(SendOne(port_, "P1"), HasSubstr("MSA|AA|P1"));
  EXPECT_EQ(Interrupt(pid), 0);

  EXPECT_EQ(ModeOf(data_), 0700u);
  EXPECT_EQ(ModeOf(data_ / "conninfo.json"), 0600u);
  EXPECT_EQ(ModeOf(FirstMessage()), 0600u);
  EXPECT_EQ(ModeOf(FirstMessage().parent_path()), 0700u);
  // Whatever else it made: the lock, the journal, the logs. (The port
  // directory is the test's, out of reach inside the closed directory.)
  for (const auto& e : fs::recursive_directory_iterator(data_)) {
    if (e.path() == data_ / PortDir()) continue;
    EXPECT_EQ(ModeOf(e.path()) & 0077, 0u)
        << e.path() << " is " << std::oct << ModeOf(e.path());
  }
  EXPECT_THAT(Out("gw") + Err("gw"), HasSubstr("prvtgt"));
}

// A directory shared with the gateway's own group on purpose (0750, as the
// package makes it) stays so, and its files are readable by that group.
TEST_F(AdminTest, ADirectorySharedWithTheGroupOnPurposeStaysShared) {
  UmaskFor loose(022);
  Prepare(data_);
  fs::permissions(data_, fs::perms(0750));
  fs::permissions(data_ / "conninfo.json", fs::perms(0600));
  pid_t pid = StartGateway({"--data", data_.string()}, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  EXPECT_THAT(SendOne(port_, "P1"), HasSubstr("MSA|AA|P1"));
  EXPECT_EQ(Interrupt(pid), 0);
  EXPECT_EQ(ModeOf(data_), 0750u);
  EXPECT_EQ(ModeOf(FirstMessage()), 0640u);
  EXPECT_EQ(ModeOf(data_ / "conninfo.json"), 0600u);
}

// What the gateway does not own and finds open it cannot mend: it refuses
// to start and says what to do, before it writes anything.
TEST_F(AdminTest, RefusesAnOpenDirectoryItDoesNotOwn) {
  uid_t uid;
  gid_t gid;
  if (!Nobody(&uid, &gid)) GTEST_SKIP() << "needs root and the user nobody";
  Prepare(data_);
  fs::permissions(data_, fs::perms(0777));
  pid_t pid = Start(
      {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
       "--clear-groups", program_.string(), "--data", data_.string(), "debug"},
      "gw", "/usr/bin/setpriv");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(Err("gw") + Out("gw"),
              HasSubstr("is open to other users (mode 0777) and belongs to "
                        "another account"));
  EXPECT_FALSE(fs::exists(data_ / "logs"));
  EXPECT_FALSE(fs::exists(data_ / "kv_hl7socket.lock"));
}

// Run by root on another account's data directory, debug and resend act as
// that account: nothing they leave is root's, so the service can use it.
TEST_F(AdminTest, RootCommandsActAsTheDirectorysOwner) {
  uid_t uid;
  gid_t gid;
  if (!Nobody(&uid, &gid)) GTEST_SKIP() << "needs root and the user nobody";
  Prepare(data_);
  const fs::path rejected =
      data_ / PortDir() / "rejected" / "batch000000001" / "msg000000001";
  fs::create_directories(rejected.parent_path());
  std::ofstream(rejected) << Message("R1");
  fs::permissions(data_, fs::perms(0700));
  ChownAll(data_, uid, gid);

  pid_t pid = StartGateway({"--data", data_.string()}, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  EXPECT_THAT(SendOne(port_, "P1"), HasSubstr("MSA|AA|P1"));
  EXPECT_EQ(Interrupt(pid), 0);
  EXPECT_EQ(Run({"--data", data_.string(), "resend"}, "resend"), 0)
      << Err("resend");
  EXPECT_TRUE(fs::exists(data_ / PortDir() / "resend"));
  for (const auto& e : fs::recursive_directory_iterator(data_)) {
    EXPECT_EQ(OwnerOf(e.path()), uid) << e.path() << " is root's";
  }
}

// A port directory root made in another account's data directory takes no
// message: the gateway reports it with the fix, and status is critical.
TEST_F(AdminTest, APortDirectoryTheGatewayCannotWriteIsReported) {
  uid_t uid;
  gid_t gid;
  if (!Nobody(&uid, &gid)) GTEST_SKIP() << "needs root and the user nobody";
  Prepare(data_);
  fs::permissions(data_, fs::perms(0700));
  ChownAll(data_, uid, gid);
  const fs::path portDir = data_ / PortDir();
  ASSERT_EQ(chown(portDir.c_str(), 0, 0), 0);
  fs::permissions(portDir, fs::perms(0755));

  pid_t pid = StartGateway({"--data", data_.string()}, "gw");
  auto console = [&] { return Out("gw") + Err("gw"); };
  EXPECT_TRUE(WaitFor(
      [&] { return console().find("prtdnw") != std::string::npos; }, Ms(15000)))
      << console();
  EXPECT_THAT(console(), HasSubstr("install -d -o <user> -g <group> -m 0750 " +
                                   portDir.string()));
  EXPECT_EQ(Run({"--data", data_.string(), "status", "--json"}, "st"), 2)
      << Out("st") << Err("st");
  EXPECT_THAT(Out("st"), HasSubstr("cannot spool there and refuses every "
                                   "message"));
  EXPECT_EQ(Interrupt(pid), 0);
}

// Which build runs: --version, the start line of the log and status.
TEST_F(AdminTest, TheBuildSaysItsVersion) {
  EXPECT_EQ(Run({"--version"}, "v"), 0) << Err("v");
  const std::string line = Out("v");
  EXPECT_THAT(line, MatchesRegex("kv_hl7socket [0-9]+\\.[0-9]+\\.[0-9]+.*\n"));
  const std::string version = line.substr(13, line.size() - 14);

  Prepare(data_);
  pid_t pid = StartGateway({"--data", data_.string()}, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  EXPECT_THAT(
      Out("gw") + Err("gw"),
      HasSubstr("Starting kelvora HL7 socket server version " + version));
  Run({"--data", data_.string(), "status", "--json"}, "st");
  EXPECT_THAT(Out("st"), HasSubstr("\"version\": \"" + version + "\""));
  EXPECT_EQ(Interrupt(pid), 0);
}

// Settings status cannot read are an unknown status with the reason, in
// the form asked for; the gateway it looks at runs on.
TEST_F(AdminTest, StatusOnBrokenSettingsIsUnknownAndSaysWhy) {
  Prepare(data_);
  pid_t pid = StartGateway({"--data", data_.string()}, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  std::ofstream(data_ / "conninfo.json") << "{\"statusOldestWarnSeconds\": ";
  EXPECT_EQ(Run({"--data", data_.string(), "status", "--json"}, "st"), 3)
      << Err("st");
  EXPECT_THAT(Out("st"), HasSubstr("\"status\": \"UNKNOWN\""));
  EXPECT_THAT(Out("st"), HasSubstr((data_ / "conninfo.json").string()));
  EXPECT_EQ(Run({"--data", data_.string(), "status"}, "human"), 3);
  EXPECT_THAT(Out("human"), HasSubstr("UNKNOWN: "));
  EXPECT_TRUE(kv_hl7socket::Accepting(port_));
  EXPECT_EQ(Interrupt(pid), 0);
}

// A packaged program finds its data directory where its package names it,
// without --data, and makes nothing beside itself.
TEST_F(AdminTest, APackagedProgramUsesThePackagesDataDirectory) {
  fs::create_directories(root_ / "lib" / "kv-hl7socket");
  std::ofstream(root_ / "lib" / "kv-hl7socket" / "data-directory")
      << data_.string() << "\n";
  Prepare(data_);
  pid_t pid = StartGateway({}, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  EXPECT_THAT(SendOne(port_, "P1"), HasSubstr("MSA|AA|P1"));
  Run({"status", "--json"}, "st");
  EXPECT_THAT(Out("st"), HasSubstr("\"dataDir\": \"" + data_.string()));
  EXPECT_EQ(Interrupt(pid), 0);
  EXPECT_TRUE(fs::exists(FirstMessage()));
  EXPECT_FALSE(fs::exists(root_ / "bin" / "mllp"));
}

}  // namespace
}  // namespace ops_test
