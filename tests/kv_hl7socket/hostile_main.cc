// kv_hl7socket with short periods for the hostile-machine tests: uploads,
// settings reloads and log flushes every few hundred milliseconds, and a
// document server request given up after 10 seconds, as in the program. The
// same program otherwise.
#include "kv_hl7socket/program.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  kv_hl7socket::ProgramOptions o;
  o.service.startWait = 200ms;
  o.service.stopWait = 300ms;
  o.service.log.flushPeriod = 200ms;
  o.service.upload.period = 300ms;
  o.service.upload.account.session.timeout = 10000ms;
  o.settingsReloadAfter = 300ms;
  kv_hl7socket::ProgramMain(argc, argv, o);
}
