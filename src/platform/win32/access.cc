// The lists are written in the system's descriptor language (SDDL) where a
// whole list is made, and changed through the access-list calls where an
// entry is added, so that what an administrator added stays.
#include "platform/win32/access.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <cstring>

#include "platform/win32/text.h"

namespace platform::win32 {
namespace {

errs::Error SysErr(std::string_view op, const std::filesystem::path& p,
                   DWORD e) {
  return errs::Error(
      e == ERROR_ACCESS_DENIED ? errs::Kind::kAccessDenied : errs::Kind::kOther,
      std::string(op) + " " + PathText(p) + ": " + ErrorText(e));
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

// The string form of the user this process runs as.
std::pair<std::string, errs::Error> ProcessUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {"", errs::Error("process token: " + ErrorText(::GetLastError()))};
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  BOOL ok = ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  DWORD e = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return {"", errs::Error("process user: " + ErrorText(e))};
  return {SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid), {}};
}

// The DACL of path (and its owner, when asked) and the descriptor that
// holds them, which the caller frees; ERROR_SUCCESS or the system's code.
DWORD GetDacl(const std::filesystem::path& p, PACL* dacl,
              SecurityDescriptor* sd, PSID* owner = nullptr) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (owner) what |= OWNER_SECURITY_INFORMATION;
  DWORD rc = ::GetNamedSecurityInfoW(SysPath(p).c_str(), SE_FILE_OBJECT, what,
                                     owner, nullptr, dacl, nullptr, &raw);
  if (rc == ERROR_SUCCESS) sd->reset(raw);
  return rc;
}

bool IsProtected(PSECURITY_DESCRIPTOR sd) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  return ::GetSecurityDescriptorControl(sd, &control, &revision) &&
         (control & SE_DACL_PROTECTED) != 0;
}

}  // namespace

std::string WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(type, nullptr, sid, &size)) return "";
  return SidText(sid);
}

// Whether this process runs with the administrators' group in force (an
// elevated administrator; a filtered token holds it for denying only).
bool RunsAsAdministrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid,
                              &size) &&
         ::CheckTokenMembership(nullptr, sid, &member) && member;
}

std::pair<SecurityDescriptor, errs::Error> PrivateDirDescriptor() {
  // P: protected; OICI: inherited by files and directories; FA: full
  // control; SY: local system; BA: the administrators.
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  auto [user, err] = ProcessUser();
  if (err) return {nullptr, err};
  // The account of its own only for a process the administrators' entry
  // does not cover (the service's account, a debug run by an ordinary
  // user): an administrator's own entry would outlive their membership.
  if (user != WellKnownSid(WinLocalSystemSid) && !RunsAsAdministrator()) {
    sddl += L"(A;OICI;FA;;;" + Widen(user) + L")";
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return {nullptr,
            errs::Error("private access list: " + ErrorText(::GetLastError()))};
  }
  return {SecurityDescriptor(sd), errs::Error()};
}

errs::Error MakeDirPrivate(const std::filesystem::path& dir, bool force) {
  PACL current = nullptr;
  SecurityDescriptor current_sd;
  if (DWORD rc = GetDacl(dir, &current, &current_sd)) {
    return SysErr("read the access list of", dir, rc);
  }
  if (!force && IsProtected(current_sd.get())) return {};
  auto [sd, err] = PrivateDirDescriptor();
  if (err) return err;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
  // Entries the files within inherited from the old list go with it.
  std::wstring name = SysPath(dir);
  DWORD rc = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
      nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return SysErr("restrict access to", dir, rc);
  return {};
}

std::pair<SecurityDescriptor, errs::Error> DescriptorLike(
    const std::filesystem::path& like) {
  PACL dacl = nullptr;
  SecurityDescriptor like_sd;
  DWORD rc = GetDacl(like, &dacl, &like_sd);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
    return {nullptr, errs::Error()};
  }
  if (rc != ERROR_SUCCESS) {
    return {nullptr, SysErr("read the access list of", like, rc)};
  }
  // An absolute descriptor in one block: the header, then a copy of the
  // list.
  const DWORD acl_size = dacl ? dacl->AclSize : 0;
  void* block = ::LocalAlloc(LPTR, sizeof(SECURITY_DESCRIPTOR) + acl_size);
  if (block == nullptr) {
    return {nullptr, errs::Error("out of memory for an access list")};
  }
  SecurityDescriptor sd(block);
  auto* header = static_cast<PSECURITY_DESCRIPTOR>(block);
  PACL copy = nullptr;
  if (dacl) {
    copy = reinterpret_cast<PACL>(static_cast<BYTE*>(block) +
                                  sizeof(SECURITY_DESCRIPTOR));
    std::memcpy(copy, dacl, acl_size);
  }
  if (!::InitializeSecurityDescriptor(header, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(header, TRUE, copy, FALSE) ||
      !::SetSecurityDescriptorControl(
          header, SE_DACL_PROTECTED,
          IsProtected(like_sd.get()) ? SE_DACL_PROTECTED : 0)) {
    return {nullptr, errs::Error("copy the access list of " + PathText(like) +
                                 ": " + ErrorText(::GetLastError()))};
  }
  return {std::move(sd), errs::Error()};
}

std::pair<AccessList, errs::Error> ReadAccess(const std::filesystem::path& p) {
  PACL dacl = nullptr;
  SecurityDescriptor sd;
  PSID owner = nullptr;
  if (DWORD rc = GetDacl(p, &dacl, &sd, &owner)) {
    return {{}, SysErr("read the access list of", p, rc)};
  }
  AccessList out;
  out.isProtected = IsProtected(sd.get());
  if (owner) out.owner = SidText(owner);
  if (dacl == nullptr) {
    // No list at all: everyone may do everything.
    out.entries.push_back({WellKnownSid(WinWorldSid), true, GENERIC_ALL, 0});
    return {std::move(out), {}};
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    Entry e;
    e.flags = header->AceFlags;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      e.mask = ace->Mask;
      e.sid = SidText(&ace->SidStart);
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* ace = static_cast<ACCESS_DENIED_ACE*>(raw);
      e.allow = false;
      e.mask = ace->Mask;
      e.sid = SidText(&ace->SidStart);
    } else {
      continue;  // object and callback entries: none on files
    }
    out.entries.push_back(std::move(e));
  }
  return {std::move(out), {}};
}

namespace {

// The ordinary users' groups an allow entry of list gives any of rights,
// by name. An entry only for what the directory will hold (inherit only)
// says nothing of the directory itself, unless all counts.
std::vector<std::string> OthersWith(const AccessList& list, uint32_t rights,
                                    bool all) {
  const std::pair<std::string, const char*> groups[] = {
      {WellKnownSid(WinBuiltinUsersSid), "Users"},
      {WellKnownSid(WinAuthenticatedUserSid), "Authenticated Users"},
      {WellKnownSid(WinWorldSid), "Everyone"},
  };
  std::vector<std::string> out;
  for (const auto& [sid, name] : groups) {
    for (const Entry& e : list.entries) {
      if (e.allow && e.sid == sid && (e.mask & rights) != 0 &&
          (all || (e.flags & INHERIT_ONLY_ACE) == 0)) {
        out.push_back(name);
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> OthersWhoMayWrite(const AccessList& list) {
  return OthersWith(list, kWriteRights, false);
}

std::vector<std::string> OthersWithAccess(const AccessList& list) {
  return OthersWith(list, ~uint32_t{0}, true);
}

std::vector<std::string> DataDirExposure(const AccessList& list,
                                         const std::string& processUser) {
  std::vector<std::string> out;
  for (const std::string& group : OthersWithAccess(list)) {
    out.push_back(group + " may access it");
  }
  const std::string trusted[] = {WellKnownSid(WinLocalSystemSid),
                                 WellKnownSid(WinBuiltinAdministratorsSid),
                                 processUser};
  if (std::find(std::begin(trusted), std::end(trusted), list.owner) ==
      std::end(trusted)) {
    out.push_back("its owner is " + AccountName(list.owner) +
                  ", not SYSTEM, Administrators or the service, and an owner "
                  "can always change who may access it");
  }
  return out;
}

std::string AccountName(const std::string& sid) {
  PSID raw = nullptr;
  if (sid.empty() || !::ConvertStringSidToSidW(Widen(sid).c_str(), &raw)) {
    return sid.empty() ? "unknown" : sid;
  }
  wchar_t name[256], domain[256];
  DWORD name_len = 256, domain_len = 256;
  SID_NAME_USE use;
  const bool found = ::LookupAccountSidW(nullptr, raw, name, &name_len, domain,
                                         &domain_len, &use);
  ::LocalFree(raw);
  if (!found) return sid;
  const std::string account =
      domain_len ? Narrow(domain) + "\\" + Narrow(name) : Narrow(name);
  return account + " (" + sid + ")";
}

std::pair<std::vector<std::string>, errs::Error> DataDirExposure(
    const std::filesystem::path& dir) {
  auto [list, err] = ReadAccess(dir);
  if (err) return {{}, err};
  auto [user, userErr] = ProcessUser();
  if (userErr) return {{}, userErr};
  return {DataDirExposure(list, user), {}};
}

std::pair<std::vector<BYTE>, DWORD> AccountSid(const std::string& account) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD sid_size = static_cast<DWORD>(sid.size());
  wchar_t domain[256];
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!::LookupAccountNameW(nullptr, Widen(account).c_str(), sid.data(),
                            &sid_size, domain, &domain_size, &use)) {
    return {{}, ::GetLastError()};
  }
  sid.resize(sid_size);
  return {std::move(sid), ERROR_SUCCESS};
}

errs::Error GrantDirectory(const std::filesystem::path& dir,
                           const std::vector<BYTE>& sid,
                           const std::string& account) {
  // A protected list that lets ordinary users in (a folder one of them made
  // before the install, say) is not the administrators' choice: replaced.
  auto [list, readErr] = ReadAccess(dir);
  if (readErr) return readErr;
  if (auto err = MakeDirPrivate(dir, !OthersWithAccess(list).empty())) {
    return err;
  }
  PACL current = nullptr;
  SecurityDescriptor current_sd;
  if (DWORD rc = GetDacl(dir, &current, &current_sd)) {
    return SysErr("read the access list of", dir, rc);
  }
  EXPLICIT_ACCESSW grant{};
  // Read, write and remove what the directory holds (modify), not change
  // who may.
  grant.grfAccessPermissions =
      FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  grant.Trustee.ptstrName =
      reinterpret_cast<LPWSTR>(const_cast<BYTE*>(sid.data()));
  PACL updated = nullptr;
  if (DWORD rc = ::SetEntriesInAclW(1, &grant, current, &updated)) {
    return SysErr("grant " + account + " access to", dir, rc);
  }
  // The administrators own it: an owner may always rewrite the list, so
  // whoever made the folder first must not stay its owner.
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins,
                            &size)) {
    ::LocalFree(updated);
    return SysErr("own", dir, ::GetLastError());
  }
  std::wstring name = SysPath(dir);
  DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION |
                                         DACL_SECURITY_INFORMATION |
                                         PROTECTED_DACL_SECURITY_INFORMATION,
                                     admins, nullptr, updated, nullptr);
  ::LocalFree(updated);
  if (rc != ERROR_SUCCESS) {
    return SysErr("grant " + account + " access to", dir, rc);
  }
  return {};
}

}  // namespace platform::win32
