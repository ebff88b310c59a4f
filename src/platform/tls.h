// TLS for the listening side of a connection: a port's certificate and key,
// and optionally the authority its clients' certificates must chain to. A
// context is made once from its files and shared by the connections that
// begin under it; a replaced file makes a new context for the connections
// that follow, while those already open keep theirs. Each operating system
// implements it in one file (posix/tls_openssl.cc, win32/tls_win.cc).
//
// Protocols are TLS 1.2 and 1.3 only, ciphers the library's defaults,
// without compression, and a client may not renegotiate.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "support/errs/errs.h"

namespace platform {

struct TlsFiles {
  // Linux: PEM files.
  std::string certFile;  // PEM: the certificate, then any intermediates
  std::string keyFile;   // PEM: its private key
  // Windows: the certificate and its key either from the machine's
  // personal store ("MY"), by the SHA-1 thumbprint Windows shows or by
  // subject, or from a PFX (PKCS#12) file and its password (a secret:
  // never logged).
  std::string certThumbprint;
  // By subject (the whole subject as "CN=mllp,O=Hospital", or a common
  // name): of the certificates in the store that carry it, are valid now
  // and have a private key this account may use, the newest (a renewal
  // archives the one it replaces: archived ones are skipped). The store is
  // looked at again every storeLookEvery: a context whose certificate is no
  // longer the one chosen is stale then.
  std::string certSubject;
  std::chrono::milliseconds storeLookEvery{std::chrono::hours(1)};
  std::string pfxFile;
  std::string pfxPassword;
  // PEM: the authorities a client certificate must chain to (on Windows
  // too: a file, not a store). Empty: no client certificate is asked for.
  std::string clientCaFile;
  // When not empty, a client certificate must carry one of these subjects,
  // either its whole subject as "CN=lab,O=Hospital" or its common name.
  std::vector<std::string> clientSubjects;
  bool operator==(const TlsFiles&) const = default;
};

// Whether a client certificate with subject (written as "CN=lab,O=Hospital")
// and these common names is one of accepted (see clientSubjects): its whole
// subject is listed, or it has common names and each of them is. A subject
// naming "lab" and "rogue" is not "lab".
bool SubjectAccepted(const std::string& subject,
                     const std::vector<std::string>& commonNames,
                     const std::vector<std::string>& accepted);

// A TLS stream over a connection the caller keeps open (and owns) while the
// stream lives. Reads and writes come from one thread at a time; Shutdown
// from any.
class TlsStream : public Stream {
 public:
  // The subject of the client's accepted certificate ("CN=lab,O=Hospital");
  // empty when the client sent none.
  virtual const std::string& PeerSubject() const = 0;
  // "TLSv1.3" and the like.
  virtual std::string Protocol() const = 0;
  // Tells the peer the stream ends here (close_notify), so it can tell a
  // complete stream from a cut one; waits until deadline at most to send
  // it, and not for the peer's. Nothing is sent on a stream that failed.
  // Call before the connection closes, once reads and writes are over.
  virtual void Close(Deadline deadline) = 0;
};

class TlsContext {
 public:
  // Reads the files; an error when one cannot be read, the key does not
  // match the certificate, or the certificate has expired.
  static std::pair<std::shared_ptr<TlsContext>, errs::Error> Load(
      const TlsFiles& files);
  virtual ~TlsContext() = default;

  const TlsFiles& files() const { return files_; }
  // When the certificate stops being valid.
  std::chrono::system_clock::time_point NotAfter() const { return notAfter_; }
  // Whether a file it was made from has changed since (another modification
  // time or size, or gone).
  virtual bool Stale() const = 0;
  // The server side of the handshake over conn, which must end by
  // deadline. A client that does not speak TLS, offers too old a protocol,
  // or whose certificate is missing, does not chain or carries a subject
  // not accepted, fails with the reason.
  virtual std::pair<std::unique_ptr<TlsStream>, errs::Error> Accept(
      Conn& conn, Deadline deadline) = 0;

 protected:
  TlsFiles files_;
  std::chrono::system_clock::time_point notAfter_{};
};

// When the certificate of files stops being valid, read from the
// certificate alone (never the key and without locking anything), so a
// status query can ask while the gateway serves.
std::pair<std::chrono::system_clock::time_point, errs::Error>
CertificateNotAfter(const TlsFiles& files);

// The client side of a handshake over conn (load tools and tests): the
// server's certificate must chain to caFile; its name is not checked.
std::pair<std::unique_ptr<TlsStream>, errs::Error> TlsConnect(
    Conn& conn, const std::string& caFile, Deadline deadline);

}  // namespace platform
