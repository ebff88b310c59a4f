// What the uploader's last pass did, kept in a small file of the data
// directory (kPassStateFile) for "status" and monitoring: when the pass
// ended, its result, how many messages it uploaded, how many passes in a
// row have failed, the last sign-in error and the time of the last
// password change. The uploader replaces the file after every pass by a
// rename, so a reader sees the old state or the new one, never half; it is
// not flushed, since losing it costs only the figures of the last pass.
// Nothing secret is in it: sign-in errors are the texts the log shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/env.h"
#include "support/errs/errs.h"

namespace upload {

inline constexpr char kPassStateFile[] = "uploader.state.json";

// Results of a pass.
inline constexpr char kPassIdle[] = "idle";          // nothing waited
inline constexpr char kPassUploaded[] = "uploaded";  // every port drained
inline constexpr char kPassFailed[] = "failed";      // sign-in, spool or port

struct PassState {
  std::chrono::system_clock::time_point time;  // when the pass ended
  std::string result;                          // one of the above
  int64_t uploaded = 0;
  // Failed passes since the last one that uploaded; idle passes leave it.
  int64_t failedInARow = 0;
  std::string signInError;  // of the last failed sign-in; "" after a good one
  std::optional<std::chrono::system_clock::time_point> signInErrorTime;
  std::optional<std::chrono::system_clock::time_point> passwordChanged;
};

// t as RFC 3339 in UTC to the second ("2026-12-17T06:50:00Z"), and back.
std::string Rfc3339(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(
    const std::string& text);

// The JSON text of s, and s from it.
std::string EncodePassState(const PassState& s);
std::pair<PassState, errs::Error> DecodePassState(const std::string& text);

// Replaces dataDir's state file with s (a temporary file renamed over it).
errs::Error WritePassState(platform::Env* env,
                           const std::filesystem::path& dataDir,
                           const PassState& s);
// The state in dataDir; none (and no error) when there is no file yet.
std::pair<std::optional<PassState>, errs::Error> ReadPassState(
    platform::Env* env, const std::filesystem::path& dataDir);

}  // namespace upload
