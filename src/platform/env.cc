// The parts of the Env that every platform shares.
#include "platform/env.h"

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

errs::Error WriteFileDurably(Env* env, const std::filesystem::path& tmp,
                             const std::filesystem::path& path,
                             std::string_view data,
                             std::optional<unsigned> mode) {
  auto [file, err] = env->StageFile(tmp, data, mode);
  if (!err) {
    if (auto serr = file->Sync()) {
      err = errs::Error(tmp.string() + ": " + serr.text());
    }
  }
  if (!err) err = env->RenameFile(tmp, path);
  if (!err) err = env->SyncDir(path.parent_path());
  if (err) env->Remove(tmp);
  return err;
}

std::string FormatLocalTime(Env* env, std::time_t t, const char* format) {
  std::tm tm = env->LocalTime(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace platform
