// TLS with Schannel through SSPI. The server's certificate and key come
// from certificates.h (the machine's personal store or a PFX file);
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
#include "platform/win32/certificates.h"
#include "platform/win32/chain.h"
#include "platform/win32/text.h"

namespace platform {
namespace {

using std::chrono::system_clock;
using win32::CertPtr;
using win32::StorePtr;

// Protocols never offered nor accepted.
constexpr DWORD kOldProtocols =
    SP_PROT_SSL2 | SP_PROT_SSL3 | SP_PROT_TLS1_0 | SP_PROT_TLS1_1;

std::string StatusText(SECURITY_STATUS st) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(st));
  return win32::ErrorText(static_cast<unsigned long>(st)) + " (" + hex + ")";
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
    subject_ = win32::Subject(cert.get());
    if (!SubjectAccepted(subject_, win32::CommonNames(cert.get()), subjects)) {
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
    subject_ = win32::Subject(cert.get());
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
        stamps_{win32::StampOf(files.pfxFile),
                win32::StampOf(files.clientCaFile)},
        nextLook_(std::chrono::steady_clock::now() + files.storeLookEvery) {
    files_ = files;
    notAfter_ = win32::TimeOf(cert_->pCertInfo->NotAfter);
  }

  // A certificate chosen by subject is chosen again every storeLookEvery:
  // a renewal (or a certificate removed) makes the context stale then.
  bool Stale() const override {
    if (stamps_ !=
        std::vector<win32::Stamp>{win32::StampOf(files_.pfxFile),
                                  win32::StampOf(files_.clientCaFile)}) {
      return true;
    }
    if (files_.certSubject.empty()) return false;
    std::lock_guard lock(lookMu_);
    const auto now = std::chrono::steady_clock::now();
    if (now < nextLook_) return false;
    nextLook_ = now + files_.storeLookEvery;
    auto [chosen, err] = win32::FromStoreBySubject(files_.certSubject, true);
    return err || !CertCompareCertificate(win32::kEncoding, chosen->pCertInfo,
                                          cert_->pCertInfo);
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
  std::vector<win32::Stamp> stamps_;
  mutable std::mutex lookMu_;
  mutable std::chrono::steady_clock::time_point nextLook_;
};

}  // namespace

std::pair<std::shared_ptr<TlsContext>, errs::Error> TlsContext::Load(
    const TlsFiles& files) {
  auto [cert, err] = win32::ServerCertificate(files);
  if (err) return {nullptr, err};
  const std::string name = win32::CertName(files);
  if (win32::TimeOf(cert->pCertInfo->NotAfter) <= system_clock::now()) {
    return {nullptr, errs::Error(name + ": certificate has expired")};
  }
  if (!win32::HasPrivateKey(cert.get())) {
    return {nullptr, errs::Error(name + ": no private key with it")};
  }
  StorePtr authorities;
  if (!files.clientCaFile.empty()) {
    auto [store, caErr] = win32::AuthorityStore(files.clientCaFile);
    if (caErr) return {nullptr, caErr};
    authorities = std::move(store);
  }
  auto [cred, credErr] = Acquire(cert.get(), true);
  if (credErr && !files.pfxFile.empty()) {
    // A system whose Schannel finds keys only in the user's key set and
    // reads them by exporting them (Wine) needs one there and exportable;
    // Windows' Schannel takes the machine's, unexportable.
    auto [again, againErr] =
        win32::FromPfx(files.pfxFile, files.pfxPassword, CRYPT_EXPORTABLE);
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
  // Read without the key, which the account asking may not use.
  auto [cert, err] = win32::ServerCertificate(files, false);
  if (err) return {{}, err};
  return {win32::TimeOf(cert->pCertInfo->NotAfter), {}};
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
      auto [store, caErr] = win32::AuthorityStore(caFile);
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
