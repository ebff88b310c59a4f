// The parts of the Env that every platform shares.
#include "platform/env.h"

#include "platform/in_use.h"
#include "platform/utf8_path.h"

namespace platform {

namespace {

class SyncDirEachTime : public SyncableDir {
 public:
  SyncDirEachTime(Env* env, std::filesystem::path dir)
      : env_(env), dir_(std::move(dir)) {}
  errs::Error Sync() override { return env_->SyncDir(dir_); }

 private:
  Env* env_;
  std::filesystem::path dir_;
};

}  // namespace

std::pair<std::unique_ptr<SyncableDir>, errs::Error> Env::OpenDirForSync(
    const std::filesystem::path& dir) {
  return {std::unique_ptr<SyncableDir>(new SyncDirEachTime(this, dir)),
          errs::Error()};
}

std::pair<std::unique_ptr<StagedFile>, errs::Error> Env::StageReplacement(
    const std::filesystem::path& path, std::string_view data,
    const std::filesystem::path& like, unsigned newMode) {
  unsigned mode = newMode;
  auto [info, err] = Stat(like);
  // What an administrator narrowed stays narrow; nothing is opened wider
  // than newMode, whatever a hand-made file had.
  if (!err && info.exists && !info.isDir) mode = info.mode & newMode;
  return StageFile(path, data, mode);
}

std::pair<std::vector<std::string>, errs::Error> Env::WritableByOthers(
    const std::filesystem::path& dir) {
  auto [info, err] = Stat(dir);
  if (err) return {{}, err};
  std::vector<std::string> out;
  if (info.exists && (info.mode & 0002) != 0) out.push_back("others");
  return {std::move(out), {}};
}

namespace {

// Flushes the staged tmp, renames it to path and flushes their directory;
// removes tmp on failure. A file another program holds for a moment (an
// editor, a virus scanner) is waited for.
errs::Error Publish(Env* env, std::unique_ptr<StagedFile> file, errs::Error err,
                    const std::filesystem::path& tmp,
                    const std::filesystem::path& path) {
  const InUseBackOff backOff;
  if (!err) {
    if (auto serr = file->Sync()) {
      err = errs::Error(Utf8OfPath(tmp) + ": " + serr.text());
    }
  }
  if (!err) {
    err = RetryWhileInUse(backOff, [&] { return env->RenameFile(tmp, path); });
  }
  if (!err) err = env->SyncDir(path.parent_path());
  if (err) RetryWhileInUse(backOff, [&] { return env->Remove(tmp); });
  return err;
}

}  // namespace

errs::Error WriteFileDurably(Env* env, const std::filesystem::path& tmp,
                             const std::filesystem::path& path,
                             std::string_view data,
                             std::optional<unsigned> mode) {
  auto [file, err] = RetryWhileInUse(
      InUseBackOff(), [&] { return env->StageFile(tmp, data, mode); });
  return Publish(env, std::move(file), err, tmp, path);
}

errs::Error WriteFileReplacing(Env* env, const std::filesystem::path& tmp,
                               const std::filesystem::path& path,
                               std::string_view data, unsigned newMode) {
  auto [file, err] = RetryWhileInUse(InUseBackOff(), [&] {
    return env->StageReplacement(tmp, data, path, newMode);
  });
  return Publish(env, std::move(file), err, tmp, path);
}

std::string FormatLocalTime(Env* env, std::time_t t, const char* format) {
  std::tm tm = env->LocalTime(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace platform
