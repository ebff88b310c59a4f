// Events go to the daemon facility; the text is always an argument, never
// the format.
#include "platform/posix/service_syslog.h"

#include <syslog.h>

namespace platform {

SyslogEventLog::SyslogEventLog(std::string source)
    : source_(std::move(source)) {
  openlog(source_.c_str(), LOG_PID, LOG_DAEMON);
}

SyslogEventLog::~SyslogEventLog() { closelog(); }

errs::Error SyslogEventLog::Info(uint32_t eid, const std::string& msg) {
  syslog(LOG_INFO, "%s", msg.c_str());
  return {};
}

errs::Error SyslogEventLog::Error(uint32_t eid, const std::string& msg) {
  syslog(LOG_ERR, "%s", msg.c_str());
  return {};
}

}  // namespace platform
