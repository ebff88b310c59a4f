// hl7load: sends HL7 messages over MLLP to a listener and checks every
// acknowledgement.
//   hl7load --port N [--host H] [--conns C] [--count M | --seconds S]
//          [--size BYTES] [--tls CAFILE] [--per-message 1]
// --tls speaks TLS, trusting the authority in CAFILE; --per-message 1 opens
// a connection for every message (the connection set-up rate).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hl7load.h"

int main(int argc, char** argv) {
  hl7load::LoadOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--port") {
      o.port = std::atoi(v);
    } else if (flag == "--host") {
      o.host = v;
    } else if (flag == "--conns") {
      o.connections = std::atoi(v);
    } else if (flag == "--count") {
      o.messagesPerConnection = std::atoi(v);
    } else if (flag == "--seconds") {
      o.duration = std::chrono::milliseconds(
          static_cast<int64_t>(std::strtod(v, nullptr) * 1000));
    } else if (flag == "--tls") {
      o.tlsCaFile = v;
    } else if (flag == "--per-message") {
      o.connectionPerMessage = std::strcmp(v, "1") == 0;
    } else if (flag == "--size") {
      o.messageBytes = std::strtoull(v, nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (o.port <= 0 || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: hl7load --port N [--host H] [--conns C] "
                 "[--count M | --seconds S] [--size BYTES] [--tls CAFILE] "
                 "[--per-message 1]\n");
    return 2;
  }
  auto [r, err] = hl7load::Run(o);
  if (err) {
    std::fprintf(stderr, "hl7load: %s\n", err.text().c_str());
    return 1;
  }
  std::printf(
      "%ld messages in %.2f s: %.0f msg/s, %.1f MB/s, p50 %.3f ms, p99 %.3f "
      "ms\n",
      r.messages, r.seconds, r.messagesPerSecond, r.megabytesPerSecond, r.p50Ms,
      r.p99Ms);
  return 0;
}
