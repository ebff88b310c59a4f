// Listen address, allowed senders and the TLS of a port.
#include "intake/port_security.h"

#include <algorithm>

#include "intake/networks.h"
#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "support/ezjson/codec.h"
#include "support/tags/tags.h"

namespace intake {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

// Applied per key: a key logged less than a minute ago is not logged again. Once the table is
// full, an entry older than this may also be forgotten.
constexpr auto kRefusalLogEvery = minutes(1);
// That is 720 hours. Expiry warnings begin once this much time or less is left before NotAfter.
constexpr auto kExpiryWarnBefore = hours(24 * 30);
// After one expiry warning, at least this much time passes before the next.
constexpr auto kExpiryWarnEvery = hours(24);
// Addresses remembered for the refusal log before old ones are forgotten.
constexpr size_t kRefusalsKept = 4096;

// The strings of the array at key; an error when an element is no string.
std::pair<std::vector<std::string>, errs::Error> Strings(const ezjson::Map& m,
                                                         std::string_view key) {
  // A missing or null key gives an empty list and no error, so a null array counts as absent. On a
  // bad element, the strings read so far come back together with the error, so callers must check
  // the error first.
  std::vector<std::string> out;
  auto it = m->find(key);
  if (it == m->end() || it->second.Is<ezjson::Null>()) return {out, {}};
  const ezjson::Array* arr = it->second.If<ezjson::Array>();
  if (!arr) return {out, errs::Error(std::string(key) + " must be a list")};
  for (const ezjson::Value& v : **arr) {
    const std::string* s = v.If<std::string>();
    if (!s) {
      return {out, errs::Error(std::string(key) + " must hold only strings")};
    }
    out.push_back(*s);
  }
  return {out, {}};
}

// An empty name stays empty, so an unset field stays unset. An absolute path is kept as it is, and
// a relative one is joined to dataDir: "tls/cert.pem" with dataDir /data becomes
// /data/tls/cert.pem.
std::string FileIn(const fs::path& dataDir, const std::string& name) {
  if (name.empty()) return name;
  fs::path p = platform::PathFromUtf8(name);
  return platform::Utf8OfPath(p.is_absolute() ? p : dataDir / p);
}

// Where the certificate comes from, for the log: its file, or its
// thumbprint in the machine's store.
std::string CertificateName(const platform::TlsFiles& f) {
  // The first non-empty source wins: PEM file, then PFX file, then subject. The thumbprint comes
  // last and may be empty.
  if (!f.certFile.empty()) return f.certFile;
  if (!f.pfxFile.empty()) return f.pfxFile;
  if (!f.certSubject.empty()) return "subject " + f.certSubject;
  return f.certThumbprint;
}

// A value as JSON text, for a log line.
std::string ValueText(const ezjson::Value& v) {
  // Wraps v in a one-key map so Byteify can write it, then cuts off the {"v": head and the closing
  // brace. For example, 42 becomes {"v":42} and then "42". An error or any other shape gives "?".
  ezjson::Map m;
  (*m)["v"] = v;
  auto [text, err] = ezjson::Byteify(m, false);
  const std::string_view head = "{\"v\":";
  if (err || !text.starts_with(head) || !text.ends_with("}")) return "?";
  return text.substr(head.size(), text.size() - head.size() - 1);
}

// "allowedSenders": none when missing (everyone may send).
std::pair<std::optional<SenderList>, errs::Error> SendersOf(
    const settings::Config& config) {
  // A missing or null key gives no list and no error, which means everyone may send. An empty
  // array still parses to a list, the empty one. Any parse error is passed up, and Admit turns it
  // into refusing everyone.
  auto it = config.map->find("allowedSenders");
  if (it == config.map->end() || it->second.Is<ezjson::Null>()) return {};
  auto [entries, err] = Strings(config.map, "allowedSenders");
  if (err) return {std::nullopt, err};
  auto [list, parseErr] = SenderList::Parse(entries);
  if (parseErr) return {std::nullopt, parseErr};
  return {list, {}};
}

// How now lets more clients through than before, or empty when it does
// not: a client certificate no longer asked for, or accepted subjects
// removed or added to.
std::string ClientChecksLoosened(const platform::TlsFiles& before,
                                 const platform::TlsFiles& now) {
  // Dropping clientCaFile counts as loosening whatever the subjects are. When before had no
  // subject limit, no subject change can loosen anything. Otherwise, removing every subject, or
  // adding any subject not in before, loosens: ["CN=lab"] to ["CN=lab","CN=x"] gives
  // "clientSubjects now accepts CN=x". Only the first new subject is named.
  if (!before.clientCaFile.empty() && now.clientCaFile.empty()) {
    return "client certificates are no longer asked for";
  }
  if (before.clientSubjects.empty()) return "";
  const auto& was = before.clientSubjects;
  if (now.clientSubjects.empty()) return "clientSubjects removed";
  for (const std::string& s : now.clientSubjects) {
    if (std::find(was.begin(), was.end(), s) == was.end()) {
      return "clientSubjects now accepts " + s;
    }
  }
  return "";
}

}  // namespace

std::pair<std::string, errs::Error> ListenAddress(
    const settings::Config& config) {
  // A missing or null key gives an empty string and no error, meaning every local address.
  auto it = config.map->find("listenAddress");
  if (it == config.map->end() || it->second.Is<ezjson::Null>()) return {};
  const std::string* s = it->second.If<std::string>();
  // A zone ("fe80::1%eth0") is the system's to check.
  if (!s || !ParseIpAddress(s->substr(0, s->find('%')))) {
    return {"", errs::Error("listenAddress must be one IPv4 or IPv6 address "
                            "as a string, not " +
                            ValueText(it->second))};
  }
  return {*s, {}};
}

std::pair<std::optional<platform::TlsFiles>, errs::Error> TlsFilesOf(
    const settings::Config& config, int64_t port, const fs::path& dataDir) {
  // Reads the same keys from the Config's map.
  return TlsFilesOf(config.map, port, dataDir);
}

std::pair<std::optional<platform::TlsFiles>, errs::Error> TlsFilesOf(
    const ezjson::Map& settings, int64_t port, const fs::path& dataDir) {
  // A missing or null "mllpTls" means a plain port with no error. The entry is looked up by the
  // port's decimal text, so port 5932 uses key "5932".
  auto all = settings->find("mllpTls");
  if (all == settings->end() || all->second.Is<ezjson::Null>()) return {};
  const std::string key = std::to_string(port);
  // Every error is prefixed with the port key, e.g. "mllpTls 5932: keyFile must be a string".
  auto bad = [&](std::string why) {
    return std::pair{std::optional<platform::TlsFiles>{},
                     errs::Error("mllpTls " + key + ": " + why)};
  };
  const ezjson::Map* ports = all->second.If<ezjson::Map>();
  if (!ports) return bad("mllpTls must be an object of ports");
  auto entry = (*ports)->find(key);
  // A ports object with no entry for this port also means a plain port.
  if (entry == (*ports)->end()) return {};
  const ezjson::Map* m = entry->second.If<ezjson::Map>();
  if (!m) return bad("must be an object");
  platform::TlsFiles files;
  struct Key {
    const char* name;
    std::string* field;
    bool isFile;
  };
  // Each listed key is copied when present, and file keys are resolved against dataDir. Keys not
  // in this list are ignored. Any non-string value fails the whole entry.
  for (const Key& k : {Key{"certFile", &files.certFile, true},
                       {"keyFile", &files.keyFile, true},
                       {"certThumbprint", &files.certThumbprint, false},
                       {"certSubject", &files.certSubject, false},
                       {"pfxFile", &files.pfxFile, true},
                       {"pfxPassword", &files.pfxPassword, false},
                       {"clientCaFile", &files.clientCaFile, true}}) {
    auto it = (*m)->find(k.name);
    if (it == (*m)->end()) continue;
    const std::string* s = it->second.If<std::string>();
    if (!s) return bad(std::string(k.name) + " must be a string");
    *k.field = k.isFile ? FileIn(dataDir, *s) : *s;
  }
  // Either both certFile and keyFile are needed, or one of thumbprint, subject or PFX. certFile
  // alone with no keyFile fails here.
  if ((files.certFile.empty() || files.keyFile.empty()) &&
      files.certThumbprint.empty() && files.certSubject.empty() &&
      files.pfxFile.empty()) {
    return bad(
        "certFile and keyFile (or on Windows certThumbprint, certSubject or "
        "pfxFile) are needed");
  }
  // A clientSubjects error is re-prefixed with the port key. Subjects given without a clientCaFile
  // are refused.
  auto [subjects, err] = Strings(*m, "clientSubjects");
  if (err) return bad(err.text());
  if (!subjects.empty() && files.clientCaFile.empty()) {
    return bad("clientSubjects need a clientCaFile");
  }
  files.clientSubjects = std::move(subjects);
  return {files, {}};
}

// A missing key, or a value that is not an object, gives an empty result.
std::vector<std::string> UnservedTlsEntries(const settings::Config& config,
                                            const std::set<int>& served) {
  std::vector<std::string> out;
  auto all = config.map->find("mllpTls");
  if (all == config.map->end()) return out;
  const ezjson::Map* ports = all->second.If<ezjson::Map>();
  if (!ports) return out;  // refused by each port as it opens
  for (const auto& [key, entry] : **ports) {
    bool found = false;
    // Keys are compared as text with each served port's decimal form, so "05932" never matches
    // port 5932 and is returned.
    for (int port : served) found = found || key == std::to_string(port);
    if (!found) out.push_back(key);
  }
  return out;
}

// Runs under mu_. A recent key returns false without updating its time, so the minute counts from
// the last line actually logged. When the table holds 4096 or more keys, only entries older than a
// minute are erased before the new time is stored.
bool SenderGate::logDue(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto now = env_->Now();
  auto it = lastLogged_.find(key);
  if (it != lastLogged_.end() && now - it->second < kRefusalLogEvery) {
    return false;
  }
  if (lastLogged_.size() >= kRefusalsKept) {
    std::erase_if(lastLogged_, [&](const auto& e) {
      return now - e.second >= kRefusalLogEvery;
    });
  }
  lastLogged_[key] = now;
  return true;
}

bool SenderGate::Admit(const settings::Config& config, std::string_view peer,
                       int64_t port) {
  // Review runs first, so a widening is reported even for a client that is then admitted.
  Review(config, port);
  auto [list, err] = SendersOf(config);
  if (err) {
    // Parse failures share the throttle table with peer addresses, under the fixed key
    // "allowedSenders".
    if (logDue("allowedSenders")) {
      logwriter::Log(tags::kSendersUnusable,
                     "allowedSenders not usable, refusing every sender:", err);
    }
    return false;
  }
  // No list admits everyone. Each refused address is throttled on its own.
  if (!list || list->Allows(peer)) return true;
  if (logDue(std::string(peer))) {
    logwriter::Log(tags::kSenderRefused, "Sender", std::string(peer),
                   "not in allowedSenders, closed; port:", port,
                   list->empty() ? "(the list is empty: nobody may send)" : "");
  }
  return false;
}

void SenderGate::Review(const settings::Config& config, int64_t port) {
  auto [list, err] = SendersOf(config);
  // Returns before touching state, so lastGood_ keeps the last usable list and the next usable one
  // is compared with it.
  if (err) return;  // refuses everyone: nothing widened
  std::string text;
  {
    std::lock_guard lock(mu_);
    // The first usable list is only recorded, because reviewed_ is still false. When the last good
    // list was none (everyone), nothing can widen. Otherwise, removing the list or a list that
    // AllowsMoreThan the old one widens it.
    const bool wider =
        reviewed_ && lastGood_ && (!list || list->AllowsMoreThan(*lastGood_));
    reviewed_ = true;
    // Stored even when not wider, so each reload reports its widening only once.
    lastGood_ = list;
    if (!wider) return;
    auto it = config.map->find("allowedSenders");
    text = "allowedSenders widened at a reload, port " + std::to_string(port) +
           " now takes senders it refused: " +
           (list ? ValueText(it->second)
                 : std::string("removed, everyone may send"));
  }
  // Logging and onError run after mu_ is released.
  logwriter::Log(tags::kSendersWidened, text);
  if (onError_) onError_(text);
}

PortTls::PortTls(int64_t port, fs::path dataDir,
                 std::function<void(const std::string&)> onError,
                 platform::Env* env)
    : port_(port),
      dataDir_(std::move(dataDir)),
      onError_(std::move(onError)),
      env_(env) {}

std::pair<std::shared_ptr<platform::TlsContext>, errs::Error> PortTls::ForNext(
    const settings::Config& config) {
  // The settings are parsed before mu_ is taken.
  auto [files, err] = TlsFilesOf(config, port_, dataDir_);
  std::lock_guard lock(mu_);
  if (err) {
    // A port that never had TLS returns the error, which keeps it shut, or null, which makes it
    // plain. A port that had TLS goes to keep instead.
    if (!everTls_) return {nullptr, err};
    return keep("mllpTls entry of port " + std::to_string(port_) +
                " not usable (" + err.text() + ")");
  }
  if (!files) {
    if (!everTls_) return {};
    return keep("mllpTls entry of port " + std::to_string(port_) + " removed");
  }
  // Once set, everTls_ is never cleared. lastNotice_ is cleared so that a later loss of the entry
  // is reported again.
  everTls_ = true;
  lastNotice_.clear();
  return load(*files);
}

std::pair<std::shared_ptr<platform::TlsContext>, errs::Error> PortTls::keep(
    const std::string& why) {
  // The existing context keeps serving and is still checked for expiry. Without a context (an
  // entry seen but never loaded), the error keeps the port shut.
  if (ctx_) {
    notice(tags::kTlsEntryLost,
           why + ": the port keeps TLS with its last certificate " +
               CertificateName(ctx_->files()) + " until a restart");
    warnExpiry(*ctx_);
    return {ctx_, {}};
  }
  notice(tags::kTlsEntryLost,
         why + ": the port stays shut until a restart or a usable entry");
  return {nullptr, errs::Error(why)};
}

// Identical text is silent, while a different reason, such as "removed" after "not usable", logs
// again. It is reached from keep with mu_ held, so onError runs under the lock.
void PortTls::notice(std::string_view tag, const std::string& text) {
  if (text == lastNotice_) return;
  lastNotice_ = text;
  logwriter::Log(tag, text);
  if (onError_) onError_(text);
}

std::pair<std::shared_ptr<platform::TlsContext>, errs::Error> PortTls::load(
    const platform::TlsFiles& files) {
  // Loads again when there is no context, when the entry's files differ, or when the current
  // context reports Stale().
  if (!ctx_ || ctx_->files() != files || ctx_->Stale()) {
    auto [fresh, loadErr] = platform::TlsContext::Load(files);
    if (loadErr) {
      // Reported once per distinct failure: a bad file replaced by the
      // operator is logged at the next client, not at every one.
      if (loadErr.text() != lastFailure_) {
        lastFailure_ = loadErr.text();
        logwriter::Log(tags::kTlsPortError, "TLS port", port_,
                       "certificate not loaded:", loadErr,
                       ctx_ ? "(the previous one stays in use)" : "");
        if (onError_) {
          onError_("TLS port " + std::to_string(port_) +
                   " certificate not loaded: " + loadErr.text());
        }
      }
      // A port that served TLS never goes without it: its last context
      // stays, whichever entry or file failed.
      if (!ctx_) return {nullptr, loadErr};
    } else {
      // Only a replacement is logged and checked for looser client checks; a first load is not.
      if (ctx_) {
        logwriter::Log(tags::kTlsCertificateReloaded, "TLS port", port_,
                       "certificate loaded anew for new connections");
        if (std::string how = ClientChecksLoosened(ctx_->files(), files);
            !how.empty()) {
          const std::string text = "mllpTls of port " + std::to_string(port_) +
                                   " widened at a reload: " + how;
          logwriter::Log(tags::kSendersWidened, text);
          if (onError_) onError_(text);
        }
      }
      ctx_ = fresh;
      // Clearing it means the same failure, if it comes back after a success, is logged again.
      lastFailure_.clear();
    }
  }
  // ctx_ is non-null here, either freshly loaded or kept.
  warnExpiry(*ctx_);
  return {ctx_, {}};
}

void PortTls::warnExpiry(const platform::TlsContext& ctx) {
  const auto now = env_->Now();
  // left is negative for a certificate that has already expired.
  const auto left = ctx.NotAfter() - now;
  if (left > kExpiryWarnBefore) return;
  // The first warning is immediate. After that, at most one is given per kExpiryWarnEvery by env's
  // clock, across any change of certificate.
  if (lastExpiryWarning_ && now - *lastExpiryWarning_ < kExpiryWarnEvery) {
    return;
  }
  lastExpiryWarning_ = now;
  // Integer division truncates, so 36 hours left reads as 1 day and 20 hours as 0 days.
  const auto days = std::chrono::duration_cast<hours>(left).count() / 24;
  const std::string text = "TLS port " + std::to_string(port_) +
                           " certificate " + CertificateName(ctx.files()) +
                           " expires in " + std::to_string(days) + " days";
  logwriter::Log(tags::kTlsCertificateExpiring, text);
  if (onError_) onError_(text);
}

}  // namespace intake
