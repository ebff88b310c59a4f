// The data directory an operator chooses with "--data DIR" (or
// "--data=DIR") anywhere after the program path. Without the option the
// gateway keeps everything where its package says (PackagedDataDir), or
// else in "mllp" beside the program, which it creates;
// a chosen directory must already exist and be given as an absolute path,
// since a service starts in a working directory of the manager's choosing
// and a directory that is missing is more likely a disk not mounted yet
// than one to create.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "support/errs/errs.h"

namespace kv_hl7socket {

inline constexpr char kDataOption[] = "--data";

struct DataChoice {
  std::vector<std::string> args;  // the arguments without the option
  std::filesystem::path dir;      // empty: none chosen
};

// Takes the option out of args (program path first). An error for the
// option given twice or without a directory, or for a relative directory.
std::pair<DataChoice, errs::Error> TakeDataOption(
    std::vector<std::string> args);

// Where a package keeps a packaged program's data: the file
// lib/kv-hl7socket/data-directory beside the program's own directory
// (/usr/lib/... for /usr/sbin/kv_hl7socket) names it on its first line.
// Empty when there is no such file or it names no absolute directory.
inline constexpr char kPackagedDataDirFile[] =
    "lib/kv-hl7socket/data-directory";
std::filesystem::path PackagedDataDir(platform::Env* env,
                                      const std::filesystem::path& program);

// An error unless dir is an existing directory.
errs::Error CheckDataDir(platform::Env* env, const std::filesystem::path& dir);

}  // namespace kv_hl7socket
