// Listen address, allowed senders and the TLS of a port.
#include "intake/port_security.h"

#include "intake/networks.h"
#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "support/tags/tags.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

constexpr auto kRefusalLogEvery = minutes(1);
constexpr auto kExpiryWarnBefore = hours(24 * 30);
constexpr auto kExpiryWarnEvery = hours(24);
// Addresses remembered for the refusal log before old ones are forgotten.
constexpr size_t kRefusalsKept = 4096;

// The strings of the array at key; an error when an element is no string.
std::pair<std::vector<std::string>, errs::Error> Strings(const ezjson::Map& m,
                                                         std::string_view key) {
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

std::string FileIn(const fs::path& dataDir, const std::string& name) {
  if (name.empty()) return name;
  fs::path p = platform::PathFromUtf8(name);
  return platform::Utf8OfPath(p.is_absolute() ? p : dataDir / p);
}

// Where the certificate comes from, for the log: its file, or its
// thumbprint in the machine's store.
std::string CertificateName(const platform::TlsFiles& f) {
  if (!f.certFile.empty()) return f.certFile;
  if (!f.pfxFile.empty()) return f.pfxFile;
  return f.certThumbprint;
}

}  // namespace

std::string ListenAddress(const Config& config) {
  return ezjson::GetString(config.map, {"listenAddress"}).first;
}

std::pair<std::optional<platform::TlsFiles>, errs::Error> TlsFilesOf(
    const Config& config, int64_t port, const fs::path& dataDir) {
  return TlsFilesOf(config.map, port, dataDir);
}

std::pair<std::optional<platform::TlsFiles>, errs::Error> TlsFilesOf(
    const ezjson::Map& settings, int64_t port, const fs::path& dataDir) {
  auto all = settings->find("mllpTls");
  if (all == settings->end() || all->second.Is<ezjson::Null>()) return {};
  const std::string key = std::to_string(port);
  auto bad = [&](std::string why) {
    return std::pair{std::optional<platform::TlsFiles>{},
                     errs::Error("mllpTls " + key + ": " + why)};
  };
  const ezjson::Map* ports = all->second.If<ezjson::Map>();
  if (!ports) return bad("mllpTls must be an object of ports");
  auto entry = (*ports)->find(key);
  if (entry == (*ports)->end()) return {};
  const ezjson::Map* m = entry->second.If<ezjson::Map>();
  if (!m) return bad("must be an object");
  platform::TlsFiles files;
  struct Key {
    const char* name;
    std::string* field;
    bool isFile;
  };
  for (const Key& k : {Key{"certFile", &files.certFile, true},
                       {"keyFile", &files.keyFile, true},
                       {"certThumbprint", &files.certThumbprint, false},
                       {"pfxFile", &files.pfxFile, true},
                       {"pfxPassword", &files.pfxPassword, false},
                       {"clientCaFile", &files.clientCaFile, true}}) {
    auto it = (*m)->find(k.name);
    if (it == (*m)->end()) continue;
    const std::string* s = it->second.If<std::string>();
    if (!s) return bad(std::string(k.name) + " must be a string");
    *k.field = k.isFile ? FileIn(dataDir, *s) : *s;
  }
  if ((files.certFile.empty() || files.keyFile.empty()) &&
      files.certThumbprint.empty() && files.pfxFile.empty()) {
    return bad(
        "certFile and keyFile (or on Windows certThumbprint or "
        "pfxFile) are needed");
  }
  auto [subjects, err] = Strings(*m, "clientSubjects");
  if (err) return bad(err.text());
  if (!subjects.empty() && files.clientCaFile.empty()) {
    return bad("clientSubjects need a clientCaFile");
  }
  files.clientSubjects = std::move(subjects);
  return {files, {}};
}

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

bool SenderGate::Admit(const Config& config, std::string_view peer,
                       int64_t port) {
  auto [entries, err] = Strings(config.map, "allowedSenders");
  SenderList list;
  if (!err) std::tie(list, err) = SenderList::Parse(entries);
  if (err) {
    if (logDue("allowedSenders")) {
      logwriter::Log(tags::kSendersUnusable,
                     "allowedSenders not usable, refusing every sender:", err);
    }
    return false;
  }
  if (list.Allows(peer)) return true;
  if (logDue(std::string(peer))) {
    logwriter::Log(tags::kSenderRefused, "Sender", std::string(peer),
                   "not in allowedSenders, closed; port:", port);
  }
  return false;
}

PortTls::PortTls(int64_t port, fs::path dataDir,
                 std::function<void(const std::string&)> onError,
                 platform::Env* env)
    : port_(port),
      dataDir_(std::move(dataDir)),
      onError_(std::move(onError)),
      env_(env) {}

std::pair<std::shared_ptr<platform::TlsContext>, errs::Error> PortTls::ForNext(
    const Config& config) {
  auto [files, err] = TlsFilesOf(config, port_, dataDir_);
  std::lock_guard lock(mu_);
  if (err) return {nullptr, err};
  if (!files) {
    ctx_ = nullptr;
    return {};
  }
  if (!ctx_ || ctx_->files() != *files || ctx_->Stale()) {
    auto [fresh, loadErr] = platform::TlsContext::Load(*files);
    if (loadErr) {
      // Reported once per distinct failure: a bad file replaced by the
      // operator is logged at the next client, not at every one.
      if (loadErr.text() != lastFailure_) {
        lastFailure_ = loadErr.text();
        logwriter::Log(tags::kTlsPortError, "TLS port", port_,
                       "certificate not loaded:", loadErr,
                       ctx_ && ctx_->files() == *files
                           ? "(the previous one stays in use)"
                           : "");
        if (onError_) {
          onError_("TLS port " + std::to_string(port_) +
                   " certificate not loaded: " + loadErr.text());
        }
      }
      if (!ctx_ || ctx_->files() != *files) return {nullptr, loadErr};
    } else {
      if (ctx_) {
        logwriter::Log(tags::kTlsCertificateReloaded, "TLS port", port_,
                       "certificate loaded anew for new connections");
      }
      ctx_ = fresh;
      lastFailure_.clear();
    }
  }
  warnExpiry(*ctx_);
  return {ctx_, {}};
}

void PortTls::warnExpiry(const platform::TlsContext& ctx) {
  const auto now = env_->Now();
  const auto left = ctx.NotAfter() - now;
  if (left > kExpiryWarnBefore) return;
  if (lastExpiryWarning_ && now - *lastExpiryWarning_ < kExpiryWarnEvery) {
    return;
  }
  lastExpiryWarning_ = now;
  const auto days = std::chrono::duration_cast<hours>(left).count() / 24;
  const std::string text = "TLS port " + std::to_string(port_) +
                           " certificate " + CertificateName(ctx.files()) +
                           " expires in " + std::to_string(days) + " days";
  logwriter::Log(tags::kTlsCertificateExpiring, text);
  if (onError_) onError_(text);
}

}  // namespace mllp
