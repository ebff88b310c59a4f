// Helper programs run by posix_spawn with pipes for their output.
#include "platform/posix/service_run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace platform {
namespace {

errs::Error sysErr(const std::string& what, int err) {
  return errs::Error(what + ": " + std::strerror(err));
}

// Reads both pipes until both are closed.
void drain(int out_fd, int err_fd, CommandResult& res) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // An interrupted read is retried on the next poll round.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

std::pair<CommandResult, errs::Error> RunCommand(
    const std::vector<std::string>& argv) {
  if (argv.empty()) return {{}, errs::Error("run: no program given")};
  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of other children; the dup2 copies onto 1 and 2 do not carry
  // the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return {{}, sysErr("pipe", errno)};
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return {{}, sysErr("pipe", e)};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write ends must be closed before draining, or read never sees EOF.
  close(out[1]);
  close(err[1]);
  CommandResult res;
  if (rc == 0) drain(out[0], err[0], res);
  close(out[0]);
  close(err[0]);
  // posix_spawnp returns the error number itself rather than setting errno, so rc is passed on.
  if (rc != 0) return {{}, sysErr("run " + argv[0], rc)};

  int status = 0;
  // The child is reaped only after its output is drained, and an interrupted wait is retried.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {{}, sysErr("wait for " + argv[0], errno)};
  }
  // For example, exit(3) gives 3, and a death by signal gives -1.
  res.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {res, {}};
}

}  // namespace platform
