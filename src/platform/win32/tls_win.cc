// TLS on Windows: not built yet. A port set up for TLS refuses to start, so
// its clients are never served in the clear by mistake.
#include "platform/tls.h"

namespace platform {

std::pair<std::shared_ptr<TlsContext>, errs::Error> TlsContext::Load(
    const TlsFiles&) {
  return {nullptr,
          errs::Error("TLS ports are not supported in this build yet")};
}

std::pair<std::chrono::system_clock::time_point, errs::Error>
CertificateNotAfter(const TlsFiles&) {
  return {{}, errs::Error("TLS ports are not supported in this build yet")};
}

std::pair<std::unique_ptr<TlsStream>, errs::Error> TlsConnect(
    Conn&, const std::string&, Deadline) {
  return {nullptr, errs::Error("TLS is not supported in this build yet")};
}

}  // namespace platform
