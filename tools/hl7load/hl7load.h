// A load generator for MLLP listeners: several connections, each sending HL7
// messages one after another and waiting for each acknowledgement, whose
// MSA-2 must equal the control ID sent. Reports throughput and latency.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "support/errs/errs.h"

namespace hl7load {

struct LoadOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  int connections = 1;
  int messagesPerConnection = 1000;
  // When above zero, each connection sends until this much time has passed
  // instead of a fixed number of messages.
  std::chrono::milliseconds duration{0};
  size_t messageBytes = 1024;  // approximate size of each message
  std::chrono::milliseconds ackTimeout{30000};
  // When not empty, connections speak TLS and trust this PEM authority.
  std::string tlsCaFile;
  // Each message on a connection of its own (the set-up rate).
  bool connectionPerMessage = false;
};

struct LoadResult {
  long messages = 0;  // acknowledged with the right control ID
  double seconds = 0;
  double messagesPerSecond = 0;   // with connectionPerMessage: connections/s
  double megabytesPerSecond = 0;  // message bytes sent, 10^6 per MB
  double p50Ms = 0, p99Ms = 0;    // acknowledgement latency
};

// Appends an HL7 message of about bytes bytes with control ID id, segments
// separated by carriage returns.
void AppendMessage(std::string& out, const std::string& id, size_t bytes);

// Runs the load; the first failed or wrong acknowledgement is an error.
std::pair<LoadResult, errs::Error> Run(const LoadOptions& opts);

}  // namespace hl7load
