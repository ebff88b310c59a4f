// Pauses for files held by another program.
#include "platform/in_use.h"

#include <thread>

namespace platform::in_use_internal {

// Takes the pause through the back-off's own sleep when one is set, so that a test can record each
// pause or let go of a file during it, instead of the thread really sleeping.
void Pause(const InUseBackOff& b, std::chrono::milliseconds d) {
  if (b.sleep) {
    b.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

errs::Error StillInUse(const errs::Error& err,
                       std::chrono::milliseconds waited) {
  // A zero wait means no pause was ever taken, as with a total of zero, so the error keeps its
  // text unchanged; after 4000 ms the text gains " (still in use after 4000 ms)".
  if (waited.count() == 0) return err;
  return errs::Error(err.kind(), err.text() + " (still in use after " +
                                     std::to_string(waited.count()) + " ms)");
}

}  // namespace platform::in_use_internal
