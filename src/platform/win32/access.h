// Access control lists on Windows: the protected list that keeps the data
// directory to the gateway, copying a file's list onto the file that
// replaces it, granting an account a directory, and reading a list back.
//
// The private list: the local system and the administrators have full
// control, and so does the account the process runs as when it is neither
// of them (the service's own account when it runs as the service, an
// ordinary user's debug run); every entry is inherited by the files and
// directories within. An administrator may add to it: a list
// that is already protected is left alone.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/errs/errs.h"

namespace platform::win32 {

// A security descriptor the system allocated; freed with LocalFree.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// The private list for a directory, as a descriptor for CreateDirectoryW or
// SetNamedSecurityInfoW.
std::pair<SecurityDescriptor, errs::Error> PrivateDirDescriptor();

// Gives dir (which exists) the private list unless its list is protected
// already (or force).
errs::Error MakeDirPrivate(const std::filesystem::path& dir,
                           bool force = false);

// The access list of like as a descriptor for creating a file beside it,
// protected when like's is; null (and no error) when like does not exist.
std::pair<SecurityDescriptor, errs::Error> DescriptorLike(
    const std::filesystem::path& like);

// One entry of an access list.
struct Entry {
  std::string sid;     // in its string form, S-1-5-18
  bool allow = true;   // an allow entry, else a deny entry
  uint32_t mask = 0;   // the access rights
  uint32_t flags = 0;  // the entry's inheritance flags
};

struct AccessList {
  bool isProtected = false;  // not inherited from the parent
  std::string owner;         // the owner's SID in its string form
  std::vector<Entry> entries;
};

// The access list of path as the system reports it.
std::pair<AccessList, errs::Error> ReadAccess(const std::filesystem::path& p);

// The rights that let a holder change what a directory holds or who may.
inline constexpr uint32_t kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The names of the ordinary users' groups (Users, Authenticated Users,
// Everyone) an allow entry of list gives a write right.
std::vector<std::string> OthersWhoMayWrite(const AccessList& list);

// The SID of account (a name such as "NT SERVICE\kv_hl7socket"); empty with
// the system's error code when the name maps to none.
std::pair<std::vector<BYTE>, DWORD> AccountSid(const std::string& account);

// The names of the ordinary users' groups an allow entry of list gives any
// right.
std::vector<std::string> OthersWithAccess(const AccessList& list);

// What in list lets anyone but the system, the administrators and
// processUser (a SID's string form: the service's account) into the data
// directory, one phrase each: an ordinary users' group with any right, an
// owner who is none of them. Empty when nothing does.
std::vector<std::string> DataDirExposure(const AccessList& list,
                                         const std::string& processUser);
// The same for dir as the system reports it, for the account this process
// runs as.
std::pair<std::vector<std::string>, errs::Error> DataDirExposure(
    const std::filesystem::path& dir);

// An account's name with its SID ("BUILTIN\Users (S-1-5-32-545)"), or the
// SID alone when it names no account.
std::string AccountName(const std::string& sid);

// Makes dir private (MakeDirPrivate; also when its protected list lets an
// ordinary users' group in), gives it the administrators as its owner,
// and adds to its list an entry,
// inherited by all it holds, that gives sid (account's) the rights to read,
// write and remove files but not to change the list.
errs::Error GrantDirectory(const std::filesystem::path& dir,
                           const std::vector<BYTE>& sid,
                           const std::string& account);

// The string form of a well-known SID, such as WinLocalSystemSid.
std::string WellKnownSid(WELL_KNOWN_SID_TYPE type);

}  // namespace platform::win32
