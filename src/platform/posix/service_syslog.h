// The event log on POSIX systems: the system log, one ident per source.
#pragma once

#include <string>

#include "platform/service_host.h"

namespace platform {

class SyslogEventLog : public EventLog {
 public:
  explicit SyslogEventLog(std::string source);
  ~SyslogEventLog() override;
  errs::Error Info(uint32_t eid, const std::string& msg) override;
  errs::Error Error(uint32_t eid, const std::string& msg) override;

 private:
  std::string source_;  // syslog keeps a pointer to it while open
};

}  // namespace platform
