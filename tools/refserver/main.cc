// kv_refserver: the reference document server as a program, for trying the
// gateway without a real server. Runs until interrupted.
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "refserver/program_config.h"
#include "refserver/refserver.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto [pc, err] = refserver::ParseArgs(args);
  if (err) {
    std::cerr << err.text() << "\n" << refserver::kUsage;
    return 2;
  }
  if (pc.help) {
    std::cout << refserver::kUsage;
    return 0;
  }
  // Messages live in the store directory; memory stays flat however long
  // the program runs.
  pc.server.recordInMemory = false;
  static std::mutex out_mu;
  pc.server.onStored = [](const refserver::StoredMessage& m) {
    std::lock_guard<std::mutex> lock(out_mu);
    std::cout << "stored " << (m.domainPK.empty() ? "-" : m.domainPK) << " "
              << m.name << " (" << m.bytes.size() << " bytes)";
    if (!m.path.empty()) std::cout << " as " << m.path;
    std::cout << std::endl;
  };

  // Signals are taken by sigwait below, not by the server's threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  refserver::Server server(pc.server);
  auto [port, startErr] = server.Start(pc.port);
  if (startErr) {
    std::cerr << startErr.text() << "\n";
    return 1;
  }
  std::cout << "kv_refserver listening on "
            << (server.UsesTls() ? "https://" : "http://")
            << pc.server.bindAddress << ":" << port << "/" << pc.server.prefix
            << "/api with " << pc.server.accounts.size() << " account(s)";
  if (!pc.server.storeDir.empty()) {
    std::cout << ", storing messages under " << pc.server.storeDir;
  }
  std::cout << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  std::cout << "kv_refserver stopped" << std::endl;
  return 0;
}
