// The reference document server: answers the eight document requests of the
// gateway over HTTP or HTTPS on loopback, keeps the sign-in in a cookie,
// assembles uploaded chunks and stores each saved HL7 message with its file
// name. Tests drive it in-process; kv_refserver runs it for a person. Faults
// can be injected per request. It never logs passwords, codes or secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/errs/errs.h"

namespace refserver {

struct Domain {
  std::string pk;
  std::string name;
};

struct Account {
  std::string user;
  std::string password;
  std::vector<std::string> domains;  // pks this account may use; empty = all
  std::string totpSecret;  // Base32; non-empty asks for a one-time code
  bool enrol2fa = false;   // hand out a new secret at the next sign-in
};

// A message saved with "HL7_Socket_Document_Add".
struct StoredMessage {
  std::string domainPK;  // the domain the session signed in to
  std::string name;      // "hl7_dc_name" as sent
  std::string bytes;     // the assembled chunks
  std::string path;      // its file in the store directory; empty without
};

struct Config {
  std::vector<Account> accounts;
  std::vector<Domain> domains;
  bool askDomain = false;  // insert the "GetDomain" step into the sign-in
  std::string storeDir;    // non-empty: each message also goes to a file
                           // storeDir/<domain pk>/<sequence>-<name>
                           // (arrival order, never overwritten), and password
                           // changes and enrolled secrets outlive a restart
                           // in storeDir/accounts-state.json
  std::string certFile;    // both set: HTTPS; both empty: plain HTTP
  std::string keyFile;
  std::string bindAddress = "127.0.0.1";  // loopback addresses only
  std::string prefix = "kelvora";         // POST /<prefix>/api
  std::string version = "refserver 1.0";  // "version" of the final document
  // Refuse a wrong user or password with "Success" false (documentError
  // "Invalid username or password") instead of a step document that says so.
  bool passwordRefusalFails = false;
  // Every reply is held back this long after its request was carried out,
  // as over a slow link; requests on other connections go on meanwhile.
  std::chrono::milliseconds replyDelay{0};
  // Keep the request log and the stored messages in memory for the
  // accessors below; a long-running program turns this off.
  bool recordInMemory = true;
  // Called after each stored message, outside the server's lock.
  std::function<void(const StoredMessage&)> onStored;
  // Account lock-out, as directory servers have it: lockoutRefusals
  // refused passwords of one account within lockoutWindow lock it for
  // lockoutDuration, during which its right password is refused too.
  // 0 refusals: off.
  int lockoutRefusals = 0;
  std::chrono::seconds lockoutWindow{0};
  std::chrono::seconds lockoutDuration{0};
};

enum class FaultKind {
  kRefuse,           // "Success" false with text as "documentError"; the
                     // request is not carried out
  kHttp500,          // carried out; the valid reply goes with status 500
  kDelay,            // carried out; the reply is held back for delay
  kCloseConnection,  // not carried out; the reply headers promise a body
                     // that never comes, then the connection closes
  kRawBody,          // not carried out; text is sent as the reply body
  kLoseReply,        // carried out; then as kCloseConnection: the client
                     // cannot tell whether it was
};

struct Fault {
  FaultKind kind = FaultKind::kRefuse;
  std::string documentId;  // the "requestedDocumentID" hit; empty = any
  int nth = 0;  // hit the nth matching request counted from when the fault
                // was added (1 = the next one); 0 = every matching request
  std::chrono::milliseconds delay{0};
  std::string text = "Refused by the reference server";
  // Non-empty: only requests that save a document ("Document" beside the
  // parameters) under this file name ("hl7_dc_name") match.
  std::string fileName;
  // Non-zero: the reply goes with this HTTP status instead of the usual one.
  int status = 0;

  static Fault Refuse(std::string documentId, int nth,
                      std::string documentError =
                          "Refused by the reference "
                          "server");
  // Every save of the document named fileName is refused, as a server does
  // with a document it will not keep; other documents are saved. A non-zero
  // status sends the refusal with that HTTP status (a 5xx: a server failing
  // while it handles the save).
  static Fault RefuseFile(std::string fileName, std::string documentError,
                          int status = 0);
  static Fault Http500(std::string documentId, int nth);
  static Fault Delay(std::string documentId, int nth,
                     std::chrono::milliseconds delay);
  static Fault CloseConnection(std::string documentId, int nth);
  // The request is carried out and its reply lost on the way.
  static Fault LoseReply(std::string documentId, int nth);
  // A truncated envelope that is not valid JSON.
  static Fault Malformed(std::string documentId, int nth);
  // Any reply body, valid or not, in place of the server's answer.
  static Fault Raw(std::string documentId, int nth, std::string body);
};

// One request as the server saw it (tests only: it holds whatever the
// request carried, credentials included).
struct RequestRecord {
  std::string documentId;  // empty when the body was not a parameter list
  std::string cookie;      // the Cookie header, empty when none
  std::string contentType;
  std::string body;
  int remotePort = 0;  // the client's end of the connection
  int status = 0;      // HTTP status answered; 0 when the connection was closed
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on bindAddress; port 0 picks a free one. The bound port.
  std::pair<int, errs::Error> Start(int port = 0);
  // Waits up to a second for connections a client still keeps open: drop
  // the sessions first.
  void Stop();
  int Port() const;
  bool UsesTls() const;

  void AddFault(Fault fault);
  void ClearFaults();

  std::vector<StoredMessage> StoredMessages() const;
  std::vector<RequestRecord> RequestLog() const;
  // The requestedDocumentID of every request, in arrival order.
  std::vector<std::string> RequestedIds() const;
  void ClearRequestLog();
  std::optional<std::string> Password(const std::string& user) const;
  std::optional<std::string> TotpSecret(const std::string& user) const;
  // Refused passwords of user (a locked account's included), and how often
  // the lock-out policy locked it.
  int RefusedSignIns(const std::string& user) const;
  int Lockouts(const std::string& user) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace refserver
