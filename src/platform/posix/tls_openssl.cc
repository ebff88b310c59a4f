// TLS with OpenSSL. The library reads and writes through a BIO of our own
// that calls the connection's Read and Write with the deadline of the call
// in progress, so a TLS stream keeps the deadlines of a plain one.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/tls.h"

namespace platform {
namespace {

// The library's first queued error as text, and the queue emptied.
std::string LibError(std::string_view what) {
  // ERR_get_error takes the earliest queued error; clearing the rest keeps a stale one from being
  // reported by the next failing call. With an empty queue only what is returned.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return std::string(what) + ": " + text;
}

// The identity of a file on disk, used to notice a changed file. A missing file or an empty path
// is all default, so a file that stays missing still compares equal.
struct Stamp {
  bool exists = false;
  int64_t mtimeNs = 0;
  int64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  // Nanoseconds since the epoch: a time of 10 s and 5 ns gives 10'000'000'005.
  return {true, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_size)};
}

// The name printed with flags into a memory BIO; empty when the BIO cannot be made.
std::string NameText(X509_NAME* name, unsigned long flags) {
  BIO* mem = BIO_new(BIO_s_mem());
  if (!mem) return "";
  X509_NAME_print_ex(mem, name, 0, flags);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(mem);
  return out;
}

// Every common name of name, in order (a subject may carry several).
std::vector<std::string> CommonNames(X509_NAME* name) {
  std::vector<std::string> out;
  // The lookup returns the next index after at, or -1 when there is none, so starting at -1 begins
  // with the first entry.
  for (int at = -1;
       (at = X509_NAME_get_index_by_NID(name, NID_commonName, at)) >= 0;) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    // One that cannot be read matches nothing.
    if (n < 0) {
      out.emplace_back();
      continue;
    }
    out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

class OpenSslStream;

// The BIO of a stream: its data is the stream.
int BioRead(BIO* b, char* out, int len);
int BioWrite(BIO* b, const char* in, int len);
// Only a flush reports success; every other control command gets 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH; }
// Marked initialised, or the library would not read or write through it.
int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* ConnBioMethod() {
  // Built once on first use and never freed; every stream shares it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kv conn");
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

class OpenSslStream : public TlsStream {
 public:
  // One BIO serves both directions and belongs to ssl_ from here on, so SSL_free frees it too. The
  // app data lets OnInfo find the stream. conn must outlive the stream.
  OpenSslStream(SSL* ssl, Conn& conn) : ssl_(ssl), conn_(conn) {
    BIO* bio = BIO_new(ConnBioMethod());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_app_data(ssl_, this);
    SSL_set_info_callback(ssl_, OnInfo);
  }
  ~OpenSslStream() override { SSL_free(ssl_); }

  // The server side when files is set, else the client side.
  errs::Error Handshake(Deadline deadline, const TlsFiles* files) {
    // Set first, as BioRead and BioWrite read it during the handshake.
    deadline_ = deadline;
    ERR_clear_error();
    for (;;) {
      int rc = files ? SSL_accept(ssl_) : SSL_connect(ssl_);
      if (rc == 1) break;
      int e = SSL_get_error(ssl_, rc);
      // BioRead marks a timed-out read for retry, so the library asks to read again; with a
      // time-out recorded, the handshake ends as one.
      if (e == SSL_ERROR_WANT_READ && IsTimeout(ioErr_)) {
        return errs::Error(errs::Kind::kTimeout,
                           "handshake not complete in time");
      }
      // Checked before the other cases, so a refused certificate is reported as such and not as a
      // plain handshake failure.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return errs::Error(std::string("client certificate refused: ") +
                           X509_verify_cert_error_string(verify));
      }
      // The connection's own error when it reported one, else end of stream.
      if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return ioErr_ ? ioErr_ : EofError();
      }
      return errs::Error(LibError("handshake failed"));
    }
    handshakeDone_ = true;
    // SSL_get_peer_certificate returns a new reference, freed once the subject and common names
    // have been copied out. With no peer certificate nothing is checked.
    if (X509* cert = SSL_get_peer_certificate(ssl_)) {
      X509_NAME* name = X509_get_subject_name(cert);
      subject_ = NameText(name, XN_FLAG_RFC2253);
      std::vector<std::string> names = CommonNames(name);
      X509_free(cert);
      // Only the server side (files set) checks the subject against the accepted list.
      if (files && !SubjectAccepted(subject_, names, files->clientSubjects)) {
        return errs::Error("client certificate refused: subject " + subject_ +
                           " not accepted");
      }
    }
    return {};
  }

  std::pair<size_t, errs::Error> Read(char* buf, size_t size,
                                      Deadline deadline) override {
    deadline_ = deadline;
    // Cleared so failure() sees only an error from this call's connection reads and writes.
    ioErr_ = {};
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf, size, &n);
    // Checked after the call because OnInfo sets the flag during it, and BioRead then fails.
    if (renegotiating_) {
      return {0, errs::Error("tls: client renegotiation refused")};
    }
    if (rc == 1) return {n, {}};
    return {0, failure(rc)};
  }

  errs::Error Write(std::string_view data, Deadline deadline) override {
    deadline_ = deadline;
    ioErr_ = {};
    ERR_clear_error();
    // The library may write less than asked, so it goes round until all of data is sent or a call
    // fails.
    while (!data.empty()) {
      size_t n = 0;
      int rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (rc != 1) return failure(rc);
      data.remove_prefix(n);
    }
    return {};
  }

  // Ends the connection without a close_notify.
  void Shutdown() override { conn_.Shutdown(); }
  void Close(Deadline deadline) override {
    // The library must not be asked to shut down after a fatal error.
    if (!handshakeDone_ || broken_ || renegotiating_) return;
    deadline_ = deadline;
    ioErr_ = {};
    ERR_clear_error();
    // The result is ignored; the peer's close_notify is not waited for.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  const std::string& PeerSubject() const override { return subject_; }
  std::string Protocol() const override { return SSL_get_version(ssl_); }

 private:
  friend int BioRead(BIO* b, char* out, int len);
  friend int BioWrite(BIO* b, const char* in, int len);

  // Maps a failed library call to an error. A read or write that could not go on is the
  // connection's error, or a time-out; a close_notify from the peer is end of stream and leaves
  // the stream usable for Close; a system or library error marks it broken.
  errs::Error failure(int rc) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return ioErr_ ? ioErr_ : TimeoutError();
      case SSL_ERROR_ZERO_RETURN:
        return EofError();
      case SSL_ERROR_SYSCALL:
        broken_ = true;
        ERR_clear_error();
        return ioErr_ ? ioErr_ : EofError();
      default:
        broken_ = true;
        return errs::Error(LibError("tls"));
    }
  }

  // A handshake that starts after the first one ended is the client
  // renegotiating (TLS 1.2; 1.3 has none): the stream ends.
  static void OnInfo(const SSL* ssl, int where, int) {
    // Every stream sets its app data in the constructor, so s is never null here.
    auto* s = static_cast<OpenSslStream*>(SSL_get_app_data(ssl));
    if ((where & SSL_CB_HANDSHAKE_START) && s->handshakeDone_ &&
        SSL_version(ssl) != TLS1_3_VERSION) {
      s->renegotiating_ = true;
    }
  }

  SSL* ssl_;
  Conn& conn_;
  Deadline deadline_{};
  errs::Error ioErr_;  // what the connection reported to the BIO last
  std::string subject_;
  bool handshakeDone_ = false;
  bool renegotiating_ = false;
  bool broken_ = false;  // a fatal error: no close_notify
};

int BioRead(BIO* b, char* out, int len) {
  auto* s = static_cast<OpenSslStream*>(BIO_get_data(b));
  // Cleared on each call, so a retry flag never outlives the read that set it.
  BIO_clear_retry_flags(b);
  // Failing the read stops the library from going on with the renegotiation.
  if (s->renegotiating_) return -1;
  auto [n, err] = s->conn_.Read(out, static_cast<size_t>(len), s->deadline_);
  if (n > 0) return static_cast<int>(n);
  s->ioErr_ = err;
  // A time-out leaves the record half read: the next call goes on with it.
  if (IsTimeout(err)) BIO_set_retry_read(b);
  // The library takes 0 as end of stream and -1 as failure; the cause is kept in ioErr_.
  return IsEof(err) ? 0 : -1;
}

int BioWrite(BIO* b, const char* in, int len) {
  auto* s = static_cast<OpenSslStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // Conn::Write sends all of the data or fails, so success is always the full length.
  if (auto err = s->conn_.Write(std::string_view(in, static_cast<size_t>(len)),
                                s->deadline_)) {
    s->ioErr_ = err;
    return -1;
  }
  return len;
}

class OpenSslContext : public TlsContext {
 public:
  OpenSslContext(SSL_CTX* ctx, const TlsFiles& files) : ctx_(ctx) {
    files_ = files;
    // Taken once, in the order cert, key, client CA; Stale compares in the same order.
    stamps_ = {StampOf(files.certFile), StampOf(files.keyFile),
               StampOf(files.clientCaFile)};
  }
  ~OpenSslContext() override { SSL_CTX_free(ctx_); }

  errs::Error Init() {
    X509* cert = SSL_CTX_get0_certificate(ctx_);
    std::tm tm{};
    // The expiry is read from the certificate loaded into the context and turned into a time point
    // as UTC via timegm.
    if (!cert || !ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm)) {
      return errs::Error(files_.certFile + ": no validity period");
    }
    notAfter_ = std::chrono::system_clock::from_time_t(timegm(&tm));
    // A result of 0 or less is an expired certificate or one whose time could not be compared, and
    // either refuses it.
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
      return errs::Error(files_.certFile + ": certificate has expired");
    }
    return {};
  }

  bool Stale() const override {
    // True when any of the three files was created, removed, changed or resized since
    // construction.
    return stamps_ != std::vector<Stamp>{StampOf(files_.certFile),
                                         StampOf(files_.keyFile),
                                         StampOf(files_.clientCaFile)};
  }

  std::pair<std::unique_ptr<TlsStream>, errs::Error> Accept(
      Conn& conn, Deadline deadline) override {
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) return {nullptr, errs::Error(LibError("tls"))};
    // Should the handshake fail, the stream is destroyed and frees ssl.
    auto s = std::make_unique<OpenSslStream>(ssl, conn);
    if (auto err = s->Handshake(deadline, &files_)) return {nullptr, err};
    std::unique_ptr<TlsStream> out(std::move(s));
    return {std::move(out), errs::Error()};
  }

 private:
  SSL_CTX* ctx_;
  std::vector<Stamp> stamps_;
};

}  // namespace

std::pair<std::unique_ptr<TlsStream>, errs::Error> TlsConnect(
    Conn& conn, const std::string& caFile, Deadline deadline) {
  ERR_clear_error();
  // One context for every connection of the process to one authority,
  // kept until the process ends (never destroyed, so no exit-time
  // destructor races a connection still open).
  static std::mutex mu;
  static auto* contexts = new std::map<std::string, SSL_CTX*>;
  SSL_CTX* ctx;
  {
    std::lock_guard lock(mu);
    // A CA file seen for the first time gets a null entry, which is filled below.
    SSL_CTX*& c = (*contexts)[caFile];
    if (!c) {
      c = SSL_CTX_new(TLS_client_method());
      if (!c) return {nullptr, errs::Error(LibError("tls"))};
      // Older protocol versions are refused, and the server certificate must verify against
      // caFile.
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      if (SSL_CTX_load_verify_locations(c, caFile.c_str(), nullptr) != 1) {
        SSL_CTX_free(c);
        // Reset to null so the next connection to this authority tries to load it again.
        c = nullptr;
        return {nullptr, errs::Error(LibError("CA " + caFile))};
      }
    }
    ctx = c;
  }
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return {nullptr, errs::Error(LibError("tls"))};
  auto s = std::make_unique<OpenSslStream>(ssl, conn);
  if (auto err = s->Handshake(deadline, nullptr)) return {nullptr, err};
  std::unique_ptr<TlsStream> out(std::move(s));
  return {std::move(out), errs::Error()};
}

std::pair<std::chrono::system_clock::time_point, errs::Error>
CertificateNotAfter(const TlsFiles& files) {
  if (files.certFile.empty()) {
    return {{}, errs::Error("this build takes a certFile (PEM)")};
  }
  ERR_clear_error();
  BIO* in = BIO_new_file(files.certFile.c_str(), "r");
  if (!in) return {{}, errs::Error(LibError("certificate " + files.certFile))};
  // Only the first certificate in the file is read.
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (!cert)
    return {{}, errs::Error(LibError("certificate " + files.certFile))};
  std::tm tm{};
  const bool ok = ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1;
  X509_free(cert);
  if (!ok) return {{}, errs::Error(files.certFile + ": no validity period")};
  return {std::chrono::system_clock::from_time_t(timegm(&tm)), {}};
}

std::pair<std::shared_ptr<TlsContext>, errs::Error> TlsContext::Load(
    const TlsFiles& files) {
  if (files.certFile.empty() || files.keyFile.empty()) {
    return {nullptr, errs::Error("this build takes certFile and keyFile (PEM "
                                 "files); certThumbprint, certSubject and "
                                 "pfxFile are for Windows")};
  }
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return {nullptr, errs::Error(LibError("tls"))};
  // Made before any setting, so ctx is freed by its destructor on every error return below.
  auto out = std::make_shared<OpenSslContext>(ctx, files);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Compression and renegotiation are turned off, and the server's cipher order wins.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(ctx, files.certFile.c_str()) != 1) {
    return {nullptr, errs::Error(LibError("certificate " + files.certFile))};
  }
  const std::string mismatch =
      "key " + files.keyFile + " does not match certificate " + files.certFile;
  if (SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    // The library flags a key that does not match the certificate with this reason; it is reported
    // in plain words.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return {nullptr, errs::Error(mismatch)};
    }
    return {nullptr, errs::Error(LibError("key " + files.keyFile))};
  }
  // Catches a mismatch the load above let through.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return {nullptr,
            errs::Error("key " + files.keyFile +
                        " does not match certificate " + files.certFile)};
  }
  // With a client CA file, clients must present a certificate that verifies against it. Its names
  // are offered to clients when the file can be read as a list.
  if (!files.clientCaFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, files.clientCaFile.c_str(),
                                      nullptr) != 1) {
      return {nullptr,
              errs::Error(LibError("client CA " + files.clientCaFile))};
    }
    if (STACK_OF(X509_NAME)* names =
            SSL_load_client_CA_file(files.clientCaFile.c_str())) {
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       nullptr);
  }
  // Fails the load for a certificate without a readable expiry or one already expired.
  if (auto err = out->Init()) return {nullptr, err};
  return {out, {}};
}

}  // namespace platform
