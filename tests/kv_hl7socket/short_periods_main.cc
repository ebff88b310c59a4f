// kv_hl7socket with the gateway's periods shortened, for the end-to-end
// test: the same program in every other respect.
#include "kv_hl7socket/program.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  kv_hl7socket::ProgramOptions o;
  o.service.startWait = 200ms;
  o.service.stopWait = 300ms;
  o.service.log.flushPeriod = 200ms;
  o.service.upload.period = 300ms;
  o.settingsReloadAfter = 300ms;
  kv_hl7socket::ProgramMain(argc, argv, o);
}
