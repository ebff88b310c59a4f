// What every fuzz target shares: a failed check that stops the run with its
// reason (libFuzzer then keeps the input as a crash), and a process log that
// discards its lines so that millions of runs do not flood the console.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "runtime/logwriter/log.h"

namespace fuzz {

// Stops the run when ok is false; what names the broken rule.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

class DiscardSink : public logwriter::Sink {
 public:
  void WriteLine(std::string_view) override {}
};

inline void QuietLog() {
  logwriter::SetOutput(std::make_shared<DiscardSink>());
}

}  // namespace fuzz
