// The "trace ID" command: the story of one message, found by its control
// ID in the kept daily logs (<data>/logs/*.txt) and looked up in the
// spool: received (when, port, sender, stored as), acknowledged, delivered
// (when, as what), refused, or where it waits now. It only reads, so it
// runs beside a running gateway; of a message it reads nothing but the
// log lines that name it and whether its spool file is there.
//
// The logs are scanned whole, a megabyte at a time: a day of a million
// messages (about 400 MB of log) takes a second or two from the page cache.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/env.h"

namespace kv_hl7socket {

// words: the control ID alone. Returns 0 when a line names the message, 1
// when none does, 2 for a usage error (written to err).
int RunTrace(platform::Env* env, const std::filesystem::path& dataDir,
             const std::vector<std::string>& words, std::ostream& out,
             std::ostream& err);

}  // namespace kv_hl7socket
