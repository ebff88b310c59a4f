// Who may see the data directory: it holds the account's password and
// every message not yet uploaded. Before a command or the gateway touches
// it, a process started by root takes on the directory's owner, so that
// nothing it makes is left for the service to trip over; then the
// directory and its password files are closed to other users, whatever
// the umask the process was started with.
//
// The directory may be shared with the service's group (mode 0750 and
// closed to others, as the package makes it): then files are made
// readable by that group (0640) so
// that a monitoring account in it can run "status"; otherwise they are the
// owner's alone (0600). A directory or password file open wider than that
// is tightened when this process owns it; otherwise the program refuses to
// start, since it cannot mend what it does not own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/env.h"
#include "support/errs/errs.h"

namespace kv_hl7socket {

// The files of dir that hold a password: the settings and the remembered
// passwords.
inline constexpr const char* kPasswordFiles[] = {"conninfo.json",
                                                 "conninfo.passwords.json"};

// When this process is root and dir belongs to another account, becomes
// that account; an error (naming runuser) when that fails. Nothing for a
// missing dir or one that root owns.
errs::Error ActAsOwner(platform::Env* env, const std::filesystem::path& dir);

// Closes dir and its password files to other users as described above and
// sets what new files get. log receives one line for each thing tightened.
// An error for what is open and cannot be tightened.
errs::Error KeepPrivate(platform::Env* env, const std::filesystem::path& dir,
                        const std::function<void(const std::string&)>& log);

// Whether this process may add files to the directory info describes (by
// its mode bits; root always may).
bool WritableByProcess(platform::Env* env, const platform::FileInfo& info);

}  // namespace kv_hl7socket
