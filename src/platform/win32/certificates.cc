// Certificates for the Windows TLS ports: see certificates.h. A PFX file's
// key is persisted (Schannel serves no ephemeral key) and deleted with the
// certificate; a certificate of the machine's store is checked for this
// account's use of its key at load, so that the error names the account.
#include "platform/win32/certificates.h"

// windows.h (through the header) first.
#include <ncrypt.h>
#define SECURITY_WIN32
#include <security.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/win32/text.h"

namespace platform::win32 {

using std::chrono::system_clock;

namespace {

std::pair<std::string, errs::Error> ReadWhole(const std::string& path) {
  std::ifstream in(std::filesystem::path(Widen(path)), std::ios::binary);
  if (!in) return {"", errs::Error("cannot read " + path)};
  std::string data((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  return {data, {}};
}

// The machine's personal store, read only.
std::pair<StorePtr, errs::Error> OpenMachineStore() {
  StorePtr store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               CERT_SYSTEM_STORE_LOCAL_MACHINE |
                                   CERT_STORE_OPEN_EXISTING_FLAG |
                                   CERT_STORE_READONLY_FLAG,
                               L"MY"));
  if (!store) {
    return {nullptr, errs::Error("the machine's certificate store MY: " +
                                 ErrorText(GetLastError()))};
  }
  return {std::move(store), errs::Error()};
}

// The certificate of thumbprint (hex, spaces and other marks a copy from
// the certificate dialog brings ignored) in the machine's personal store.
std::pair<CertPtr, errs::Error> FromStore(const std::string& thumbprint) {
  std::string hex;
  for (char ch : thumbprint) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
  }
  const std::string name = "certificate " + thumbprint;
  if (hex.size() != 40) {
    return {nullptr, errs::Error(name + ": a thumbprint has 40 hex digits")};
  }
  BYTE hash[20];
  for (int i = 0; i < 20; ++i) {
    hash[i] = static_cast<BYTE>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  auto [store, storeErr] = OpenMachineStore();
  if (storeErr) return {nullptr, storeErr};
  CRYPT_HASH_BLOB blob{sizeof hash, hash};
  CertPtr cert(CertFindCertificateInStore(store.get(), kEncoding, 0,
                                          CERT_FIND_SHA1_HASH, &blob, nullptr));
  if (!cert) {
    return {nullptr, errs::Error(name + " not in the machine's store MY")};
  }
  return {std::move(cert), errs::Error()};
}

// The key provider information of c's private key (CRYPT_KEY_PROV_INFO);
// empty when it has none.
std::vector<BYTE> KeyProvInfo(PCCERT_CONTEXT c) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                         &size)) {
    return {};
  }
  std::vector<BYTE> buf(size);
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID,
                                         buf.data(), &size)) {
    return {};
  }
  return buf;
}

// Opens c's persisted key as this account, with no prompt: the system's
// error when it may not (a key of the machine's set that only the
// administrators may read), 0 when it may or the key is not persisted.
DWORD OpenKeyError(PCCERT_CONTEXT c) {
  std::vector<BYTE> buf = KeyProvInfo(c);
  if (buf.empty()) return 0;
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  const bool machine = (info->dwFlags & CRYPT_MACHINE_KEYSET) != 0;
  if (info->dwProvType == 0) {
    NCRYPT_PROV_HANDLE prov = 0;
    SECURITY_STATUS st =
        NCryptOpenStorageProvider(&prov, info->pwszProvName, 0);
    if (st != ERROR_SUCCESS) return static_cast<DWORD>(st);
    NCRYPT_KEY_HANDLE key = 0;
    st = NCryptOpenKey(
        prov, &key, info->pwszContainerName, info->dwKeySpec,
        NCRYPT_SILENT_FLAG | (machine ? NCRYPT_MACHINE_KEY_FLAG : 0));
    if (st == ERROR_SUCCESS) NCryptFreeObject(key);
    NCryptFreeObject(prov);
    return static_cast<DWORD>(st);
  }
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(
          &prov, info->pwszContainerName, info->pwszProvName, info->dwProvType,
          CRYPT_SILENT | (machine ? CRYPT_MACHINE_KEYSET : 0))) {
    return GetLastError();
  }
  CryptReleaseContext(prov, 0);
  return 0;
}

// The account this process runs as ("NT SERVICE\\kv_hl7socket"), for an
// error an administrator mends by granting it something.
std::string AccountName() {
  wchar_t name[256];
  ULONG n = 256;
  if (!GetUserNameExW(NameSamCompatible, name, &n)) return "this account";
  return Narrow(name);
}

// Whether this account may use the private key of cert: a certificate in
// the machine's store may carry a key only administrators can open, which
// Schannel would refuse later with a less helpful error.
errs::Error CheckKeyAccess(PCCERT_CONTEXT cert, const std::string& name) {
  if (DWORD e = OpenKeyError(cert)) {
    return errs::Error(name + ": its private key cannot be used by " +
                       AccountName() + ": " + ErrorText(e) +
                       " (grant the account read access to the key: "
                       "certlm.msc, the certificate, All Tasks, Manage "
                       "Private Keys)");
  }
  return {};
}

bool ValidNow(PCCERT_CONTEXT c) {
  const auto now = system_clock::now();
  return TimeOf(c->pCertInfo->NotBefore) <= now &&
         now < TimeOf(c->pCertInfo->NotAfter);
}

}  // namespace

system_clock::time_point TimeOf(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // FILETIME counts 100 ns steps from 1601; the system clock from 1970.
  const int64_t since1970 =
      static_cast<int64_t>(u.QuadPart) - 116444736000000000LL;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(
          std::chrono::nanoseconds(since1970 * 100)));
}

void DeletePersistedKey(PCCERT_CONTEXT c) {
  std::vector<BYTE> buf = KeyProvInfo(c);
  if (buf.empty()) return;
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  const bool machine = (info->dwFlags & CRYPT_MACHINE_KEYSET) != 0;
  if (info->dwProvType == 0) {
    NCRYPT_PROV_HANDLE prov = 0;
    if (NCryptOpenStorageProvider(&prov, info->pwszProvName, 0) !=
        ERROR_SUCCESS) {
      return;
    }
    NCRYPT_KEY_HANDLE key = 0;
    if (NCryptOpenKey(prov, &key, info->pwszContainerName, 0,
                      machine ? NCRYPT_MACHINE_KEY_FLAG : 0) == ERROR_SUCCESS) {
      NCryptDeleteKey(key, 0);  // frees the handle as well
    }
    NCryptFreeObject(prov);
    return;
  }
  HCRYPTPROV prov = 0;
  CryptAcquireContextW(
      &prov, info->pwszContainerName, info->pwszProvName, info->dwProvType,
      CRYPT_DELETEKEYSET | (machine ? CRYPT_MACHINE_KEYSET : 0));
}

Stamp StampOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (path.empty() ||
      !GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &a)) {
    return {};
  }
  return {true, a.ftLastWriteTime,
          (uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow};
}

bool HasPrivateKey(PCCERT_CONTEXT c) {
  DWORD size = 0;
  for (DWORD prop :
       {DWORD{CERT_KEY_PROV_INFO_PROP_ID}, DWORD{CERT_KEY_CONTEXT_PROP_ID},
        DWORD{CERT_NCRYPT_KEY_HANDLE_PROP_ID}}) {
    if (CertGetCertificateContextProperty(c, prop, nullptr, &size)) return true;
  }
  return false;
}

// The certificate of a PFX file that carries a private key.
std::pair<CertPtr, errs::Error> FromPfx(const std::string& path,
                                        const std::string& password,
                                        DWORD keySet) {
  auto [data, err] = ReadWhole(path);
  if (err) return {nullptr, err};
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(data.size()),
                       reinterpret_cast<BYTE*>(data.data())};
  if (!PFXIsPFXBlob(&blob)) {
    return {nullptr, errs::Error(path + ": not a PFX (PKCS#12) file")};
  }
  const std::wstring pw = Widen(password);
  // Schannel serves only a persisted key (an ephemeral one gives
  // SEC_E_NO_CREDENTIALS): a CNG key of the machine's key set, which the
  // certificate deletes when it is freed (CertFree).
  // A system that cannot import into CNG (Wine) persists it with its legacy
  // provider.
  const DWORD flags = keySet;
  HCERTSTORE raw =
      PFXImportCertStore(&blob, pw.c_str(), flags | PKCS12_ALWAYS_CNG_KSP);
  if (!raw) raw = PFXImportCertStore(&blob, pw.c_str(), flags);
  if (!raw) {
    const DWORD e = GetLastError();
    // Some systems give no code for a wrong password.
    return {nullptr,
            errs::Error(path + ": not loaded: " +
                        (e == ERROR_INVALID_PASSWORD || e == 0
                             ? std::string("wrong pfxPassword, or a format "
                                           "this system cannot read")
                             : ErrorText(e)))};
  }
  StorePtr store(raw);
  CertPtr found;
  for (PCCERT_CONTEXT c = nullptr;
       (c = CertEnumCertificatesInStore(raw, c)) != nullptr;) {
    // Every key the file held was persisted: all but the one kept go now.
    CertPtr each(CertDuplicateCertificateContext(c), CertFree{true});
    if (!found && HasPrivateKey(c)) found = std::move(each);
  }
  if (!found) {
    return {nullptr,
            errs::Error(path + ": no certificate with its private key")};
  }
  return {std::move(found), errs::Error()};
}

// Of the certificates of the machine's store MY that carry subject (the
// whole subject or a common name, as clientSubjects are matched), the
// newest valid one (latest start, then latest end) whose key this account
// may use when checkKey. Archived certificates (renewed ones) are not
// enumerated, and skipped should a store show them.
std::pair<CertPtr, errs::Error> FromStoreBySubject(const std::string& subject,
                                                   bool checkKey) {
  const std::string name = "certificate of subject " + subject;
  auto [store, storeErr] = OpenMachineStore();
  if (storeErr) return {nullptr, storeErr};
  CertPtr best;
  errs::Error keyErr;
  auto newer = [](PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    const LONG start =
        CompareFileTime(&a->pCertInfo->NotBefore, &b->pCertInfo->NotBefore);
    return start > 0 ||
           (start == 0 && CompareFileTime(&a->pCertInfo->NotAfter,
                                          &b->pCertInfo->NotAfter) > 0);
  };
  for (PCCERT_CONTEXT c = nullptr;
       (c = CertEnumCertificatesInStore(store.get(), c)) != nullptr;) {
    DWORD size = 0;
    if (CertGetCertificateContextProperty(c, CERT_ARCHIVED_PROP_ID, nullptr,
                                          &size) ||
        !ValidNow(c) || !HasPrivateKey(c) ||
        !SubjectAccepted(Subject(c), CommonNames(c), {subject})) {
      continue;
    }
    if (best && !newer(c, best.get())) continue;
    if (checkKey) {
      if (auto err = CheckKeyAccess(c, name)) {
        keyErr = err;
        continue;
      }
    }
    best.reset(CertDuplicateCertificateContext(c));
  }
  if (best) return {std::move(best), errs::Error()};
  if (keyErr) return {nullptr, keyErr};
  return {nullptr,
          errs::Error(name + ": none valid now with its private key in the "
                             "machine's store MY")};
}

std::pair<CertPtr, errs::Error> ServerCertificate(const TlsFiles& files,
                                                  bool checkKey) {
  if (!files.certThumbprint.empty()) {
    auto [cert, err] = FromStore(files.certThumbprint);
    if (!err && checkKey && HasPrivateKey(cert.get())) {
      err = CheckKeyAccess(cert.get(), CertName(files));
    }
    if (err) return {nullptr, err};
    return {std::move(cert), errs::Error()};
  }
  if (!files.certSubject.empty()) {
    return FromStoreBySubject(files.certSubject, checkKey);
  }
  if (!files.pfxFile.empty()) return FromPfx(files.pfxFile, files.pfxPassword);
  return {nullptr,
          errs::Error("on Windows a TLS port takes certThumbprint or "
                      "pfxFile, or certSubject (certFile and keyFile are "
                      "for Linux)")};
}

std::string CertName(const TlsFiles& files) {
  if (!files.certThumbprint.empty()) {
    return "certificate " + files.certThumbprint;
  }
  if (!files.certSubject.empty()) {
    return "certificate of subject " + files.certSubject;
  }
  return files.pfxFile;
}

// The certificates of a PEM (one or more) or DER file, in a store of their
// own.
std::pair<StorePtr, errs::Error> AuthorityStore(const std::string& path) {
  auto [data, err] = ReadWhole(path);
  if (err) return {nullptr, errs::Error("CA " + path + ": cannot be read")};
  StorePtr store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0,
                               CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return {nullptr, errs::Error(ErrorText(GetLastError()))};
  auto add = [&](const BYTE* der, DWORD size) {
    return CertAddEncodedCertificateToStore(store.get(), kEncoding, der, size,
                                            CERT_STORE_ADD_USE_EXISTING,
                                            nullptr) != FALSE;
  };
  int added = 0;
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (size_t at = 0; (at = data.find(kBegin, at)) != std::string::npos;) {
    size_t end = data.find(kEnd, at);
    if (end == std::string::npos) break;
    end += kEnd.size();
    DWORD size = 0;
    const std::string block = data.substr(at, end - at);
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                             nullptr)) {
      std::string der(size, '\0');
      if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER,
                               reinterpret_cast<BYTE*>(der.data()), &size,
                               nullptr, nullptr) &&
          add(reinterpret_cast<const BYTE*>(der.data()), size)) {
        ++added;
      }
    }
    at = end;
  }
  if (added == 0 && !data.empty() &&
      add(reinterpret_cast<const BYTE*>(data.data()),
          static_cast<DWORD>(data.size()))) {
    ++added;
  }
  if (added == 0) {
    return {nullptr, errs::Error("CA " + path + ": no certificate in it")};
  }
  return {std::move(store), errs::Error()};
}

std::string Subject(PCCERT_CONTEXT cert) {
  const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  DWORD n =
      CertNameToStrW(kEncoding, &cert->pCertInfo->Subject, type, nullptr, 0);
  std::wstring text(n, L'\0');
  CertNameToStrW(kEncoding, &cert->pCertInfo->Subject, type, text.data(), n);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  // "CN=lab, O=Hospital" as the OpenSSL build writes it: "CN=lab,O=Hospital".
  std::string out = Narrow(text);
  for (size_t at; (at = out.find(", ")) != std::string::npos;) {
    out.erase(at + 1, 1);
  }
  return out;
}

std::vector<std::string> CommonNames(PCCERT_CONTEXT cert) {
  std::vector<std::string> out;
  CERT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(kEncoding, X509_NAME,
                           cert->pCertInfo->Subject.pbData,
                           cert->pCertInfo->Subject.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
    return out;
  }
  for (DWORD i = 0; i < info->cRDN; ++i) {
    const CERT_RDN& rdn = info->rgRDN[i];
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& a = rdn.rgRDNAttr[j];
      if (std::string_view(a.pszObjId) != szOID_COMMON_NAME) continue;
      CERT_RDN_VALUE_BLOB value = a.Value;
      DWORD n = CertRDNValueToStrW(a.dwValueType, &value, nullptr, 0);
      std::wstring text(n, L'\0');
      CertRDNValueToStrW(a.dwValueType, &value, text.data(), n);
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      out.push_back(Narrow(text));
    }
  }
  LocalFree(info);
  return out;
}

}  // namespace platform::win32
