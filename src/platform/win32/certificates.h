// Certificates for the Windows TLS ports, apart from the Schannel stream
// that serves them: the server's certificate and key from the machine's
// personal store (by thumbprint or by subject) or from a PFX file, the
// authorities of an authority file, and the names a certificate carries.
#pragma once

#include <windows.h>
// windows.h first.
#include <wincrypt.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/tls.h"
#include "support/errs/errs.h"

namespace platform::win32 {

inline constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Deletes the key container that a PFX import made for c's private key
// (a CNG key, or a legacy provider's where the system imports into one).
void DeletePersistedKey(PCCERT_CONTEXT c);

// Frees a certificate; one a PFX import gave (ownsKey) takes its persisted
// key with it, so that loads and reloads leave no key containers behind.
struct CertFree {
  bool ownsKey = false;
  void operator()(const CERT_CONTEXT* c) const {
    if (!c) return;
    if (ownsKey) DeletePersistedKey(c);
    CertFreeCertificateContext(c);
  }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct StoreClose {
  void operator()(void* s) const {
    if (s) CertCloseStore(static_cast<HCERTSTORE>(s), 0);
  }
};
using StorePtr = std::unique_ptr<void, StoreClose>;

// A file's modification time and size, to tell whether it changed.
struct Stamp {
  bool exists = false;
  FILETIME written{};
  uint64_t size = 0;
  bool operator==(const Stamp& o) const {
    return exists == o.exists && size == o.size &&
           CompareFileTime(&written, &o.written) == 0;
  }
};

Stamp StampOf(const std::string& path);

std::chrono::system_clock::time_point TimeOf(const FILETIME& ft);

bool HasPrivateKey(PCCERT_CONTEXT c);

// The certificate of a PFX file that carries a private key, persisted in
// keySet (see the file).
std::pair<CertPtr, errs::Error> FromPfx(const std::string& path,
                                        const std::string& password,
                                        DWORD keySet = CRYPT_MACHINE_KEYSET);

// Of the certificates of the machine's store MY that carry subject, the
// newest valid one whose key this account may use when checkKey.
std::pair<CertPtr, errs::Error> FromStoreBySubject(const std::string& subject,
                                                   bool checkKey);

// The server certificate files name; its key checked for this account's
// use when checkKey.
std::pair<CertPtr, errs::Error> ServerCertificate(const TlsFiles& files,
                                                  bool checkKey = true);

// How errors name the server certificate of files.
std::string CertName(const TlsFiles& files);

// The certificates of a PEM (one or more) or DER file, in a store of their
// own.
std::pair<StorePtr, errs::Error> AuthorityStore(const std::string& path);

// The subject as "CN=lab,O=Hospital", as the OpenSSL build writes it.
std::string Subject(PCCERT_CONTEXT cert);

// Every common name of the subject, in order (it may carry several).
std::vector<std::string> CommonNames(PCCERT_CONTEXT cert);

}  // namespace platform::win32
