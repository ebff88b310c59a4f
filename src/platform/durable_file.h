// Files that survive a crash once the caller has been told they are written:
// data goes to a temporary name, is flushed to disk, renamed to its final
// name, and the directory entry is flushed. A listing therefore never shows
// a partly written file under the final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "cloud/errs/errs.h"

namespace platform {

// A file whose data has been written and whose flush to disk has started.
// Several files started before any is synced flush together.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}
  StagedFile& operator=(StagedFile&& o) noexcept;
  ~StagedFile();

  // Creates path or replaces its content, writes data and starts the flush.
  // The file gets mode 0644 less the umask, or exactly mode when given.
  static std::pair<StagedFile, errs::Error> Write(
      const std::filesystem::path& path, std::string_view data,
      std::optional<unsigned> mode = std::nullopt);
  // Waits until the data is on disk, then closes the file.
  errs::Error Sync();

 private:
  explicit StagedFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// Renames from to to, replacing to; both in the same directory.
errs::Error RenameFile(const std::filesystem::path& from,
                       const std::filesystem::path& to);
// Flushes the entries of dir (files created or renamed in it) to disk.
errs::Error SyncDir(const std::filesystem::path& dir);

// The whole sequence for one file: tmp is written and flushed, renamed to
// path, and their directory is flushed. mode as for StagedFile::Write.
errs::Error WriteFileDurably(const std::filesystem::path& tmp,
                             const std::filesystem::path& path,
                             std::string_view data,
                             std::optional<unsigned> mode = std::nullopt);

}  // namespace platform
