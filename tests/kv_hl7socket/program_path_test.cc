// The data directory lies beside the program, also when the program was
// started by its bare name through PATH (argv[0] then holds no directory).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs `name arg` found through path, in cwd, its output to out; returns
// the exit status.
int RunThroughPath(const fs::path& dir, const std::string& name,
                   const std::string& arg, const fs::path& cwd,
                   const fs::path& out) {
  std::string path_var = "PATH=" + dir.string();
  char* envp[] = {path_var.data(), nullptr};
  char* argv[] = {const_cast<char*>(name.c_str()),
                  const_cast<char*>(arg.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp searches the caller's PATH, so name the file directly.
  std::string file = (dir / name).string();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, file.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramPathTest, BareNameFindsTheDataDirectoryBesideTheProgram) {
  fs::path root =
      fs::temp_directory_path() / ("kv_path_test_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::path bin = root / "bin", work = root / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::copy_file(KV_PROGRAM, bin / "kv_hl7socket");

  // The status names the data directory it read (no gateway runs there:
  // critical), and no command makes one where it was started.
  EXPECT_EQ(RunThroughPath(bin, "kv_hl7socket", "status", work, root / "out"),
            2);
  std::ifstream in(root / "out");
  const std::string out((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("data directory: " + (bin / "mllp").string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(work / "mllp"));
  fs::remove_all(root);
}

}  // namespace
