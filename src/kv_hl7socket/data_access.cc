#include "kv_hl7socket/data_access.h"

#include <cstdio>

#include "platform/utf8_path.h"

namespace kv_hl7socket {
namespace fs = std::filesystem;

namespace {

std::string octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

// Brings path down to at most allowed: tightened when this process owns it,
// an error otherwise.
errs::Error narrow(platform::Env* env, const fs::path& path,
                   const platform::FileInfo& info, unsigned allowed,
                   const std::function<void(const std::string&)>& log) {
  const unsigned perms = info.mode & 0777;
  if ((perms & ~allowed) == 0) return {};
  const std::string name = platform::Utf8OfPath(path);
  if (!info.ownedByProcess) {
    return errs::Error(name + " is open to other users (mode " + octal(perms) +
                       ") and belongs to another account: make it " +
                       octal(perms & allowed) + " (chmod " +
                       octal(perms & allowed) + " " + name + ")");
  }
  if (auto err = env->SetMode(path, perms & allowed)) return err;
  log(name + " was open to other users (mode " + octal(perms) + "); now " +
      octal(perms & allowed));
  return {};
}

}  // namespace

bool WritableByProcess(platform::Env* env, const platform::FileInfo& info) {
#ifdef _WIN32
  return true;  // access lists decide there, not the mode shown
#endif
  if (env->IsSuperUser()) return true;
  if (info.ownedByProcess) return (info.mode & 0300) == 0300;
  if (info.groupOfProcess) return (info.mode & 0030) == 0030;
  return (info.mode & 0003) == 0003;
}

errs::Error ActAsOwner(platform::Env* env, const fs::path& dir) {
  if (!env->IsSuperUser()) return {};
  auto [info, err] = env->Stat(dir);
  if (err || !info.exists || info.ownerId == 0) return {};
  if (auto became = env->BecomeOwnerOf(dir)) {
    return errs::Error(platform::Utf8OfPath(dir) +
                       " belongs to another account and this process could "
                       "not act as it (" +
                       became.text() + "): run the command as its owner, " +
                       "runuser -u <owner> -- kv_hl7socket ...");
  }
  return {};
}

errs::Error KeepPrivate(platform::Env* env, const fs::path& dir,
                        const std::function<void(const std::string&)>& log) {
#ifdef _WIN32
  // Access lists, not mode bits, keep it private there (CreatePrivateDir).
  return {};
#endif
  auto [info, err] = env->Stat(dir);
  if (err) return err;
  bool shared = false;
  if (info.exists) {
    // Shared with the group only when it is this process's own group (the
    // service's) and an administrator let it in on purpose: a directory
    // open to everyone was made so by a umask, not by a choice.
    shared = info.groupOfProcess && (info.mode & 0050) == 0050 &&
             (info.mode & 0007) == 0;
    if (auto e = narrow(env, dir, info, shared ? 0750 : 0700, log)) return e;
  }
  env->RestrictNewFiles(shared);
  for (const char* name : kPasswordFiles) {
    const fs::path file = dir / name;
    auto [f, ferr] = env->Stat(file);
    if (ferr) return ferr;
    if (!f.exists || f.isDir) continue;
    // One the service cannot rewrite may be the administrator's to share
    // with the group; others never see it.
    const unsigned allowed = f.ownedByProcess ? 0600 : 0660;
    if (auto e = narrow(env, file, f, allowed, log)) return e;
  }
  return {};
}

}  // namespace kv_hl7socket
