// A gateway intake for one port directory, for the crash test: serves
// <data dir>/<port dir> on the given port (0: a free one) and prints
// "listening <port>" once it accepts clients.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "intake/port_listener.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data dir> <port dir> <port>\n", argv[0]);
    return 2;
  }
  std::filesystem::path data = argv[1];
  settings::Settings settings(settings::SettingsOptions{data});
  intake::Pool pool;
  intake::IntakeOptions opts;
  opts.port = std::atoll(argv[3]);
  auto listener = intake::NewPortListener(data / argv[2], settings, pool, opts);
  auto [port, err] = listener->Open();
  if (!err) {
    std::printf("listening %d\n", port);
    std::fflush(stdout);
  }
  listener->Listen();  // ends the process when the port cannot be opened
}
