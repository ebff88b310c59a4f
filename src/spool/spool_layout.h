// The names in the spool, in one place:
//   <data dir>/portNNNN/files/batchNNNNNNNNN/msgNNNNNNNNN
// A port directory's name says the TCP port in decimal ("port" in any case,
// leading zeros allowed); the gateway listens on exactly the ports whose
// directories it uploads. Batch and message names carry decimal numbers of
// at least nine digits, zero-padded; a message is written under a temporary
// name first, which no reader counts as a message. The spool writer and the
// uploader read names with the same functions: a name the writer would not
// have made (another case, another padding, anything after the digits) is
// no batch and no message for either, so both agree on which batch is the
// newest and no copy or stray file stops a port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace spool {

inline constexpr std::string_view kFilesDir = "files";
// Batches the operator sends again; the uploader reads them before files/.
inline constexpr std::string_view kResendDir = "resend";
// Temporary files a crash left, kept for the operator under their batch's
// name: they may hold a message that was acknowledged.
inline constexpr std::string_view kLeftoverDir = "leftover";
inline constexpr int64_t kBatchSize = 1000;  // messages per batch directory
// The port directory made when the data directory has none.
inline constexpr int kDefaultPort = 5932;
// In the data directory while the gateway is paused ("kv_hl7socket pause"):
// it takes no new connection and closes each one after its message.
inline constexpr std::string_view kPausedFile = "paused";

// The port a directory name stands for: "port" (any case) followed by
// decimal digits whose value is 1 to 65535. None for any other name.
std::optional<int> PortOfDirName(std::string_view name);
// True when name begins with "port" in any case: a port directory, valid or
// not (an invalid one is reported, never served).
bool LooksLikePortDir(std::string_view name);
std::string PortDirName(int port);

// The number of a batch directory: exactly BatchDirName(n) for some n >= 0.
std::optional<int64_t> BatchNumber(std::string_view name);
std::string BatchDirName(int64_t n);

// The number of a message file: exactly MsgFileName(n) for some n >= 0.
std::optional<int64_t> MsgNumber(std::string_view name);
std::string MsgFileName(int64_t n);

// A message waiting to be renamed into place. Leftovers of a crash carry no
// acknowledged message where renames are known durable, and are removed;
// elsewhere they are kept in the port's kLeftoverDir.
bool IsTmpName(std::string_view name);
std::string TmpFileName(int64_t n);

// Logs that path, a name in the spool that is neither a batch, a message
// nor a temporary file, is ignored: once per path and process, not at
// every scan. True when it logged.
bool ReportStray(const std::filesystem::path& path);

inline std::filesystem::path FilesDir(const std::filesystem::path& portDir) {
  return portDir / kFilesDir;
}

}  // namespace spool
