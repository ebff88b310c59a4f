// Who may reach a port and how: the address the listeners bind, the
// networks senders may come from, and the TLS of a port, all read from the
// settings at each new connection, so a reload takes effect for the next
// client. Keys:
//   "listenAddress": "192.0.2.10"        one local address; missing: all
//   "allowedSenders": ["10.0.0.0/8", "fd00::/8"]   missing or []: everyone
//   "mllpTls": {"5932": {"certFile": "tls/cert.pem", "keyFile": ...,
//               "clientCaFile": ..., "clientSubjects": ["CN=lab"]}}
//   (on Windows "certThumbprint": "..." or "pfxFile" and "pfxPassword"
//   instead of certFile and keyFile)
// A port without an mllpTls entry is plain. Relative file names are taken
// relative to the data directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"
#include "platform/tls.h"
#include "settings/filesettings.h"
#include "support/errs/errs.h"

namespace mllp {

// "listenAddress"; empty when missing (every local address).
std::string ListenAddress(const Config& config);

// The TLS files of port, or none for a plain port; an error when the entry
// is there but malformed (a TLS port must never fall back to plain).
std::pair<std::optional<platform::TlsFiles>, errs::Error> TlsFilesOf(
    const Config& config, int64_t port, const std::filesystem::path& dataDir);
// The same from the settings' keys as loaded.
std::pair<std::optional<platform::TlsFiles>, errs::Error> TlsFilesOf(
    const ezjson::Map& settings, int64_t port,
    const std::filesystem::path& dataDir);

// Admits or refuses each new client by its address against
// "allowedSenders". A refused address is logged at most once a minute; a
// list that does not parse refuses everyone (a typo must not open the
// port) and is logged the same way. The minute is env's wall clock.
class SenderGate {
 public:
  explicit SenderGate(platform::Env* env = platform::Env::Default())
      : env_(env) {}
  bool Admit(const Config& config, std::string_view peer, int64_t port);
  // Whether a line about key is due now, and if so notes it; for other
  // refusals of the port that are logged the same way.
  bool logDue(const std::string& key);

 private:
  platform::Env* const env_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>>
      lastLogged_;
};

// The TLS state of one port: the context new connections begin under,
// made anew when the port's entry or one of its files changes, and the
// warning of a certificate near its end.
class PortTls {
 public:
  // onError: an error someone must look into (the service's error event).
  // Expiry is judged by env's wall clock.
  PortTls(int64_t port, std::filesystem::path dataDir,
          std::function<void(const std::string&)> onError,
          platform::Env* env = platform::Env::Default());

  // The context for the next connection: null for a plain port. An error
  // when the port is TLS but has no usable context; a replacement that
  // fails to load is logged and the last good context stays.
  std::pair<std::shared_ptr<platform::TlsContext>, errs::Error> ForNext(
      const Config& config);

 private:
  // From 30 days before the certificate ends, one error a day.
  void warnExpiry(const platform::TlsContext& ctx);

  const int64_t port_;
  const std::filesystem::path dataDir_;
  std::function<void(const std::string&)> onError_;
  platform::Env* const env_;
  std::mutex mu_;
  std::shared_ptr<platform::TlsContext> ctx_;
  std::string lastFailure_;  // the last replacement that failed, logged once
  std::optional<std::chrono::system_clock::time_point> lastExpiryWarning_;
};

}  // namespace mllp
