// Whether the gateway takes messages, port by port, for a load balancer's
// health check ("GET /health" on the metrics listener): healthy when every
// port accepts; otherwise each port that does not, and why. The intake
// tells the state of its ports as it changes; the check only reads it.
#pragma once

#include <string>

namespace health {

enum class PortState {
  kNotStarted,  // made, not yet listening, or closed
  kAccepting,   // takes and stores messages
  kRefusing,    // listening, but cannot store or serve (reason says why)
};

// Sets the state of port; reason is shown when it is not kAccepting.
void SetPort(int port, PortState state, const std::string& reason = "");
// Forgets port: its listener is gone.
void RemovePort(int port);

// While set, the whole gateway reports itself draining, whatever its ports.
void SetDraining(bool draining);
bool Draining();

struct Verdict {
  bool healthy = false;
  std::string text;  // one line per port, or the reason there is none
};
Verdict Check();

}  // namespace health
