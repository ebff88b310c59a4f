// Every figure is read fresh from disk at each call; nothing here writes.
#include "ops/status.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "gateway/data_lock.h"
#include "intake/port_security.h"
#include "platform/tls.h"
#include "platform/utf8_path.h"
#include "runtime/version/version.h"
#include "spool/spool_layout.h"
#include "spool/spool_scan.h"

namespace ops {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Indexed by a Level value. RunStatus returns that same value as its exit code.
constexpr const char* kLevelNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
// Judge treats a port still "opening" this long after its state was written as stuck.
constexpr int64_t kOpeningSeconds = 30;

int64_t SecondsBetween(system_clock::time_point from,
                       system_clock::time_point to) {
  // Clamped at 0, so a time later than now reads as age 0 rather than a negative age.
  return std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Counts the messages of queueDir (a port's files/, resend/ or rejected/)
// into count and, when bytes is set, their sizes and the oldest time.
errs::Error countQueue(platform::Env* env, const fs::path& queueDir,
                       int64_t* count, int64_t* bytes,
                       std::optional<system_clock::time_point>* oldest) {
  auto [batches, err] = spool::BatchDirsIn(env, queueDir);
  if (err) return err;
  for (const auto& batch : batches) {
    auto [files, listErr] = spool::MsgFiles(env, batch);
    if (listErr) return listErr;
    *count += static_cast<int64_t>(files.size());
    // The rejected queue passes null bytes and oldest, so only its count is taken.
    if (!bytes) continue;
    for (const auto& file : files) {
      // The uploader may have just deleted it: that is no error.
      auto [info, statErr] = env->Stat(file);
      if (statErr || !info.exists) continue;
      auto [f, openErr] = env->OpenSequentialFile(file);
      // A file that cannot be opened adds no bytes, but it still counts toward the oldest time.
      if (!openErr) *bytes += static_cast<int64_t>(f->Size().first);
      // oldest is shared by the callers across queues, so it ends as the earliest time of all of
      // them.
      if (!*oldest || info.modified < **oldest) *oldest = info.modified;
    }
  }
  return {};
}

// Made by another account than the gateway's (root, by hand), a port's
// directory takes no message: every one is refused. What to run, or empty.
std::string foreignPortDir(platform::Env* env, const fs::path& dir,
                           const platform::FileInfo& dataInfo) {
  auto [info, err] = env->Stat(dir);
  // A missing directory, a missing data directory, or a failed Stat never reports a refusal.
  if (err || !info.exists || !dataInfo.exists) return "";
  // There is no refusal when the owners match or when the directory is writable by others (mode
  // bit 0002).
  if (info.ownerId == dataInfo.ownerId || (info.mode & 0002) != 0) return "";
  const std::string name = platform::Utf8OfPath(dir);
  return "directory " + name + " belongs to user " +
         std::to_string(info.ownerId) + ", not to the gateway's (" +
         std::to_string(dataInfo.ownerId) +
         "): it cannot spool there and refuses every message; give it to "
         "the gateway (chown, or make it with install -d -o <user> -g "
         "<group> -m 0750 " +
         name + ")";
}

void addLevel(Verdict* v, Level l, std::string why) {
  // Critical beats unknown, which beats warning.
  auto rank = [](Level x) {
    // Ranks fix the order used when levels are combined, whatever their numeric values.
    return x == kCritical ? 3 : x == kUnknown ? 2 : x == kWarning ? 1 : 0;
  };
  if (rank(l) > rank(v->level)) v->level = l;
  // Every reason is kept, even one that does not raise the level.
  v->reasons.push_back(std::string(kLevelNames[l]) + ": " + why);
}

std::string ageText(int64_t s) {
  // Units truncate: 90 gives "90 s", 600 gives "10 min", 7199 gives "119 min", 10800 gives "3 h",
  // and 259200 gives "3 days".
  if (s < 120) return std::to_string(s) + " s";
  if (s < 7200) return std::to_string(s / 60) + " min";
  if (s < 172800) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " days";
}

// The states the running gateway wrote, by port; empty when there are none.
std::map<int, std::pair<std::string, std::string>> readPortStates(
    platform::Env* env, const fs::path& dataDir) {
  std::map<int, std::pair<std::string, std::string>> out;
  auto [text, err] = env->ReadFile(dataDir / kPortStateFile, 1 << 20);
  // Reads at most 1 MiB (1 << 20). An unreadable or undecodable file gives an empty map, so every
  // port's state stays empty.
  if (err) return out;
  auto [m, decodeErr] = ezjson::Decode(text);
  if (decodeErr) return out;
  auto [list, listErr] = ezjson::GetInterface(m, {"ports"});
  const auto* items = list.If<ezjson::Array>();
  if (listErr || !items) return out;
  for (const auto& item : **items) {
    const auto* pm = item.If<ezjson::Map>();
    if (!pm) continue;
    auto [port, portErr] = ezjson::GetInt(*pm, {"port"});
    // Entries without an integer port are skipped, a missing state or reason reads as "", and a
    // later entry for the same port overwrites an earlier one.
    if (portErr) continue;
    out[static_cast<int>(port)] = {ezjson::GetString(*pm, {"state"}).first,
                                   ezjson::GetString(*pm, {"reason"}).first};
  }
  return out;
}

}  // namespace

errs::Error WritePortStates(platform::Env* env, const fs::path& dataDir,
                            const std::vector<intake::PortState>& states) {
  ezjson::Map m;
  ezjson::Array list;
  for (const auto& st : states) {
    ezjson::Map pm;
    (*pm)["port"] = int64_t{st.port};
    (*pm)["state"] = st.state;
    (*pm)["reason"] = st.reason;
    list->push_back(pm);
  }
  (*m)["ports"] = list;
  // The new text goes to a hidden temporary file and is then renamed over the real one, so readers
  // see either the old file or the new one whole.
  const fs::path tmp = dataDir / ("." + std::string(kPortStateFile) + ".tmp");
  auto [file, err] =
      env->StageFile(tmp, ezjson::PrettyText(m).first, std::nullopt);
  if (err) return err;
  file.reset();  // closed, not flushed: it is rewritten at every change
  if (auto rerr = env->RenameFile(tmp, dataDir / kPortStateFile)) {
    // If the rename fails, the temporary file is removed and the rename's error returned.
    env->Remove(tmp);
    return rerr;
  }
  return {};
}

Thresholds ThresholdsOf(const ezjson::Map& settings,
                        std::vector<std::string>* problems) {
  Thresholds t;
  // An absent key keeps its default. A present value that is not an integer of at least 1 also
  // keeps the default and adds a problem naming it, so "0" yields a problem and no change.
  for (auto [key, field] :
       {std::pair{kOldestWarnKey, &t.oldestWarnSeconds},
        std::pair{kOldestCriticalKey, &t.oldestCriticalSeconds},
        std::pair{kFailedWarnKey, &t.failedPassesWarn},
        std::pair{kFailedCriticalKey, &t.failedPassesCritical}}) {
    if (!settings->contains(key)) continue;
    auto [v, err] = ezjson::GetInt(settings, {key});
    if (err || v < 1) {
      problems->push_back(std::string(key) +
                          " in conninfo.json must be a whole number above 0; "
                          "using " +
                          std::to_string(*field));
      continue;
    }
    *field = v;
  }
  return t;
}

GatewayStatus Collect(platform::Env* env, const fs::path& dataDir,
                      system_clock::time_point now) {
  GatewayStatus s;
  // A holder present means a gateway holds the data directory. HumanText shows a holder of 0 or
  // less as "starting".
  auto [holder, holderErr] = gateway::DataDirHolder(env, dataDir);
  if (holderErr) s.problems.push_back(holderErr.text());
  s.gatewayPid = holder;
  // Only the existence of the file is tested, so a failed Stat reads as not paused.
  s.paused = env->Stat(dataDir / spool::kPausedFile).first.exists;

  auto [entries, portsErr] = spool::ListPortDirs(env, dataDir);
  if (portsErr) s.problems.push_back(portsErr.text());
  const platform::FileInfo dataInfo = env->Stat(dataDir).first;
  for (const auto& entry : entries) {
    if (!entry.port) continue;
    // Two directories of one port: only the first is served, both uploaded.
    auto same =
        std::find_if(s.ports.begin(), s.ports.end(),
                     [&](const auto& p) { return p.port == *entry.port; });
    if (same == s.ports.end()) {
      s.ports.push_back(PortStatus{*entry.port});
      same = s.ports.end() - 1;
    }
    PortStatus& p = *same;
    const fs::path dir = platform::EntryPath(dataDir, entry.name);
    // refusing is set by the first directory of the port that turns out to be foreign, and later
    // directories do not overwrite it.
    if (p.refusing.empty()) p.refusing = foreignPortDir(env, dir, dataInfo);
    std::optional<system_clock::time_point> oldest;
    // oldest spans files/ and resend/ of this directory, so the age reflects both queues.
    for (std::string_view queue : {spool::kFilesDir, spool::kResendDir}) {
      if (auto err = countQueue(env, dir / queue, &p.waiting, &p.waitingBytes,
                                &oldest)) {
        s.problems.push_back(err.text());
      }
    }
    if (oldest) {
      int64_t age = SecondsBetween(*oldest, now);
      // For two directories of one port, waiting counts add up and the greater age wins.
      p.oldestAgeSeconds = std::max(p.oldestAgeSeconds.value_or(0), age);
    }
    if (auto err =
            countQueue(env, dir / "rejected", &p.rejected, nullptr, nullptr)) {
      s.problems.push_back(err.text());
    }
  }

  // States are read only while a gateway runs, so a file left by a stopped gateway is not shown.
  if (s.gatewayPid) {
    const auto states = readPortStates(env, dataDir);
    auto [info, infoErr] = env->Stat(dataDir / kPortStateFile);
    for (PortStatus& p : s.ports) {
      auto it = states.find(p.port);
      if (it == states.end()) continue;
      p.state = it->second.first;
      p.stateReason = it->second.second;
      if (!infoErr && info.exists) {
        // Every port gets the same age: that of the state file, which is written whole.
        p.stateAgeSeconds = SecondsBetween(info.modified, now);
      }
    }
  }

  auto [state, stateErr] = upload::ReadPassState(env, dataDir);
  if (stateErr) s.problems.push_back(stateErr.text());
  s.lastPass = state;
  if (state && state->passwordChanged) {
    s.passwordAgeSeconds = SecondsBetween(*state->passwordChanged, now);
  }
  return s;
}

void CollectTls(GatewayStatus* s, const ezjson::Map& settings,
                const fs::path& dataDir, system_clock::time_point now) {
  // Ports with no TLS files configured are skipped without a problem.
  for (PortStatus& p : s->ports) {
    const std::string port = "port " + std::to_string(p.port);
    auto [files, err] = intake::TlsFilesOf(settings, p.port, dataDir);
    if (err) {
      s->problems.push_back(err.text());
      continue;
    }
    if (!files) continue;
    auto [notAfter, readErr] = platform::CertificateNotAfter(*files);
    if (readErr) {
      s->problems.push_back(port + " TLS certificate: " + readErr.text());
      continue;
    }
    p.tlsCertExpiry = notAfter;
    // This goes negative once the certificate has expired, and Judge reads 0 or less as expired.
    p.tlsCertSecondsLeft =
        std::chrono::duration_cast<std::chrono::seconds>(notAfter - now)
            .count();
    // The gateway-wide expiry is the earliest of all ports.
    if (!s->tlsCertExpiry || notAfter < *s->tlsCertExpiry) {
      s->tlsCertExpiry = notAfter;
    }
  }
}

Verdict Judge(const GatewayStatus& s, const Thresholds& t) {
  Verdict v;
  if (!s.gatewayPid) addLevel(&v, kCritical, "no gateway runs");
  for (const auto& p : s.ports) {
    const std::string port = "port " + std::to_string(p.port);
    if (!p.refusing.empty()) addLevel(&v, kCritical, port + ": " + p.refusing);
    // A port is opened within moments of the start; one still opening
    // after kOpeningSeconds waits for a port another process holds.
    const bool stuck =
        p.state == "opening" && p.stateAgeSeconds >= kOpeningSeconds;
    // A port paused on purpose ("kv_hl7socket pause") is shown, not alarmed.
    if ((!p.state.empty() && p.state != "listening" && p.state != "opening" &&
         p.state != "paused") ||
        stuck) {
      // Any other non-empty state is critical. An empty state, meaning no gateway or no entry for
      // the port, raises nothing here.
      addLevel(&v, kCritical, port + ": " + p.state + ": " + p.stateReason);
    }
    if (p.oldestAgeSeconds) {
      const int64_t age = *p.oldestAgeSeconds;
      // Critical is tested first, so an age past both thresholds adds one reason. With warn 600
      // and critical 3600, an age of 1200 gives a warning reading "20 min".
      if (age >= t.oldestCriticalSeconds) {
        addLevel(&v, kCritical,
                 port + ": oldest waiting message " + ageText(age));
      } else if (age >= t.oldestWarnSeconds) {
        addLevel(&v, kWarning,
                 port + ": oldest waiting message " + ageText(age));
      }
    }
    // 30 days is 2592000 s. With 20 days left, this gives a warning reading "expires in 20 days".
    if (p.tlsCertSecondsLeft && *p.tlsCertSecondsLeft <= 0) {
      addLevel(&v, kCritical, port + ": TLS certificate has expired");
    } else if (p.tlsCertSecondsLeft && *p.tlsCertSecondsLeft < 30 * 86400) {
      addLevel(&v, kWarning,
               port + ": TLS certificate expires in " +
                   ageText(*p.tlsCertSecondsLeft));
    }
    if (p.rejected > 0) {
      addLevel(&v, kWarning,
               port + ": " + std::to_string(p.rejected) +
                   " rejected messages (kv_hl7socket resend sends them again)");
    }
  }
  if (s.lastPass) {
    const int64_t failed = s.lastPass->failedInARow;
    const std::string why =
        std::to_string(failed) + " upload passes failed in a row";
    if (failed >= t.failedPassesCritical) {
      addLevel(&v, kCritical, why);
    } else if (failed >= t.failedPassesWarn) {
      addLevel(&v, kWarning, why);
    }
  }
  // Problems rank as unknown. They lift OK or a warning to unknown but never lower a critical.
  for (const auto& problem : s.problems) addLevel(&v, kUnknown, problem);
  return v;
}

std::string HumanText(const GatewayStatus& s, const Verdict& v,
                      const fs::path& dataDir) {
  std::ostringstream o;
  o << "kv_hl7socket " << kLevelNames[v.level] << "\n";
  o << "data directory: " << platform::Utf8OfPath(dataDir) << "\n";
  o << "version: " << runtime::Version() << "\n";
  if (s.gatewayPid) {
    o << "gateway: running (process "
      << (*s.gatewayPid > 0 ? std::to_string(*s.gatewayPid) : "starting")
      << ")\n";
  } else {
    o << "gateway: not running\n";
  }
  if (s.paused) {
    o << "paused: no new connection until \"kv_hl7socket continue\"\n";
  }
  for (const auto& p : s.ports) {
    o << "port " << p.port << ": " << p.waiting << " waiting ("
      << p.waitingBytes << " bytes)";
    if (p.oldestAgeSeconds) o << ", oldest " << ageText(*p.oldestAgeSeconds);
    o << ", " << p.rejected << " rejected";
    if (p.tlsCertExpiry) {
      o << ", TLS certificate until " << upload::Rfc3339(*p.tlsCertExpiry);
    }
    if (!p.state.empty()) o << ", " << p.state;
    o << "\n";
  }
  if (s.lastPass) {
    const auto& lp = *s.lastPass;
    o << "last upload pass: " << upload::Rfc3339(lp.time) << " " << lp.result
      << ", " << lp.uploaded << " uploaded";
    if (lp.failedInARow > 0) o << ", " << lp.failedInARow << " failed in a row";
    o << "\n";
    if (!lp.signInError.empty()) {
      o << "last sign-in error: "
        << (lp.signInErrorTime ? upload::Rfc3339(*lp.signInErrorTime) + " "
                               : "")
        << lp.signInError << "\n";
    }
  } else {
    o << "last upload pass: none yet\n";
  }
  o << "password age: "
    << (s.passwordAgeSeconds ? ageText(*s.passwordAgeSeconds)
                             : std::string("unknown (not changed yet)"))
    << "\n";
  if (s.tlsCertExpiry) {
    o << "TLS certificate expires: " << upload::Rfc3339(*s.tlsCertExpiry)
      << "\n";
  }
  for (const auto& why : v.reasons) o << why << "\n";
  return o.str();
}

std::string JsonText(const GatewayStatus& s, const Verdict& v,
                     const fs::path& dataDir) {
  ezjson::Map m;
  (*m)["status"] = kLevelNames[v.level];
  (*m)["dataDir"] = platform::Utf8OfPath(dataDir);
  (*m)["version"] = std::string(runtime::Version());
  (*m)["running"] = s.gatewayPid.has_value();
  // pid is written only when it is positive. A holder of 0 or less still shows running as true.
  if (s.gatewayPid && *s.gatewayPid > 0) (*m)["pid"] = *s.gatewayPid;
  (*m)["paused"] = s.paused;
  ezjson::MapList ports;
  for (const auto& p : s.ports) {
    ezjson::Map pm;
    (*pm)["port"] = int64_t{p.port};
    (*pm)["state"] = p.state.empty() ? ezjson::Value(ezjson::Null{})
                                     : ezjson::Value(p.state);
    (*pm)["stateReason"] = p.stateReason.empty() ? ezjson::Value(ezjson::Null{})
                                                 : ezjson::Value(p.stateReason);
    (*pm)["waiting"] = p.waiting;
    (*pm)["waitingBytes"] = p.waitingBytes;
    (*pm)["oldestAgeSeconds"] = p.oldestAgeSeconds
                                    ? ezjson::Value(*p.oldestAgeSeconds)
                                    : ezjson::Value(ezjson::Null{});
    (*pm)["rejected"] = p.rejected;
    (*pm)["refusing"] = p.refusing.empty() ? ezjson::Value(ezjson::Null{})
                                           : ezjson::Value(p.refusing);
    (*pm)["tlsCertExpiry"] =
        p.tlsCertExpiry ? ezjson::Value(upload::Rfc3339(*p.tlsCertExpiry))
                        : ezjson::Value(ezjson::Null{});
    ports.push_back(pm);
  }
  (*m)["ports"] = ports;
  ezjson::Map last;
  if (s.lastPass) {
    (*last)["time"] = upload::Rfc3339(s.lastPass->time);
    (*last)["result"] = s.lastPass->result;
    (*last)["uploaded"] = s.lastPass->uploaded;
    (*last)["failedInARow"] = s.lastPass->failedInARow;
    (*m)["lastPass"] = last;
    ezjson::Map signIn;
    // lastSignInError is null both when there has been no pass and when the last pass had no
    // sign-in error.
    if (!s.lastPass->signInError.empty()) {
      (*signIn)["error"] = s.lastPass->signInError;
      if (s.lastPass->signInErrorTime) {
        (*signIn)["time"] = upload::Rfc3339(*s.lastPass->signInErrorTime);
      }
      (*m)["lastSignInError"] = signIn;
    } else {
      (*m)["lastSignInError"] = ezjson::Null{};
    }
  } else {
    (*m)["lastPass"] = ezjson::Null{};
    (*m)["lastSignInError"] = ezjson::Null{};
  }
  (*m)["passwordAgeSeconds"] = s.passwordAgeSeconds
                                   ? ezjson::Value(*s.passwordAgeSeconds)
                                   : ezjson::Value(ezjson::Null{});
  (*m)["tlsCertExpiry"] = s.tlsCertExpiry
                              ? ezjson::Value(upload::Rfc3339(*s.tlsCertExpiry))
                              : ezjson::Value(ezjson::Null{});
  ezjson::Array reasons;
  for (const auto& why : v.reasons) reasons->push_back(why);
  (*m)["reasons"] = reasons;
  return ezjson::PrettyText(m).first;
}

std::pair<ezjson::Map, errs::Error> ReadStatusSettings(
    platform::Env* env, const fs::path& dataDir) {
  const fs::path file = dataDir / "conninfo.json";
  auto [info, statErr] = env->Stat(file);
  // A missing conninfo.json gives empty settings and no error, so every threshold keeps its
  // default.
  if (!statErr && !info.exists) return {ezjson::Map(), {}};
  auto [text, err] = env->ReadFile(file, 1 << 20);
  // Access denied also gives empty settings with no error, so status still runs from an account
  // that cannot read the file.
  if (err.kind() == errs::Kind::kAccessDenied) return {ezjson::Map(), {}};
  if (statErr || err) {
    // Any other failure is reported, taking the Stat error before the read error.
    return {ezjson::Map(), errs::Error((statErr ? statErr : err).text())};
  }
  auto [m, decodeErr] = ezjson::Decode(text);
  if (decodeErr) {
    return {ezjson::Map(),
            errs::Error(platform::Utf8OfPath(file) + ": " + decodeErr.text())};
  }
  return {m, {}};
}

int RunStatus(platform::Env* env, const fs::path& dataDir,
              const std::vector<std::string>& words, std::ostream& out,
              std::ostream& err) {
  auto [settings, readErr] = ReadStatusSettings(env, dataDir);
  // A settings problem travels as text, so status still runs on defaults and reports it as
  // unknown.
  return RunStatus(env, dataDir, settings, words, out, err,
                   readErr ? readErr.text() : "");
}

int RunStatus(platform::Env* env, const fs::path& dataDir,
              const ezjson::Map& settings,
              const std::vector<std::string>& words, std::ostream& out,
              std::ostream& err, const std::string& settingsProblem) {
  bool json = false;
  for (const auto& w : words) {
    if (w == "--json") {
      json = true;
    } else {
      err << "status: unknown option " << w << " (status [--json])\n";
      // An unknown option prints usage and exits with the unknown level, before anything is
      // collected.
      return kUnknown;
    }
  }
  GatewayStatus s = Collect(env, dataDir, env->Now());
  if (!settingsProblem.empty()) s.problems.push_back(settingsProblem);
  // The order matters: CollectTls and ThresholdsOf add to s.ports and s.problems, and Judge must
  // see both, so it runs last.
  CollectTls(&s, settings, dataDir, env->Now());
  Thresholds t = ThresholdsOf(settings, &s.problems);
  Verdict v = Judge(s, t);
  out << (json ? JsonText(s, v, dataDir) + "\n" : HumanText(s, v, dataDir));
  out.flush();
  // The process's exit code is the verdict's level.
  return v.level;
}

}  // namespace ops
