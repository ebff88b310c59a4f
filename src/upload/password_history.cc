// The remembered passwords: {"passwords": [newest, ...], "lastRotation":
// Unix seconds}. Written whole through a temporary file, flushed and
// renamed, so a crash leaves the old list or the new one.
#include "upload/password_history.h"

#include <algorithm>
#include <utility>

#include "platform/env.h"
#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "support/ezjson/ezjson.h"
#include "support/tags/tags.h"

namespace upload {

using std::chrono::system_clock;

PasswordHistory::PasswordHistory(std::filesystem::path file, platform::Env* env)
    : file_(std::move(file)), env_(env) {
  // The read is capped at 1 << 20 bytes (1 MiB). Any read error, not only a missing file, leaves
  // the list empty and LastRotation unset, and the next write then creates the file from these
  // empty members.
  auto [text, readErr] = env_->ReadFile(file_, size_t{1} << 20);
  if (readErr) return;  // none set yet
  auto [m, err] = ezjson::Decode(text);
  if (err) {
    logwriter::Log(tags::kSideFileIgnored, "ignoring",
                   platform::Utf8OfPath(file_), err);
    return;
  }
  if (auto [list, listErr] = ezjson::GetInterface(m, {"passwords"}); !listErr) {
    if (const ezjson::Array* a = list.If<ezjson::Array>()) {
      for (const auto& v : **a) {
        const std::string* pwd = v.If<std::string>();
        // Entries that are not strings or are empty are skipped, and only the first kKept strings
        // are taken. A hand-edited file listing seven passwords therefore keeps its first five,
        // the newest.
        if (pwd && !pwd->empty() && passwords_.size() < kKept) {
          passwords_.push_back(*pwd);
        }
      }
    }
  }
  // A missing or non-integer lastRotation leaves lastRotation_ unset; Account's constructor then
  // dates the last change two calendar days back, so a rotation is due.
  if (auto [secs, secsErr] = ezjson::GetInt(m, {"lastRotation"}); !secsErr) {
    lastRotation_ = system_clock::from_time_t(static_cast<std::time_t>(secs));
  }
}

// Builds the file from its arguments, not from the members. Each caller updates passwords_ or
// lastRotation_ only after this succeeds, so on failure memory still matches the file.
errs::Error PasswordHistory::write(const std::vector<std::string>& passwords,
                                   std::optional<system_clock::time_point> t) {
  ezjson::Map m;
  ezjson::Array list;
  for (const auto& pwd : passwords) list->push_back(pwd);
  (*m)["passwords"] = list;
  if (t) {
    (*m)["lastRotation"] = static_cast<int64_t>(system_clock::to_time_t(*t));
  }
  auto [text, err] = ezjson::PrettyText(m);
  if (err) return err;
  // The temporary file sits in the same directory, hidden by a leading dot and named with the
  // process ID, e.g. .conninfo.passwords.json.4242.tmp. Two processes writing at once therefore
  // never share a temporary file. The final file gets mode 0600, owner only.
  std::filesystem::path tmp = platform::EntryPath(
      file_.parent_path(), "." + platform::Utf8OfPath(file_.filename()) + "." +
                               std::to_string(env_->ProcessId()) + ".tmp");
  return platform::WriteFileReplacing(env_, tmp, file_, text, 0600);
}

// With kKept 5 and passwords_ {b, c, d, e, f}, Remember(c) gives {c, b, d, e, f}, and Remember(g)
// gives {g, b, c, d, e}, dropping f.
errs::Error PasswordHistory::Remember(const std::string& pwd) {
  std::vector<std::string> next = {pwd};
  for (const auto& old : passwords_) {
    if (old != pwd && next.size() < kKept) next.push_back(old);
  }
  if (auto err = write(next, lastRotation_)) return err;
  passwords_ = std::move(next);
  return {};
}

errs::Error PasswordHistory::Forget(const std::string& pwd) {
  std::vector<std::string> next;
  for (const auto& old : passwords_) {
    if (old != pwd) next.push_back(old);
  }
  // Every copy of pwd is dropped. When it was not in the list, the file is left untouched and no
  // error is returned.
  if (next.size() == passwords_.size()) return {};
  if (auto err = write(next, lastRotation_)) return err;
  passwords_ = std::move(next);
  return {};
}

errs::Error PasswordHistory::Rotated(system_clock::time_point t) {
  // The list is written back unchanged; only the rotation time is new.
  if (auto err = write(passwords_, t)) return err;
  lastRotation_ = t;
  return {};
}

}  // namespace upload
