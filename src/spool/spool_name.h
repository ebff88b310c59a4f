// The name a log line gives a spooled message: its port directory, batch
// directory and file, "port2575/batch000000001/msg000000001" (the files
// directory between them left out). The same text at intake, upload and
// rejection, so one search finds every line of a message.
#pragma once

#include <filesystem>
#include <string>

#include "platform/utf8_path.h"

namespace spool {

// file: <port directory>/files/<batch>/<msg>.
inline std::string SpoolName(const std::filesystem::path& file) {
  const std::filesystem::path batch = file.parent_path();
  return platform::Utf8OfPath(batch.parent_path().parent_path().filename()) +
         "/" + platform::Utf8OfPath(batch.filename()) + "/" +
         platform::Utf8OfPath(file.filename());
}

}  // namespace spool
