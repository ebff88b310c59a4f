// Who may reach a port and how: the address the listeners bind, the
// networks senders may come from, and the TLS of a port, all read from the
// settings at each new connection, so a reload takes effect for the next
// client. Keys:
//   "listenAddress": "192.0.2.10"        one local address; missing: all
//   "allowedSenders": ["10.0.0.0/8", "fd00::/8"]   missing: everyone;
//                                        []: nobody
//   "mllpTls": {"5932": {"certFile": "tls/cert.pem", "keyFile": ...,
//               "clientCaFile": ..., "clientSubjects": ["CN=lab"]}}
//   (on Windows "certThumbprint": "..." or "pfxFile" and "pfxPassword"
//   instead of certFile and keyFile)
// A port without an mllpTls entry is plain. Relative file names are taken
// relative to the data directory. A value that cannot be read never opens
// a port wider than it was: it keeps the port shut, refuses every sender or
// keeps the port's last certificate. A reload that widens who may send is
// logged and reported.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intake/networks.h"
#include "platform/env.h"
#include "platform/tls.h"
#include "settings/filesettings.h"
#include "support/errs/errs.h"

namespace intake {

// "listenAddress"; empty when missing (every local address). An error when
// it is there but no address (another type, a name), which must keep the
// port shut rather than open it on every address.
std::pair<std::string, errs::Error> ListenAddress(
    const settings::Config& config);

// The TLS files of port, or none for a plain port; an error when the entry
// is there but malformed (a TLS port must never fall back to plain).
std::pair<std::optional<platform::TlsFiles>, errs::Error> TlsFilesOf(
    const settings::Config& config, int64_t port,
    const std::filesystem::path& dataDir);
// The same from the settings' keys as loaded.
std::pair<std::optional<platform::TlsFiles>, errs::Error> TlsFilesOf(
    const ezjson::Map& settings, int64_t port,
    const std::filesystem::path& dataDir);

// The keys of "mllpTls" that name none of served (the ports the gateway
// listens on): an entry for a port without its directory serves nothing.
std::vector<std::string> UnservedTlsEntries(const settings::Config& config,
                                            const std::set<int>& served);

// Admits or refuses each new client by its address against
// "allowedSenders". A refused address is logged at most once a minute; a
// list that does not parse refuses everyone (a typo must not open the
// port) and is logged the same way. The minute is env's wall clock. A
// list removed or widened since the last usable one is logged and told to
// onError once.
class SenderGate {
 public:
  explicit SenderGate(platform::Env* env = platform::Env::Default(),
                      std::function<void(const std::string&)> onError = {})
      : env_(env), onError_(std::move(onError)) {}
  bool Admit(const settings::Config& config, std::string_view peer,
             int64_t port);
  // Compares the list of config with the last usable one (reports a
  // widening); Admit does it too.
  void Review(const settings::Config& config, int64_t port);
  // Whether a line about key is due now, and if so notes it; for other
  // refusals of the port that are logged the same way.
  bool logDue(const std::string& key);

 private:
  platform::Env* const env_;
  std::function<void(const std::string&)> onError_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>>
      lastLogged_;
  // The last usable list (none: everyone), once one was seen.
  bool reviewed_ = false;
  std::optional<SenderList> lastGood_;
};

// The TLS state of one port: the context new connections begin under,
// made anew when the port's entry or one of its files changes, and the
// warning of a certificate near its end. A port that has had an mllpTls
// entry stays TLS until the process ends: an entry removed or broken at a
// reload (an older file restored) keeps the last good context, and is
// logged and told to onError once.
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
      const settings::Config& config);

 private:
  // ForNext for a valid entry; needs mu_.
  std::pair<std::shared_ptr<platform::TlsContext>, errs::Error> load(
      const platform::TlsFiles& files);
  // The context in force when the entry is gone or broken (why); needs mu_.
  std::pair<std::shared_ptr<platform::TlsContext>, errs::Error> keep(
      const std::string& why);
  // Logs text with tag and tells onError, once until the next change.
  void notice(std::string_view tag, const std::string& text);
  // From 30 days before the certificate ends, one error a day.
  void warnExpiry(const platform::TlsContext& ctx);

  const int64_t port_;
  const std::filesystem::path dataDir_;
  std::function<void(const std::string&)> onError_;
  platform::Env* const env_;
  std::mutex mu_;
  std::shared_ptr<platform::TlsContext> ctx_;
  bool everTls_ = false;     // an entry was seen since the start
  std::string lastFailure_;  // the last replacement that failed, logged once
  std::string lastNotice_;   // the entry's last trouble, logged once
  std::optional<std::chrono::system_clock::time_point> lastExpiryWarning_;
};

}  // namespace intake
