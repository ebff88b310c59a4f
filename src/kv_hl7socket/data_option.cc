// Parsing stays apart from the check on disk, so that the command line can
// be tested without files.
#include "kv_hl7socket/data_option.h"

#include "platform/utf8_path.h"

namespace kv_hl7socket {

// args is taken by value and comes back without the option. Index 0, the program path, is always
// kept, even when it reads "--data".
std::pair<DataChoice, errs::Error> TakeDataOption(
    std::vector<std::string> args) {
  DataChoice out;
  bool seen = false;
  const std::string prefix = std::string(kDataOption) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (i > 0 && a == kDataOption) {
      // A trailing "--data", or one followed by an empty word, is an error. The word after it is
      // consumed as the value even when it begins with "--".
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return {{}, errs::Error("--data needs a directory")};
      }
      value = args[++i];
    } else if (i > 0 && a.starts_with(prefix)) {
      value = a.substr(prefix.size());
      if (value.empty()) return {{}, errs::Error("--data needs a directory")};
    } else {
      out.args.push_back(a);
      continue;
    }
    // The value is parsed before this check. So in "prog --data /a --data", the second option
    // reports a missing directory, not a duplicate.
    if (seen) return {{}, errs::Error("--data given more than once")};
    seen = true;
    std::filesystem::path dir = platform::PathFromUtf8(value);
    // A relative value such as "data" is rejected, because the service's working directory is not
    // fixed.
    if (!dir.is_absolute()) {
      return {{},
              errs::Error("--data needs an absolute directory, not " + value)};
    }
    // "/srv/kv/../mllp" is stored as "/srv/mllp".
    out.dir = dir.lexically_normal();
  }
  return {std::move(out), {}};
}

std::filesystem::path PackagedDataDir(platform::Env* env,
                                      const std::filesystem::path& program) {
  // For "/usr/sbin/kv_hl7socket" this is "/usr/lib/kv-hl7socket/data-directory".
  const std::filesystem::path file =
      (program.parent_path().parent_path() / kPackagedDataDirFile)
          .lexically_normal();
  auto [text, err] = env->ReadFile(file, 4096);
  // Any read failure means no packaged directory, and the caller falls back.
  if (err) return {};
  // find yields npos for a file without a newline, so the whole text is kept.
  std::string line = text.substr(0, text.find('\n'));
  // Strips trailing CR and spaces so CRLF files work. Leading spaces stay, and they make " /x"
  // relative, so it yields empty.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  std::filesystem::path dir = platform::PathFromUtf8(line);
  if (!dir.is_absolute()) return {};
  return dir.lexically_normal();
}

errs::Error CheckDataDir(platform::Env* env, const std::filesystem::path& dir) {
  auto [info, err] = env->Stat(dir);
  if (err) return errs::Error("data directory " + err.text());
  // A missing directory is refused, not created, unlike the default "mllp".
  if (!info.exists) {
    return errs::Error("data directory " + platform::Utf8OfPath(dir) +
                       " does not exist");
  }
  if (!info.isDir) {
    return errs::Error("data directory " + platform::Utf8OfPath(dir) +
                       " is not a directory");
  }
  return {};
}

}  // namespace kv_hl7socket
