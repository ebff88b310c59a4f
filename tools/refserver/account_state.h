// Account changes made through the server (a new password, a secret handed
// out by enrolment) kept in a file of the store directory, so a restarted
// server still accepts the gateway it told to use them.
#pragma once

#include <string>
#include <vector>

#include "refserver/refserver.h"
#include "support/errs/errs.h"

namespace refserver {

// The state file inside storeDir.
std::string AccountStatePath(const std::string& storeDir);

// Overrides the password and TOTP secret of each account named in the file
// (a loaded secret ends a pending enrolment). A missing file changes
// nothing; users the file names but accounts lacks are ignored.
errs::Error LoadAccountState(const std::string& path,
                             std::vector<Account>& accounts);

// Replaces the file, atomically and readable by the owner only, with the
// passwords and secrets of current that differ from configured (the same
// accounts as the settings gave them).
errs::Error SaveAccountState(const std::string& path,
                             const std::vector<Account>& configured,
                             const std::vector<Account>& current);

}  // namespace refserver
