// Handles are closed by their destructors, so every way out closes them.
#include "kv_hl7socket/install.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include "kv_hl7socket/data_option.h"
#include "platform/utf8_path.h"

namespace kv_hl7socket {
namespace fs = std::filesystem;

namespace {

// (true, no error) for a file that is not a directory; otherwise false with
// why not.
std::pair<bool, errs::Error> isProgramFile(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec) {
    return {false, errs::Error("stat " + platform::Utf8OfPath(p) + ": " +
                               ec.message())};
  }
  if (fs::is_directory(st)) {
    return {false, errs::Error(platform::Utf8OfPath(p) + " is directory")};
  }
  return {true, {}};
}

// Registers the event-log source, writing an earlier one over.
errs::Error installSource(platform::ServiceHost& host,
                          const std::string& name) {
  // The error keeps its kind, so kAccessDenied still gets the administrator hint in reportFailure.
  errs::Error err = host.InstallEventSource(
      name, kEventMessageFile, true,
      platform::kEventError | platform::kEventWarning | platform::kEventInfo);
  if (err) {
    return errs::Error(err.kind(),
                       "SetupEventLogSource() failed: " + err.text());
  }
  return {};
}

}  // namespace

std::pair<std::string, errs::Error> exePath(const std::string& argv0) {
  std::error_code ec;
  fs::path p = fs::absolute(platform::PathFromUtf8(argv0), ec);
  if (ec) return {"", errs::Error(ec.message())};
  p = p.lexically_normal();
  auto [ok, remembered] = isProgramFile(p);
  if (ok) return {platform::Utf8OfPath(p), {}};
  if (platform::Utf8OfPath(p.filename()).find('.') == std::string::npos) {
    fs::path exe = p;
    exe += ".exe";
    auto [exe_ok, exe_err] = isProgramFile(exe);
    if (exe_ok) return {platform::Utf8OfPath(exe), {}};
    std::error_code dir_ec;
    if (fs::is_directory(exe, dir_ec)) return {"", exe_err};
  }
  return {"", remembered};
}

// No words means the service's own account. Only "--account X" or "--account=X" is accepted,
// compared without regard to case: for name "kv_hl7socket", "nt service\KV_HL7SOCKET" gives kOwn.
// An error still comes with kOwn, so callers must check it.
std::pair<platform::Account, errs::Error> installAccount(
    const std::vector<std::string>& words, const std::string& name) {
  if (words.empty()) return {platform::Account::kOwn, {}};
  std::string value;
  if (words.size() == 2 && words[0] == "--account") {
    value = words[1];
  } else if (words.size() == 1 && words[0].starts_with("--account=")) {
    value = words[0].substr(std::string("--account=").size());
  } else {
    return {platform::Account::kOwn,
            errs::Error("install takes only --account ACCOUNT")};
  }
  auto lower = [](std::string t) {
    for (char& c : t) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return t;
  };
  if (lower(value) == lower(kSystemAccount)) {
    return {platform::Account::kSystem, {}};
  }
  if (lower(value) == lower("NT SERVICE\\" + name)) {
    return {platform::Account::kOwn, {}};
  }
  return {platform::Account::kOwn,
          errs::Error("--account must be " + std::string(kSystemAccount) +
                      " or NT SERVICE\\" + name + ", not " + value)};
}

errs::Error installService(platform::ServiceHost& host,
                           const std::string& argv0, const std::string& name,
                           const std::string& desc, const std::string& data_dir,
                           platform::Account account) {
  auto [exepath, err] = exePath(argv0);
  if (err) return err;
  auto [m, conn_err] = host.Connect();
  if (conn_err) return conn_err;
  // The handle is only a probe and is released at once. Any open error, access denied included,
  // leads to creating the service below.
  auto [existing, open_err] = m->OpenService(name, platform::kAccessQuery);
  existing.reset();
  platform::ServiceConfig config;
  config.display_name = desc;
  config.description = kDescription;
  using std::chrono::milliseconds;
  // Restarts follow 5 s, 5 s, then 30 s after each failure, and the failure count resets after 24
  // hours.
  config.restart_after = {milliseconds(5000), milliseconds(5000),
                          milliseconds(30000)};
  config.reset_failures_after = std::chrono::hours(24);
  config.account = account;
  // The stop may take the upload in flight plus the joins: more than the
  // few seconds a shutdown gives a service otherwise.
  config.preshutdown_timeout = std::chrono::seconds(20);
  if (!data_dir.empty()) {
    // The service is started with "--data DIR", so its process makes the same TakeDataOption
    // choice the operator made.
    config.arguments = {kDataOption, data_dir};
    config.data_dir = data_dir;
  }
  const fs::path dir =
      !data_dir.empty()
          ? platform::PathFromUtf8(data_dir)
          : platform::PathFromUtf8(exepath).parent_path() / "mllp";
  // The service needs conninfo.json in the same directory the program would choose: the --data
  // one, or "mllp" beside the executable.
  config.needs_file = platform::Utf8OfPath(dir / "conninfo.json");
  if (!open_err) {
    // Installing again (a repair, a newer version in the same place)
    // brings the registration up to date and keeps the service's data.
    auto [s, update_err] = m->UpdateService(name, exepath, config);
    if (update_err) return update_err;
    return installSource(host, name);
  }
  auto [s, create_err] = m->CreateService(name, exepath, config);
  if (create_err) return create_err;
  if (errs::Error err = installSource(host, name)) {
    // A newly created service whose event source failed is deleted, so nothing half-registered
    // remains; the update path above does no such rollback.
    s->Delete();
    return err;
  }
  return {};
}

errs::Error removeService(platform::ServiceHost& host, const std::string& name,
                          WaitOptions wait) {
  auto [m, conn_err] = host.Connect();
  if (conn_err) return conn_err;
  auto [s, open_err] =
      m->OpenService(name, platform::kAccessQuery | platform::kAccessControl |
                               platform::kAccessDelete);
  // Access denied is passed on untouched, so it keeps its kind; any other open error counts as
  // "not installed".
  if (open_err.kind() == errs::Kind::kAccessDenied) return open_err;
  if (open_err) {
    // A source left behind by an earlier install goes all the same.
    host.RemoveEventSource(name);
    return errs::Error("service " + name + " is not installed");
  }
  auto [status, query_err] = s->Query();
  if (query_err) return errs::Error("service " + name + " cannot be queried");
  // A service takes a moment to stop (the manager reports stop pending
  // until its process has ended), so its stop is waited for.
  const bool stopping = status.state == platform::State::kRunning ||
                        status.state == platform::State::kStopPending;
  // Only a running service is sent stop; a stop-pending one is just waited on. A paused one is
  // neither, so the loop is skipped and removal fails as "must be stopped".
  if (status.state == platform::State::kRunning) s->Control(platform::kStop);
  auto [again, query2_err] = s->Query();
  // With timeout 30 s and poll 500 ms, the loop makes about 60 queries before giving up.
  const auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  while (!query2_err && stopping && again.state != platform::State::kStopped &&
         std::chrono::steady_clock::now() <= deadline) {
    std::this_thread::sleep_for(wait.poll);
    std::tie(again, query2_err) = s->Query();
  }
  if (query2_err) {
    return errs::Error("service " + name + " cannot be queried 2");
  }
  if (again.state != platform::State::kStopped) {
    return errs::Error("service " + name +
                       " must be stopped before it can be removed");
  }
  // The service is deleted before its event source, so a failed source removal leaves the service
  // already gone.
  if (auto err = s->Delete()) return err;
  if (auto err = host.RemoveEventSource(name)) {
    return errs::Error(err.kind(),
                       "RemoveEventLogSource() failed: " + err.text());
  }
  return {};
}

}  // namespace kv_hl7socket
