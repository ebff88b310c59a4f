// TLS with Schannel through SSPI. The server's certificate and key come
// from the machine's personal store (by thumbprint) or from a PFX file;
// client certificates are checked here, after the handshake, against the
// authorities of clientCaFile (a PEM or DER file, as on Linux), so the
// machine's trusted roots never widen who may send.
//
// A stream keeps the ciphertext it has read but not yet decrypted (in_) and
// the plain text it has decrypted but not yet handed out (plain_); each
// record is decrypted whole, so a time-out in the middle of one loses
// nothing.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
// windows.h first.
#include <ncrypt.h>
#include <subauth.h>
#include <wincrypt.h>
// then the security headers.
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/tls.h"
#include "platform/win32/chain.h"
#include "platform/win32/text.h"

namespace platform {
namespace {

using std::chrono::system_clock;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Protocols never offered nor accepted.
constexpr DWORD kOldProtocols =
    SP_PROT_SSL2 | SP_PROT_SSL3 | SP_PROT_TLS1_0 | SP_PROT_TLS1_1;

std::string StatusText(SECURITY_STATUS st) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(st));
  return win32::ErrorText(static_cast<unsigned long>(st)) + " (" + hex + ")";
}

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

// Deletes the key container that a PFX import made for c's private key
// (a CNG key, or a legacy provider's where the system imports into one).
void DeletePersistedKey(PCCERT_CONTEXT c) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                         &size)) {
    return;
  }
  std::vector<BYTE> buf(size);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info,
                                         &size)) {
    return;
  }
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

std::pair<std::string, errs::Error> ReadWhole(const std::string& path) {
  std::ifstream in(std::filesystem::path(win32::Widen(path)), std::ios::binary);
  if (!in) return {"", errs::Error("cannot read " + path)};
  std::string data((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  return {data, {}};
}

struct Stamp {
  bool exists = false;
  FILETIME written{};
  uint64_t size = 0;
  bool operator==(const Stamp& o) const {
    return exists == o.exists && size == o.size &&
           CompareFileTime(&written, &o.written) == 0;
  }
};

Stamp StampOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (path.empty() || !GetFileAttributesExW(win32::Widen(path).c_str(),
                                            GetFileExInfoStandard, &a)) {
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
  StorePtr store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               CERT_SYSTEM_STORE_LOCAL_MACHINE |
                                   CERT_STORE_OPEN_EXISTING_FLAG |
                                   CERT_STORE_READONLY_FLAG,
                               L"MY"));
  if (!store) {
    return {nullptr, errs::Error("the machine's certificate store MY: " +
                                 win32::ErrorText(GetLastError()))};
  }
  CRYPT_HASH_BLOB blob{sizeof hash, hash};
  CertPtr cert(CertFindCertificateInStore(store.get(), kEncoding, 0,
                                          CERT_FIND_SHA1_HASH, &blob, nullptr));
  if (!cert) {
    return {nullptr, errs::Error(name + " not in the machine's store MY")};
  }
  return {std::move(cert), errs::Error()};
}

// The certificate of a PFX file that carries a private key.
std::pair<CertPtr, errs::Error> FromPfx(const std::string& path,
                                        const std::string& password,
                                        DWORD keySet = CRYPT_MACHINE_KEYSET) {
  auto [data, err] = ReadWhole(path);
  if (err) return {nullptr, err};
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(data.size()),
                       reinterpret_cast<BYTE*>(data.data())};
  if (!PFXIsPFXBlob(&blob)) {
    return {nullptr, errs::Error(path + ": not a PFX (PKCS#12) file")};
  }
  const std::wstring pw = win32::Widen(password);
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
                             : win32::ErrorText(e)))};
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

std::pair<CertPtr, errs::Error> ServerCertificate(const TlsFiles& files) {
  if (!files.certThumbprint.empty()) return FromStore(files.certThumbprint);
  if (!files.pfxFile.empty()) return FromPfx(files.pfxFile, files.pfxPassword);
  return {nullptr, errs::Error("on Windows a TLS port takes certThumbprint or "
                               "pfxFile (certFile and keyFile are for Linux)")};
}

std::string CertName(const TlsFiles& files) {
  return files.certThumbprint.empty() ? files.pfxFile
                                      : "certificate " + files.certThumbprint;
}

// The certificates of a PEM (one or more) or DER file, in a store of their
// own.
std::pair<StorePtr, errs::Error> AuthorityStore(const std::string& path) {
  auto [data, err] = ReadWhole(path);
  if (err) return {nullptr, errs::Error("CA " + path + ": cannot be read")};
  StorePtr store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0,
                               CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return {nullptr, errs::Error(win32::ErrorText(GetLastError()))};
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
  std::string out = win32::Narrow(text);
  for (size_t at; (at = out.find(", ")) != std::string::npos;) {
    out.erase(at + 1, 1);
  }
  return out;
}

// Every common name of the subject, in order (it may carry several).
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
      out.push_back(win32::Narrow(text));
    }
  }
  LocalFree(info);
  return out;
}

// Credentials of one side, freed with the last stream or context that
// uses them.
struct Credentials {
  CredHandle handle{};
  bool server = false;
  // The certificate they were made of, kept (with a PFX file's key) until
  // the handle is freed, after the last stream that uses them.
  CertPtr cert;
  ~Credentials() { FreeCredentialsHandle(&handle); }
};

std::pair<std::shared_ptr<Credentials>, errs::Error> Acquire(
    PCCERT_CONTEXT cert, bool server) {
  auto cred = std::make_shared<Credentials>();
  cred->server = server;
  const DWORD flags = server ? SCH_CRED_NO_SYSTEM_MAPPER | SCH_USE_STRONG_CRYPTO
                             : SCH_CRED_MANUAL_CRED_VALIDATION |
                                   SCH_CRED_NO_DEFAULT_CREDS |
                                   SCH_USE_STRONG_CRYPTO;
  PCCERT_CONTEXT certs[1] = {cert};
  TimeStamp expiry;
  // The newer structure (TLS 1.3) where the system has it, else the older
  // one, which names the protocols to use rather than those to leave out.
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols = kOldProtocols;
  SCH_CREDENTIALS sch{};
  sch.dwVersion = SCH_CREDENTIALS_VERSION;
  sch.cCreds = cert ? 1 : 0;
  sch.paCred = cert ? certs : nullptr;
  sch.dwFlags = flags;
  sch.cTlsParameters = 1;
  sch.pTlsParameters = &params;
  wchar_t package[] = UNISP_NAME_W;
  const ULONG use = server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND;
  SECURITY_STATUS st =
      AcquireCredentialsHandleW(nullptr, package, use, nullptr, &sch, nullptr,
                                nullptr, &cred->handle, &expiry);
  if (st == SEC_E_OK) return {cred, {}};
  SCHANNEL_CRED old{};
  old.dwVersion = SCHANNEL_CRED_VERSION;
  old.cCreds = sch.cCreds;
  old.paCred = sch.paCred;
  old.grbitEnabledProtocols =
      server ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT;
  old.dwFlags = flags;
  st = AcquireCredentialsHandleW(nullptr, package, use, nullptr, &old, nullptr,
                                 nullptr, &cred->handle, &expiry);
  if (st != SEC_E_OK) {
    return {nullptr,
            errs::Error("TLS credentials not usable: " + StatusText(st))};
  }
  return {cred, {}};
}

class SchannelStream : public TlsStream {
 public:
  SchannelStream(std::shared_ptr<Credentials> cred, Conn& conn)
      : cred_(std::move(cred)), conn_(conn) {}
  ~SchannelStream() override {
    if (haveContext_) DeleteSecurityContext(&ctx_);
  }

  // The server side; authorities set: a client certificate must chain to
  // them and carry one of subjects (when any).
  errs::Error Accept(Deadline deadline, HCERTSTORE authorities,
                     const std::vector<std::string>& subjects) {
    if (auto err = handshake(deadline, authorities != nullptr)) return err;
    if (!authorities) return {};
    PCCERT_CONTEXT peer = nullptr;
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                &peer) != SEC_E_OK ||
        !peer) {
      return errs::Error("client certificate refused: none sent");
    }
    CertPtr cert(peer);
    if (auto err = win32::CheckChain(cert.get(), authorities,
                                     szOID_PKIX_KP_CLIENT_AUTH)) {
      return errs::Error("client certificate refused: " + err.text());
    }
    subject_ = Subject(cert.get());
    if (!SubjectAccepted(subject_, CommonNames(cert.get()), subjects)) {
      return errs::Error("client certificate refused: subject " + subject_ +
                         " not accepted");
    }
    return {};
  }

  // The client side: the server's certificate must chain to authorities.
  errs::Error Connect(Deadline deadline, HCERTSTORE authorities) {
    if (auto err = handshake(deadline, false)) return err;
    PCCERT_CONTEXT peer = nullptr;
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                &peer) != SEC_E_OK ||
        !peer) {
      return errs::Error("server sent no certificate");
    }
    CertPtr cert(peer);
    if (auto err = win32::CheckChain(cert.get(), authorities,
                                     szOID_PKIX_KP_SERVER_AUTH)) {
      return errs::Error("server certificate refused: " + err.text());
    }
    subject_ = Subject(cert.get());
    return {};
  }

  std::pair<size_t, errs::Error> Read(char* buf, size_t size,
                                      Deadline deadline) override {
    for (;;) {
      if (plainAt_ < plain_.size()) {
        const size_t n = std::min(size, plain_.size() - plainAt_);
        std::memcpy(buf, plain_.data() + plainAt_, n);
        plainAt_ += n;
        return {n, {}};
      }
      if (failed_) return {0, failed_};
      if (peerClosed_) return {0, EofError()};
      if (!in_.empty() && !needMore_) {
        if (auto err = decrypt(deadline)) {
          failed_ = err;
          return {0, err};
        }
        continue;
      }
      if (auto err = readMore(deadline)) return {0, err};
    }
  }

  errs::Error Write(std::string_view data, Deadline deadline) override {
    if (failed_) return failed_;
    while (!data.empty()) {
      const size_t n = std::min<size_t>(data.size(), sizes_.cbMaximumMessage);
      std::string record(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, data.data(), n);
      SecBuffer b[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<ULONG>(n), SECBUFFER_DATA,
           record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER,
           record.data() + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS st = EncryptMessage(&ctx_, 0, &desc, 0);
      if (st != SEC_E_OK) {
        failed_ = errs::Error("tls: " + StatusText(st));
        return failed_;
      }
      record.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
      if (auto err = conn_.Write(record, deadline)) {
        failed_ = err;
        return err;
      }
      data.remove_prefix(n);
    }
    return {};
  }

  void Shutdown() override { conn_.Shutdown(); }
  const std::string& PeerSubject() const override { return subject_; }
  std::string Protocol() const override { return protocol_; }

  void Close(Deadline deadline) override {
    if (!haveContext_ || failed_ || !handshakeDone_) return;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc desc{SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&ctx_, &desc) != SEC_E_OK) return;
    // The next step of the context is the close_notify to send.
    std::string out;
    step(nullptr, 0, &out);
    if (!out.empty()) conn_.Write(out, deadline);
  }

 private:
  // One call of the handshake function of the stream's side with input;
  // what it has to send goes to out.
  SECURITY_STATUS step(SecBufferDesc* input, ULONG wantMutual,
                       std::string* out) {
    SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
    ULONG attrs = 0;
    TimeStamp expiry;
    SECURITY_STATUS st;
    if (cred_->server) {
      const ULONG want = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT |
                         ASC_REQ_CONFIDENTIALITY | ASC_REQ_EXTENDED_ERROR |
                         ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM | wantMutual;
      st = AcceptSecurityContext(&cred_->handle, haveContext_ ? &ctx_ : nullptr,
                                 input, want, 0, &ctx_, &outDesc, &attrs,
                                 &expiry);
    } else {
      const ULONG want = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                         ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                         ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                         ISC_REQ_MANUAL_CRED_VALIDATION;
      st = InitializeSecurityContextW(
          &cred_->handle, haveContext_ ? &ctx_ : nullptr, nullptr, want, 0, 0,
          input, 0, &ctx_, &outDesc, &attrs, &expiry);
    }
    if (!FAILED(st)) haveContext_ = true;
    if (outBuf.pvBuffer) {
      out->assign(static_cast<const char*>(outBuf.pvBuffer), outBuf.cbBuffer);
      FreeContextBuffer(outBuf.pvBuffer);
    }
    return st;
  }

  // Runs the handshake (or the rest of one the peer started again) to its
  // end: what in_ holds first, then what the peer sends.
  errs::Error handshake(Deadline deadline, bool mutual) {
    const ULONG wantMutual = mutual ? ASC_REQ_MUTUAL_AUTH : 0;
    bool first = true;
    for (;;) {
      std::string out;
      SECURITY_STATUS st;
      SecBuffer in[2] = {
          {static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.data()},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      if (!cred_->server && first && !handshakeDone_) {
        st = step(nullptr, 0, &out);  // the client speaks first
      } else if (in_.empty() && !(first && handshakeDone_)) {
        st = SEC_E_INCOMPLETE_MESSAGE;
      } else {
        st = step(&inDesc, wantMutual, &out);
      }
      first = false;
      if (!out.empty()) {
        if (auto err = conn_.Write(out, deadline)) return err;
      }
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (auto err = readMore(deadline)) {
          return IsTimeout(err) ? errs::Error(errs::Kind::kTimeout,
                                              "handshake not complete in time")
                                : err;
        }
        continue;
      }
      if (st == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // none to give
      if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) {
        return errs::Error("handshake failed: " + StatusText(st));
      }
      // What the peer sent beyond this step stays for the next.
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
        in_.erase(0, in_.size() - in[1].cbBuffer);
      } else if (!in_.empty()) {
        in_.clear();
      }
      needMore_ = false;
      if (st == SEC_E_OK) break;
    }
    handshakeDone_ = true;
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_) !=
        SEC_E_OK) {
      return errs::Error("tls: no stream sizes");
    }
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info) ==
        SEC_E_OK) {
      const DWORD p = info.dwProtocol;
      protocol_ = (p & SP_PROT_TLS1_3)   ? "TLSv1.3"
                  : (p & SP_PROT_TLS1_2) ? "TLSv1.2"
                                         : "TLS (older)";
      if (!(p & (SP_PROT_TLS1_3 | SP_PROT_TLS1_2))) {
        return errs::Error("handshake failed: protocol older than TLS 1.2");
      }
    }
    return {};
  }

  errs::Error readMore(Deadline deadline) {
    char buf[16 * 1024];
    auto [n, err] = conn_.Read(buf, sizeof buf, deadline);
    if (n == 0) return err ? err : EofError();
    in_.append(buf, n);
    needMore_ = false;
    return {};
  }

  // Decrypts the first record of in_ into plain_.
  errs::Error decrypt(Deadline deadline) {
    SecBuffer b[4] = {
        {static_cast<ULONG>(in_.size()), SECBUFFER_DATA, in_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    SECURITY_STATUS st = DecryptMessage(&ctx_, &desc, 0, nullptr);
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
      needMore_ = true;
      return {};
    }
    if (st == SEC_I_CONTEXT_EXPIRED) {  // the peer's close_notify
      peerClosed_ = true;
      in_.clear();
      return {};
    }
    if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) {
      return errs::Error("tls: " + StatusText(st));
    }
    plain_.clear();
    plainAt_ = 0;
    std::string extra;
    for (const SecBuffer& x : b) {
      if (x.BufferType == SECBUFFER_DATA && x.cbBuffer > 0) {
        plain_.assign(static_cast<const char*>(x.pvBuffer), x.cbBuffer);
      } else if (x.BufferType == SECBUFFER_EXTRA && x.cbBuffer > 0) {
        extra.assign(in_.data() + in_.size() - x.cbBuffer, x.cbBuffer);
      }
    }
    in_ = std::move(extra);
    if (st == SEC_I_RENEGOTIATE) {
      // TLS 1.2: the client starts a handshake again, which is refused.
      // TLS 1.3 has none; there this is a message after the handshake (a
      // session ticket, a key update) that the context takes in.
      if (protocol_ != "TLSv1.3") {
        return errs::Error("tls: client renegotiation refused");
      }
      if (auto err = handshake(deadline, false)) return err;
    }
    return {};
  }

  std::shared_ptr<Credentials> cred_;
  Conn& conn_;
  CtxtHandle ctx_{};
  bool haveContext_ = false;
  bool handshakeDone_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string protocol_;
  std::string subject_;
  std::string in_;         // ciphertext read, not yet decrypted
  bool needMore_ = false;  // in_ holds only part of a record
  std::string plain_;
  size_t plainAt_ = 0;
  bool peerClosed_ = false;
  errs::Error failed_;
};

class SchannelContext : public TlsContext {
 public:
  SchannelContext(const TlsFiles& files, CertPtr cert,
                  std::shared_ptr<Credentials> cred, StorePtr authorities)
      : cert_(std::move(cert)),
        cred_(std::move(cred)),
        authorities_(std::move(authorities)),
        stamps_{StampOf(files.pfxFile), StampOf(files.clientCaFile)} {
    files_ = files;
    notAfter_ = TimeOf(cert_->pCertInfo->NotAfter);
  }

  bool Stale() const override {
    return stamps_ != std::vector<Stamp>{StampOf(files_.pfxFile),
                                         StampOf(files_.clientCaFile)};
  }

  std::pair<std::unique_ptr<TlsStream>, errs::Error> Accept(
      Conn& conn, Deadline deadline) override {
    auto s = std::make_unique<SchannelStream>(cred_, conn);
    if (auto err =
            s->Accept(deadline, authorities_.get(), files_.clientSubjects)) {
      return {nullptr, err};
    }
    std::unique_ptr<TlsStream> out(std::move(s));
    return {std::move(out), errs::Error()};
  }

 private:
  CertPtr cert_;
  std::shared_ptr<Credentials> cred_;
  StorePtr authorities_;
  std::vector<Stamp> stamps_;
};

}  // namespace

std::pair<std::shared_ptr<TlsContext>, errs::Error> TlsContext::Load(
    const TlsFiles& files) {
  auto [cert, err] = ServerCertificate(files);
  if (err) return {nullptr, err};
  const std::string name = CertName(files);
  if (TimeOf(cert->pCertInfo->NotAfter) <= system_clock::now()) {
    return {nullptr, errs::Error(name + ": certificate has expired")};
  }
  if (!HasPrivateKey(cert.get())) {
    return {nullptr, errs::Error(name + ": no private key with it")};
  }
  StorePtr authorities;
  if (!files.clientCaFile.empty()) {
    auto [store, caErr] = AuthorityStore(files.clientCaFile);
    if (caErr) return {nullptr, caErr};
    authorities = std::move(store);
  }
  auto [cred, credErr] = Acquire(cert.get(), true);
  if (credErr && !files.pfxFile.empty()) {
    // A system whose Schannel finds keys only in the user's key set and
    // reads them by exporting them (Wine) needs one there and exportable;
    // Windows' Schannel takes the machine's, unexportable.
    auto [again, againErr] =
        FromPfx(files.pfxFile, files.pfxPassword, CRYPT_EXPORTABLE);
    if (!againErr) {
      std::tie(cred, credErr) = Acquire(again.get(), true);
      cert = std::move(again);
    }
  }
  if (credErr) return {nullptr, errs::Error(name + ": " + credErr.text())};
  CertPtr shown(CertDuplicateCertificateContext(cert.get()));
  cred->cert = std::move(cert);
  return {std::make_shared<SchannelContext>(
              files, std::move(shown), std::move(cred), std::move(authorities)),
          {}};
}

std::pair<system_clock::time_point, errs::Error> CertificateNotAfter(
    const TlsFiles& files) {
  auto [cert, err] = ServerCertificate(files);
  if (err) return {{}, err};
  return {TimeOf(cert->pCertInfo->NotAfter), {}};
}

std::pair<std::unique_ptr<TlsStream>, errs::Error> TlsConnect(
    Conn& conn, const std::string& caFile, Deadline deadline) {
  // One set of credentials and authorities per file for the process.
  static std::mutex mu;
  static std::map<std::string,
                  std::pair<std::shared_ptr<Credentials>, HCERTSTORE>>
      clients;
  std::shared_ptr<Credentials> cred;
  HCERTSTORE authorities;
  {
    std::lock_guard lock(mu);
    auto& entry = clients[caFile];
    if (!entry.first) {
      auto [store, caErr] = AuthorityStore(caFile);
      if (caErr) return {nullptr, caErr};
      auto [c, credErr] = Acquire(nullptr, false);
      if (credErr) return {nullptr, credErr};
      entry = {c, store.release()};
    }
    cred = entry.first;
    authorities = entry.second;
  }
  auto s = std::make_unique<SchannelStream>(cred, conn);
  if (auto err = s->Connect(deadline, authorities)) return {nullptr, err};
  std::unique_ptr<TlsStream> out(std::move(s));
  return {std::move(out), errs::Error()};
}

}  // namespace platform
