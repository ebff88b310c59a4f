// The uploader alone in a process of its own, for tests that kill it:
//   upload_test_uploader <data directory> <period in milliseconds>
// Runs until killed.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "settings/filesettings.h"
#include "upload/uploader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: upload_test_uploader <data dir> <period ms>\n";
    return 2;
  }
  settings::Settings settings(settings::SettingsOptions{argv[1]});
  upload::UploaderOptions opts;
  opts.period = std::chrono::milliseconds(std::atoi(argv[2]));
  auto uploader = upload::NewUploader(argv[1], settings, opts);
  for (;;) pause();
}
