// The reference server: HTTP(S) through cpp-httplib, one lock around all
// state, each request routed by its "requestedDocumentID" to the sign-in
// steps or the document store and answered with one document, unless a
// fault injected by a test changes the answer.
#include "refserver/refserver.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "kv6api/kvdoc.h"
#include "platform/socket.h"
#include "refserver/document_store.h"
#include "refserver/server_docs.h"
#include "refserver/sign_in.h"

namespace refserver {

Fault Fault::Refuse(std::string documentId, int nth,
                    std::string documentError) {
  // The order is kind, document id, nth, delay, text. An empty document id matches every request,
  // and nth 0 matches every time.
  return {FaultKind::kRefuse,
          std::move(documentId),
          nth,
          {},
          std::move(documentError)};
}
Fault Fault::RefuseFile(std::string fileName, std::string documentError,
                        int status) {
  // Restricted by file name to HL7_Socket_Document_Add. A status of 0 keeps the usual HTTP status.
  Fault f = Refuse("HL7_Socket_Document_Add", 0, std::move(documentError));
  f.fileName = std::move(fileName);
  f.status = status;
  return f;
}
Fault Fault::Http500(std::string documentId, int nth) {
  return {FaultKind::kHttp500, std::move(documentId), nth, {}, ""};
}
Fault Fault::Delay(std::string documentId, int nth,
                   std::chrono::milliseconds delay) {
  return {FaultKind::kDelay, std::move(documentId), nth, delay, ""};
}
Fault Fault::CloseConnection(std::string documentId, int nth) {
  return {FaultKind::kCloseConnection, std::move(documentId), nth, {}, ""};
}
Fault Fault::LoseReply(std::string documentId, int nth) {
  return {FaultKind::kLoseReply, std::move(documentId), nth, {}, ""};
}
Fault Fault::Malformed(std::string documentId, int nth) {
  // Sent through Raw: a body that stops partway through its JSON.
  return Raw(std::move(documentId), nth, "{\"o\": {\"i\": {\"cmds\": [");
}
Fault Fault::Raw(std::string documentId, int nth, std::string body) {
  return {FaultKind::kRawBody, std::move(documentId), nth, {}, std::move(body)};
}

namespace {

constexpr char kCookieName[] = "KVSID";

// Each open connection holds a worker while its client keeps it alive, and
// each delayed reply holds one while it waits: enough for a gateway that
// uploads with up to 64 sessions at once, plus a few short-lived clients.
constexpr size_t kWorkerThreads = 72;

// Start refuses any bind address that is not "::1", "localhost" or one starting with "127.".
bool IsLoopback(const std::string& address) {
  return address == "::1" || address == "localhost" ||
         address.rfind("127.", 0) == 0;
}

// Takes the text after "KVSID=" up to the next ';', or to the end of the header. It gives ""
// without the cookie.
std::string CookieValue(const std::string& header) {
  std::string key = std::string(kCookieName) + "=";
  size_t at = header.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = header.find(';', start);
  return header.substr(start, end == std::string::npos ? end : end - start);
}

// What a browser-like client holds through its cookie.
struct Visitor {
  // Each visitor keeps its sign-in progress, its signed-in member and its open uploads until
  // SS_Disconnect.
  SignIn signIn;
  std::optional<Member> member;  // set once signed in
  Uploads uploads;
};

// setCookie is set only when a new visitor is created. stored is set only by a successful
// HL7_Socket_Document_Add.
struct Outcome {
  ezjson::Map doc;
  int status = 200;
  std::string setCookie = {};
  std::optional<StoredMessage> stored = {};
};

// seen counts every request that matched this fault, whether or not it fired.
struct ActiveFault {
  Fault fault;
  int seen = 0;
};

}  // namespace

// Everything but cfg, http, thread and port is read and changed only under mu. The delay wait also
// runs on mu through stopCv.
struct Server::Impl {
  explicit Impl(Config c)
      : cfg(std::move(c)), signInSteps(cfg), store(cfg.storeDir) {}

  void Handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> TakeFault(const std::string& documentId,
                                 const std::string& fileName);
  Outcome Process(const std::string& documentId, const ezjson::Map& pl,
                  const std::string& cookie);
  // A new sign-in for the client, with a cookie when it has none yet.
  Outcome BeginSignIn(const std::string& cookie);
  Outcome SignedInRequest(const std::string& documentId, Visitor& v,
                          const ezjson::Map& pl);

  Config cfg;
  mutable std::mutex mu;
  SignInSteps signInSteps;  // under mu
  DocumentStore store;      // under mu
  std::condition_variable stopCv;
  bool stopping = false;
  std::map<std::string, Visitor> visitors;  // by cookie value
  std::vector<ActiveFault> faults;
  std::vector<StoredMessage> stored;
  std::vector<RequestRecord> log;

  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int port = 0;
};

// Every matching fault counts the request, even when an earlier one already fired, and the first
// in insertion order whose nth is 0 or equals its count is returned. For example, Http500("X", 2)
// fires on the second X request only. Faults stay until ClearFaults.
std::optional<Fault> Server::Impl::TakeFault(const std::string& documentId,
                                             const std::string& fileName) {
  std::optional<Fault> hit;
  for (auto& f : faults) {
    if (!f.fault.documentId.empty() && f.fault.documentId != documentId) {
      continue;
    }
    if (!f.fault.fileName.empty() && f.fault.fileName != fileName) continue;
    ++f.seen;
    if (!hit && (f.fault.nth == 0 || f.seen == f.fault.nth)) hit = f.fault;
  }
  return hit;
}

void Server::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  // Parsing happens outside the lock. A body that does not parse gets an empty document id and
  // file name.
  auto [pl, plErr] = RequestParams(req.body);
  std::string documentId =
      plErr ? ""
            : ezjson::GetString(pl, {"params", "requestedDocumentID"}).first;
  std::string cookie = CookieValue(req.get_header_value("Cookie"));

  Outcome out;
  std::optional<Fault> fault;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The file name comes from Document.hl7_dc_name, which lets a RefuseFile fault pick one upload
    // by its name.
    fault = TakeFault(
        documentId,
        plErr ? ""
              : kv6api::StrFieldFromDoc(0, "hl7_dc_name",
                                        ezjson::GetMap(pl, {"Document"}).first)
                    .first);
    // With no fault the kind is a placeholder, because every branch below also tests fault.
    FaultKind kind = fault ? fault->kind : FaultKind::kHttp500;
    if (fault && kind == FaultKind::kRefuse) {
      out.doc = Refusal(fault->text);
    } else if (fault && kind == FaultKind::kLoseReply && !plErr) {
      out = Process(documentId, pl, cookie);
    } else if (fault &&
               (kind == FaultKind::kCloseConnection ||
                kind == FaultKind::kLoseReply || kind == FaultKind::kRawBody)) {
      // answered below without a document
    } else if (plErr) {
      out.doc = Refusal("Malformed request");
      out.status = 400;
    } else {
      out = Process(documentId, pl, cookie);
    }
    // A fault's own status wins over the 500 and over the status from processing.
    if (fault && kind == FaultKind::kHttp500) out.status = 500;
    if (fault && fault->status != 0) out.status = fault->status;
    if (cfg.recordInMemory) {
      // The log shows status 0 for a reply that never arrives and 200 for a raw body.
      int status = fault && (kind == FaultKind::kCloseConnection ||
                             kind == FaultKind::kLoseReply)
                       ? 0
                   : fault && kind == FaultKind::kRawBody ? 200
                                                          : out.status;
      log.push_back({documentId, req.get_header_value("Cookie"),
                     req.get_header_value("Content-Type"), req.body,
                     req.remote_port, status});
      if (out.stored) stored.push_back(*out.stored);
    }
  }
  // Runs outside the lock, so a slow callback does not hold up other requests. It can be called
  // from several workers at once.
  if (out.stored && cfg.onStored) cfg.onStored(*out.stored);

  // The configured delay and a Delay fault add up, for example 200 ms plus 500 ms gives 700 ms.
  auto delay = cfg.replyDelay;
  if (fault && fault->kind == FaultKind::kDelay) delay += fault->delay;
  if (delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu);
    // wait_for releases mu while waiting, and Stop sets stopping and notifies, so a pending delay
    // ends at once on shutdown.
    stopCv.wait_for(lock, delay, [this] { return stopping; });
  }
  if (fault && (fault->kind == FaultKind::kCloseConnection ||
                fault->kind == FaultKind::kLoseReply)) {
    // The provider announces 64 bytes and then returns false, so httplib gives up on the reply and
    // the client gets no body.
    res.set_content_provider(
        64, "application/json",
        [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (fault && fault->kind == FaultKind::kRawBody) {
    res.set_content(fault->text, "application/json");
    return;
  }
  res.status = out.status;
  if (!out.setCookie.empty()) res.set_header("Set-Cookie", out.setCookie);
  res.set_content(ReplyBody(out.doc), "application/json");
}

Outcome Server::Impl::Process(const std::string& documentId,
                              const ezjson::Map& pl,
                              const std::string& cookie) {
  std::string recordPK = ezjson::GetString(pl, {"params", "RecordPK"}).first;
  // Without a RecordPK the request starts a new sign-in; with one it asks for the current step.
  if (documentId == "SS_GetCurrentAuthStepDoc" && recordPK.empty()) {
    return BeginSignIn(cookie);
  }
  if (documentId == "SS_Disconnect") {
    // Drops the visitor with its sign-in and uploads. An unknown cookie is no error.
    visitors.erase(cookie);
    return {NewDoc({}, {})};
  }
  auto it = visitors.find(cookie);
  Visitor* v = it == visitors.end() ? nullptr : &it->second;

  if (documentId == "SS_GetCurrentAuthStepDoc" ||
      documentId == "SS_SaveCurrentAuthStepDoc") {
    // The RecordPK must equal the token of this visitor's own sign-in.
    if (!v || v->signIn.authToken.empty() || v->signIn.authToken != recordPK) {
      return {Refusal("Unknown sign-in record")};
    }
    return {documentId == "SS_GetCurrentAuthStepDoc"
                ? signInSteps.Current(v->signIn, v->member)
                : signInSteps.Save(v->signIn, pl)};
  }
  static const char* kSignedInOnly[] = {
      "ADM_PA_Change_Password_Get_Empty", "ADM_PA_Change_Password",
      "HL7_Socket_Document_Empty", "FILE_Upload_Chunk",
      "HL7_Socket_Document_Add"};
  // Unknown ids are refused before the sign-in check.
  if (std::find(std::begin(kSignedInOnly), std::end(kSignedInOnly),
                documentId) == std::end(kSignedInOnly)) {
    return {Refusal("Unknown requestedDocumentID")};
  }
  if (!v || !v->member) return {Refusal("Not signed in")};
  return SignedInRequest(documentId, *v, pl);
}

Outcome Server::Impl::SignedInRequest(const std::string& documentId, Visitor& v,
                                      const ezjson::Map& pl) {
  if (documentId == "ADM_PA_Change_Password_Get_Empty") {
    return {NewDoc(
        {{"NewPassword", "String", true}, {"repeatPassword", "String", true}},
        {{"", ""}})};
  }
  if (documentId == "ADM_PA_Change_Password") {
    return {signInSteps.ChangePassword(v.member->user, pl)};
  }
  if (documentId == "HL7_Socket_Document_Empty") {
    return {store.NewUpload(v.uploads)};
  }
  if (documentId == "FILE_Upload_Chunk") return {store.Chunk(v.uploads, pl)};
  // Only HL7_Socket_Document_Add is left at this point.
  auto [doc, stored] = store.Add(v.uploads, v.member->domainPK, pl);
  return {doc, 200, "", std::move(stored)};
}

// A known cookie keeps its visitor, member and uploads, and only restarts the sign-in. An unknown
// or empty cookie gets a new 16-hex-digit id and a Set-Cookie.
Outcome Server::Impl::BeginSignIn(const std::string& cookie) {
  Outcome out;
  std::string id = cookie;
  if (!visitors.count(id)) {
    id = RandomHex(16);
    out.setCookie = std::string(kCookieName) + "=" + id + "; Path=/; HttpOnly";
  }
  Visitor& v = visitors[id];
  v.signIn = signInSteps.Begin();
  out.doc = signInSteps.Current(v.signIn, v.member);
  return out;
}

Server::Server(Config config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

// Stops the server first, so the accept thread is joined before Impl goes away.
Server::~Server() { Stop(); }

std::pair<int, errs::Error> Server::Start(int port) {
  Impl& s = *impl_;
  // Stop resets http, so a stopped server may start again.
  if (s.http) return {0, errs::Error("refserver: already started")};
  if (!IsLoopback(s.cfg.bindAddress)) {
    return {0, errs::Error("refserver: bind address " + s.cfg.bindAddress +
                           " is not a loopback address")};
  }
  if (s.cfg.certFile.empty() != s.cfg.keyFile.empty()) {
    return {0, errs::Error("refserver: TLS needs both certificate and key")};
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Saved account changes are loaded before the first request can see the accounts.
    if (auto err = s.signInSteps.LoadState()) return {0, err};
  }
  // A client that gives up early must not kill the process on our write.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<httplib::Server> http;
  if (s.cfg.certFile.empty()) {
    http = std::make_unique<httplib::Server>();
  } else {
    http = std::make_unique<httplib::SSLServer>(s.cfg.certFile.c_str(),
                                                s.cfg.keyFile.c_str());
    if (!http->is_valid()) {
      return {0, errs::Error("refserver: cannot load TLS certificate " +
                             s.cfg.certFile + " or key " + s.cfg.keyFile)};
    }
  }
  // Replaces the default pool with kWorkerThreads workers.
  http->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // The library listens with a queue of five: a sixth client connecting at
  // the same moment waits a second for its retry. The socket it is about to
  // bind is noted here, and its queue widened once it listens.
  int listenFd = -1;
  // The callback runs while the socket is bound, so listenFd holds the listening socket by the
  // time WidenListenQueue runs.
  http->set_socket_options([&listenFd](socket_t sock) {
    httplib::default_socket_options(sock);
    listenFd = sock;
  });
  // Up to 1000 requests may share one kept-alive connection.
  http->set_keep_alive_max_count(1000);
  // Stop() waits for idle kept-alive connections to time out.
  http->set_keep_alive_timeout(1);
  http->set_tcp_nodelay(true);  // headers and body go out in two writes
  http->Post("/" + s.cfg.prefix + "/api",
             [&s](const httplib::Request& req, httplib::Response& res) {
               s.Handle(req, res);
             });
  // Port 0 takes whatever free port bind_to_any_port returns. A fixed port gives that port, or -1
  // when the bind fails.
  int bound = port == 0 ? http->bind_to_any_port(s.cfg.bindAddress)
              : http->bind_to_port(s.cfg.bindAddress, port) ? port
                                                            : -1;
  if (bound < 0) {
    return {0, errs::Error("refserver: cannot listen on " + s.cfg.bindAddress +
                           ":" + std::to_string(port))};
  }
  if (auto err = platform::WidenListenQueue(listenFd)) {
    return {0, errs::Error("refserver: " + err.text())};
  }
  s.http = std::move(http);
  s.port = bound;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Reset so that after a restart delayed replies wait again.
    s.stopping = false;
  }
  // The accept loop runs on its own thread. It refers to s, which lives as long as the Server.
  s.thread = std::thread([&s] { s.http->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!s.http->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {bound, {}};
}

// stopping is set and waiters woken before http->stop, so delayed replies end instead of holding
// workers that stop waits for. After the join and reset, a second Stop does nothing.
void Server::Stop() {
  Impl& s = *impl_;
  if (!s.http) return;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
  }
  s.stopCv.notify_all();
  s.http->stop();
  s.thread.join();
  s.http.reset();
}

// 0 until the first successful Start.
int Server::Port() const { return impl_->port; }
bool Server::UsesTls() const { return !impl_->cfg.certFile.empty(); }

// A new fault starts with seen 0, so its nth counts from the next matching request.
void Server::AddFault(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back({std::move(fault)});
}

void Server::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

// Filled only when recordInMemory is on.
std::vector<StoredMessage> Server::StoredMessages() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->stored;
}

std::vector<RequestRecord> Server::RequestLog() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

std::vector<std::string> Server::RequestedIds() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::string> ids;
  for (const auto& r : impl_->log) ids.push_back(r.documentId);
  return ids;
}

void Server::ClearRequestLog() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

// The current password, including any change made through ADM_PA_Change_Password. An unknown user
// gives nullopt.
std::optional<std::string> Server::Password(const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (const Account* a = impl_->signInSteps.FindAccount(user)) {
    return a->password;
  }
  return std::nullopt;
}

int Server::RefusedSignIns(const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->signInSteps.RefusedSignIns(user);
}

int Server::Lockouts(const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->signInSteps.Lockouts(user);
}

// A secret handed out by enrolment shows here too. An unknown user gives nullopt.
std::optional<std::string> Server::TotpSecret(const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (const Account* a = impl_->signInSteps.FindAccount(user)) {
    return a->totpSecret;
  }
  return std::nullopt;
}

}  // namespace refserver
