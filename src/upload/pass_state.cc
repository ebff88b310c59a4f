// Times are kept as text in UTC so that the file reads the same to a person
// and to a script on any machine.
#include "upload/pass_state.h"

#include <cstdio>
#include <ctime>

#include "platform/utf8_path.h"
#include "support/ezjson/ezjson.h"

namespace upload {

using std::chrono::system_clock;

// Whole seconds in UTC; any fraction of a second is dropped by to_time_t.
std::string Rfc3339(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  // Room enough for the 20 characters of a four-digit year.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<system_clock::time_point> ParseRfc3339(const std::string& text) {
  int y, mo, d, h, mi, s;
  char z = 0;
  // Needs all seven fields and a literal Z: a zone offset such as +01:00 or a fraction of a second
  // puts another character into z and is refused. Field ranges are not checked, and text after the
  // Z is ignored.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h,
                  &mi, &s, &z) != 7 ||
      z != 'Z') {
    return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian), without the local zone.
  y -= mo <= 2;
  // Subtracting 399 before dividing makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the offset that makes the count zero at the day of the system clock's epoch.
  const int64_t days = era * 146097 + doe - 719468;
  return system_clock::time_point(
      std::chrono::seconds(days * 86400 + h * 3600 + mi * 60 + s));
}

std::string EncodePassState(const PassState& s) {
  ezjson::Map m;
  (*m)["time"] = Rfc3339(s.time);
  (*m)["result"] = s.result;
  (*m)["uploaded"] = s.uploaded;
  (*m)["failedInARow"] = s.failedInARow;
  (*m)["signInError"] = s.signInError;
  // The optional times are written only when set. On decoding, a value that does not parse leaves
  // the field empty rather than failing.
  if (s.signInErrorTime) (*m)["signInErrorTime"] = Rfc3339(*s.signInErrorTime);
  if (s.passwordChanged) (*m)["passwordChanged"] = Rfc3339(*s.passwordChanged);
  return ezjson::PrettyText(m).first;
}

std::pair<PassState, errs::Error> DecodePassState(const std::string& text) {
  auto [m, err] = ezjson::Decode(text);
  if (err) return {{}, err};
  PassState s;
  auto [time, timeErr] = ezjson::GetString(m, {"time"});
  auto parsed = ParseRfc3339(time);
  // Only the time is required; the other fields take whatever their getters return.
  if (timeErr || !parsed) return {{}, errs::Error("no valid time in state")};
  s.time = *parsed;
  s.result = ezjson::GetString(m, {"result"}).first;
  s.uploaded = ezjson::GetInt(m, {"uploaded"}).first;
  s.failedInARow = ezjson::GetInt(m, {"failedInARow"}).first;
  s.signInError = ezjson::GetString(m, {"signInError"}).first;
  s.signInErrorTime =
      ParseRfc3339(ezjson::GetString(m, {"signInErrorTime"}).first);
  s.passwordChanged =
      ParseRfc3339(ezjson::GetString(m, {"passwordChanged"}).first);
  return {std::move(s), {}};
}

errs::Error WritePassState(platform::Env* env,
                           const std::filesystem::path& dataDir,
                           const PassState& s) {
  const std::filesystem::path path = dataDir / kPassStateFile;
  // The temporary file sits in the same directory, so the rename replaces the state in one step
  // and a reader sees either the old file or the new one.
  const std::filesystem::path tmp =
      dataDir / ("." + std::string(kPassStateFile) + ".tmp");
  // Readable as the umask allows: status run by the service's group reads it.
  auto [file, err] = env->StageFile(tmp, EncodePassState(s), std::nullopt);
  if (err) return err;
  file.reset();  // closed, not flushed
  if (auto rerr = env->RenameFile(tmp, path)) {
    // On a failed rename the old state file stays and the temporary file is removed.
    env->Remove(tmp);
    return rerr;
  }
  return {};
}

std::pair<std::optional<PassState>, errs::Error> ReadPassState(
    platform::Env* env, const std::filesystem::path& dataDir) {
  const std::filesystem::path path = dataDir / kPassStateFile;
  auto [info, statErr] = env->Stat(path);
  if (statErr) return {std::nullopt, statErr};
  // A missing file means there is no state yet, which is not an error; a Stat error is returned.
  if (!info.exists) return {std::nullopt, {}};
  // Read with a limit of 1 << 20 bytes.
  auto [text, err] = env->ReadFile(path, 1 << 20);
  if (err) return {std::nullopt, err};
  auto [s, derr] = DecodePassState(text);
  if (derr) {
    // The path is prefixed so that the message names the file that failed.
    return {std::nullopt,
            errs::Error(platform::Utf8OfPath(path) + ": " + derr.text())};
  }
  return {std::move(s), {}};
}

}  // namespace upload
