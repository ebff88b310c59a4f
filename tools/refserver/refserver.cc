// The reference server: HTTP(S) through cpp-httplib, one lock around all
// state, each request answered with one document.
#include "refserver/refserver.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "kv6api/kvdoc.h"
#include "kv6api/login.h"
#include "kv6api/otp.h"
#include "platform/socket.h"
#include "refserver/account_state.h"
#include "refserver/server_docs.h"

namespace refserver {

namespace fs = std::filesystem;

Fault Fault::Refuse(std::string documentId, int nth,
                    std::string documentError) {
  return {FaultKind::kRefuse,
          std::move(documentId),
          nth,
          {},
          std::move(documentError)};
}
Fault Fault::RefuseFile(std::string fileName, std::string documentError,
                        int status) {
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

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// 32 Base32 characters: 20 random bytes, no padding needed.
std::string NewTotpSecret() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<unsigned char> raw(32);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  std::string out;
  for (unsigned char b : raw) out += kAlphabet[b & 31];
  return out;
}

bool IsLoopback(const std::string& address) {
  return address == "::1" || address == "localhost" ||
         address.rfind("127.", 0) == 0;
}

// A name that stays one directory entry below the store directory.
bool SafeFileName(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name[0] != '.' &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string DirName(const std::string& domainPK) {
  if (domainPK.empty()) return "nodomain";
  std::string out;
  for (char c : domainPK) {
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'
               ? c
               : '_';
  }
  return out;
}

// Stored files are "<sequence>-<name>": clients reuse names (a gateway's
// spool numbering starts over), and a watcher reads them in arrival order.
constexpr int kSequenceDigits = 9;

std::string SequencedName(uint64_t sequence, const std::string& name) {
  std::string digits = std::to_string(sequence);
  if (digits.size() < kSequenceDigits) {
    digits.insert(0, kSequenceDigits - digits.size(), '0');
  }
  return digits + "-" + name;
}

// The highest sequence among the stored files in dir, 0 when none.
uint64_t HighestSequence(const fs::path& dir) {
  uint64_t highest = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string file = entry.path().filename().string();
    size_t dash = file.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 18 ||
        !std::all_of(file.begin(), file.begin() + dash,
                     [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    highest = std::max<uint64_t>(highest, std::stoull(file.substr(0, dash)));
  }
  return highest;
}

std::string CookieValue(const std::string& header) {
  std::string key = std::string(kCookieName) + "=";
  size_t at = header.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = header.find(';', start);
  return header.substr(start, end == std::string::npos ? end : end - start);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return s;
}

ezjson::Map StepDoc(const std::string& nextStep) {
  ezjson::Map doc = NewDoc({}, {});
  ezjson::SetString(doc, nextStep, {"CustomObject", "NextStep"});
  return doc;
}

struct Upload {
  int64_t total = 0;
  int64_t received = 0;
  std::string bytes;
};

struct SignIn {
  std::string authToken;
  std::string step;  // the step the next save completes
  std::string user = {};
  std::string pendingSecret = {};  // enrolment: the secret shown to the client
  std::string domainPK = {};
};

// What a browser-like client holds through its cookie.
struct Visitor {
  SignIn signIn;
  bool signedIn = false;
  std::string user;
  std::string domainPK;
  std::map<std::string, Upload> uploads;
};

struct Outcome {
  ezjson::Map doc;
  int status = 200;
  std::string setCookie = {};
  std::optional<StoredMessage> stored = {};
};

// The refusals of one account's passwords, for the lock-out policy.
struct Refusals {
  std::deque<std::chrono::steady_clock::time_point> recent;  // in the window
  std::chrono::steady_clock::time_point lockedUntil{};
  int total = 0;
  int lockouts = 0;
};

struct ActiveFault {
  Fault fault;
  int seen = 0;
};

}  // namespace

struct Server::Impl {
  explicit Impl(Config c) : cfg(std::move(c)), configured(cfg.accounts) {}

  void Handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> TakeFault(const std::string& documentId,
                                 const std::string& fileName);
  Outcome Process(const std::string& documentId, const ezjson::Map& pl,
                  const std::string& cookie);
  Outcome GetStep(const std::string& recordPK, const std::string& cookie);
  Outcome SaveStep(Visitor& v, const ezjson::Map& pl);
  Outcome FinishStep(Visitor& v);
  Outcome Chunk(Visitor& v, const ezjson::Map& pl);
  Outcome AddMessage(Visitor& v, const ezjson::Map& pl);
  Outcome ChangePassword(Visitor& v, const ezjson::Map& pl);
  errs::Error WriteToStore(StoredMessage& m);
  errs::Error SaveAccounts() const;

  Account* FindAccount(const std::string& user);
  std::vector<const Domain*> DomainsOf(const Account& a) const;
  std::string NextAfterPassword(const Account& a) const;
  std::string NextAfterSecondFactor() const;
  // Whether the password sign-in of user may go on; counts a refusal
  // (refused: the password was wrong) and locks the account by the policy.
  bool LockedOut(const std::string& user);
  void NoteRefusal(const std::string& user);

  Config cfg;
  const std::vector<Account> configured;  // as the settings gave them
  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::map<std::string, Visitor> visitors;  // by cookie value
  std::vector<ActiveFault> faults;
  std::map<std::string, Refusals> refusals;  // by user
  std::vector<StoredMessage> stored;
  std::vector<RequestRecord> log;
  // The last sequence used in each domain directory, read from the
  // directory at its first message.
  std::map<fs::path, uint64_t> lastSequence;

  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int port = 0;
};

Account* Server::Impl::FindAccount(const std::string& user) {
  for (auto& a : cfg.accounts) {
    if (a.user == user) return &a;
  }
  return nullptr;
}

std::vector<const Domain*> Server::Impl::DomainsOf(const Account& a) const {
  std::vector<const Domain*> out;
  for (const auto& d : cfg.domains) {
    if (a.domains.empty() || std::find(a.domains.begin(), a.domains.end(),
                                       d.pk) != a.domains.end()) {
      out.push_back(&d);
    }
  }
  return out;
}

bool Server::Impl::LockedOut(const std::string& user) {
  if (cfg.lockoutRefusals <= 0) return false;
  return std::chrono::steady_clock::now() < refusals[user].lockedUntil;
}

void Server::Impl::NoteRefusal(const std::string& user) {
  Refusals& r = refusals[user];
  ++r.total;
  if (cfg.lockoutRefusals <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < r.lockedUntil) return;  // already locked
  r.recent.push_back(now);
  while (now - r.recent.front() > cfg.lockoutWindow) r.recent.pop_front();
  if (static_cast<int>(r.recent.size()) >= cfg.lockoutRefusals) {
    r.lockedUntil = now + cfg.lockoutDuration;
    r.recent.clear();
    ++r.lockouts;
  }
}

std::string Server::Impl::NextAfterSecondFactor() const {
  return cfg.askDomain ? "GetDomain" : "LoginStep";
}

std::string Server::Impl::NextAfterPassword(const Account& a) const {
  if (a.enrol2fa || !a.totpSecret.empty()) return "SetupInernalAuth2";
  return NextAfterSecondFactor();
}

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
  auto [pl, plErr] = RequestParams(req.body);
  std::string documentId =
      plErr ? ""
            : ezjson::GetString(pl, {"params", "requestedDocumentID"}).first;
  std::string cookie = CookieValue(req.get_header_value("Cookie"));

  Outcome out;
  std::optional<Fault> fault;
  {
    std::lock_guard<std::mutex> lock(mu);
    fault = TakeFault(
        documentId,
        plErr ? ""
              : kv6api::StrFieldFromDoc(0, "hl7_dc_name",
                                        ezjson::GetMap(pl, {"Document"}).first)
                    .first);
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
    if (fault && kind == FaultKind::kHttp500) out.status = 500;
    if (fault && fault->status != 0) out.status = fault->status;
    if (cfg.recordInMemory) {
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
  if (out.stored && cfg.onStored) cfg.onStored(*out.stored);

  auto delay = cfg.replyDelay;
  if (fault && fault->kind == FaultKind::kDelay) delay += fault->delay;
  if (delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu);
    stopCv.wait_for(lock, delay, [this] { return stopping; });
  }
  if (fault && (fault->kind == FaultKind::kCloseConnection ||
                fault->kind == FaultKind::kLoseReply)) {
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
  if (documentId == "SS_GetCurrentAuthStepDoc" && recordPK.empty()) {
    return GetStep(recordPK, cookie);
  }
  if (documentId == "SS_Disconnect") {
    visitors.erase(cookie);
    return {NewDoc({}, {})};
  }
  auto it = visitors.find(cookie);
  Visitor* v = it == visitors.end() ? nullptr : &it->second;

  if (documentId == "SS_GetCurrentAuthStepDoc" ||
      documentId == "SS_SaveCurrentAuthStepDoc") {
    if (!v || v->signIn.authToken.empty() || v->signIn.authToken != recordPK) {
      return {Refusal("Unknown sign-in record")};
    }
    return documentId == "SS_GetCurrentAuthStepDoc" ? GetStep(recordPK, cookie)
                                                    : SaveStep(*v, pl);
  }
  static const char* kSignedInOnly[] = {
      "ADM_PA_Change_Password_Get_Empty", "ADM_PA_Change_Password",
      "HL7_Socket_Document_Empty", "FILE_Upload_Chunk",
      "HL7_Socket_Document_Add"};
  if (std::find(std::begin(kSignedInOnly), std::end(kSignedInOnly),
                documentId) == std::end(kSignedInOnly)) {
    return {Refusal("Unknown requestedDocumentID")};
  }
  if (!v || !v->signedIn) return {Refusal("Not signed in")};

  if (documentId == "ADM_PA_Change_Password_Get_Empty") {
    return {NewDoc(
        {{"NewPassword", "String", true}, {"repeatPassword", "String", true}},
        {{"", ""}})};
  }
  if (documentId == "ADM_PA_Change_Password") return ChangePassword(*v, pl);
  if (documentId == "HL7_Socket_Document_Empty") {
    std::string token = RandomHex(12);
    v->uploads[token] = Upload{};
    return {NewDoc({{"hl7_dc_pk"}, {"hl7_dc_name"}, {"hl7_dc_name_token"}},
                   {{"", "", token}})};
  }
  if (documentId == "FILE_Upload_Chunk") return Chunk(*v, pl);
  return AddMessage(*v, pl);
}

Outcome Server::Impl::GetStep(const std::string& recordPK,
                              const std::string& cookie) {
  Outcome out;
  if (recordPK.empty()) {
    std::string id = cookie;
    if (!visitors.count(id)) {
      id = RandomHex(16);
      out.setCookie =
          std::string(kCookieName) + "=" + id + "; Path=/; HttpOnly";
    }
    Visitor& v = visitors[id];
    v.signIn = SignIn{RandomHex(16), "UserName"};
    out.doc = NewDoc({{"authToken"}, {"user"}}, {{v.signIn.authToken, ""}});
    ezjson::SetString(out.doc, "UserName", {"CustomObject", "NextStep"});
    return out;
  }
  Visitor& v = visitors[cookie];
  SignIn& s = v.signIn;
  if (s.step == "UserName") {
    out.doc = NewDoc({{"authToken"}, {"user"}}, {{s.authToken, ""}});
  } else if (s.step == "Password") {
    out.doc = NewDoc({{"pwd", "String", true}}, {{""}});
  } else if (s.step == "SetupInernalAuth2") {
    Account* a = FindAccount(s.user);
    if (a && a->enrol2fa) {
      if (s.pendingSecret.empty()) s.pendingSecret = NewTotpSecret();
      out.doc = NewDoc({{"manualCode"}, {"authCode"}}, {{s.pendingSecret, ""}});
    } else {
      out.doc = NewDoc({{"authCode"}}, {{""}});
    }
  } else if (s.step == "GetDomain") {
    std::vector<Row> rows;
    if (Account* a = FindAccount(s.user)) {
      for (const Domain* d : DomainsOf(*a)) rows.push_back({d->pk, d->name});
    }
    out.doc = NewDoc({{"DomainPK"}, {"DomainName"}}, rows);
    (*out.doc)["filteredRecords"] = static_cast<int64_t>(rows.size());
  } else {
    return FinishStep(v);
  }
  ezjson::SetString(out.doc, s.step, {"CustomObject", "NextStep"});
  return out;
}

Outcome Server::Impl::FinishStep(Visitor& v) {
  SignIn& s = v.signIn;
  std::string domainPK = s.domainPK;
  if (domainPK.empty()) {
    if (Account* a = FindAccount(s.user); a && !DomainsOf(*a).empty()) {
      domainPK = DomainsOf(*a).front()->pk;
    }
  }
  std::string domainName;
  for (const auto& d : cfg.domains) {
    if (d.pk == domainPK) domainName = d.name;
  }
  v.signedIn = true;
  v.user = s.user;
  v.domainPK = domainPK;
  ezjson::Map doc = StepDoc("LoginStep");
  ezjson::SetString(doc, domainName, {"CustomObject", "DomainName"});
  ezjson::SetString(doc, domainPK, {"CustomObject", "DomainPK"});
  ezjson::SetString(doc, s.user, {"CustomObject", "User"});
  (*doc)["version"] = cfg.version;
  return {doc};
}

Outcome Server::Impl::SaveStep(Visitor& v, const ezjson::Map& pl) {
  SignIn& s = v.signIn;
  ezjson::Map doc = ezjson::GetMap(pl, {"Document"}).first;
  if (s.step == "UserName") {
    auto [user, err] = kv6api::StrFieldFromDoc(0, "user", doc);
    if (err || user.empty()) return {Refusal("User name is required")};
    s.user = user;
    s.step = "Password";
    return {StepDoc(s.step)};
  }
  if (s.step == "Password") {
    auto [pwd, err] = kv6api::StrFieldFromDoc(0, "pwd", doc);
    Account* a = FindAccount(s.user);
    const bool locked = a && LockedOut(s.user);
    if (err || !a || locked || a->password != pwd) {
      if (a) NoteRefusal(s.user);
      s = SignIn{s.authToken, "UserName"};
      if (cfg.passwordRefusalFails) {
        return {Refusal("Invalid username or password")};
      }
      ezjson::Map reply = StepDoc(s.step);
      ezjson::SetString(reply, "Invalid username or password",
                        {"CustomObject", "Message"});
      return {reply};
    }
    s.step = NextAfterPassword(*a);
    return {StepDoc(s.step)};
  }
  if (s.step == "SetupInernalAuth2") {
    Account* a = FindAccount(s.user);
    std::string secret = a && a->enrol2fa ? s.pendingSecret
                         : a              ? a->totpSecret
                                          : "";
    auto [code, err] = kv6api::StrFieldFromDoc(0, "authCode", doc);
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    bool valid = false;
    // One step either side, so a code made at a step boundary still counts.
    for (int64_t t = now - 30; !err && !secret.empty() && t <= now + 30;
         t += 30) {
      valid = valid || kv6api::totpCode(secret, t).first == code;
    }
    if (!valid) return {Refusal("Invalid authentication code")};
    if (a->enrol2fa) {
      std::string before = a->totpSecret;
      a->totpSecret = s.pendingSecret;
      a->enrol2fa = false;
      if (auto saveErr = SaveAccounts()) {
        a->totpSecret = before;
        a->enrol2fa = true;
        return {Refusal("Unable to save the new secret: " + saveErr.text())};
      }
    }
    s.step = NextAfterSecondFactor();
    return {StepDoc(s.step)};
  }
  if (s.step == "GetDomain") {
    std::string wanted =
        Lower(ezjson::GetString(pl, {"params", "DomainPK"}).first);
    if (Account* a = FindAccount(s.user)) {
      for (const Domain* d : DomainsOf(*a)) {
        if (Lower(d->pk) == wanted) {
          s.domainPK = d->pk;
          s.step = "LoginStep";
          return {StepDoc(s.step)};
        }
      }
    }
    return {Refusal("Domain not available")};
  }
  return {Refusal("Nothing to save in this step")};
}

Outcome Server::Impl::ChangePassword(Visitor& v, const ezjson::Map& pl) {
  ezjson::Map doc = ezjson::GetMap(pl, {"Document"}).first;
  auto [pwd, err1] = kv6api::StrFieldFromDoc(0, "NewPassword", doc);
  auto [again, err2] = kv6api::StrFieldFromDoc(0, "repeatPassword", doc);
  if (err1 || err2 || pwd.empty()) return {Refusal("New password is required")};
  if (pwd != again) return {Refusal("Passwords do not match")};
  Account* a = FindAccount(v.user);
  if (!a) return {Refusal("Account not found")};
  std::string before = a->password;
  a->password = pwd;
  // A change the server would forget on restart locks the gateway out.
  if (auto saveErr = SaveAccounts()) {
    a->password = before;
    return {Refusal("Unable to save the new password: " + saveErr.text())};
  }
  return {NewDoc({}, {})};
}

Outcome Server::Impl::Chunk(Visitor& v, const ezjson::Map& pl) {
  if (ezjson::GetString(pl, {"params", "sessionToken"}).first.empty()) {
    return {Refusal("Missing session token")};
  }
  ezjson::Map doc = ezjson::GetMap(pl, {"params", "Document"}).first;
  std::string token = kv6api::StrFieldFromDoc(0, "FileToken", doc).first;
  auto it = v.uploads.find(token);
  if (it == v.uploads.end()) return {Refusal("Unknown file token")};
  Upload& u = it->second;
  int64_t num =
      ezjson::IfaceToInt(kv6api::IfaceFromDoc(0, "CurrentChunkNum", doc).first)
          .first;
  int64_t total =
      ezjson::IfaceToInt(kv6api::IfaceFromDoc(0, "TotalChunks", doc).first)
          .first;
  if (num != u.received + 1 || total < num ||
      (u.received > 0 && total != u.total)) {
    return {Refusal("Chunk out of order")};
  }
  ezjson::Value data = kv6api::IfaceFromDoc(0, "Data", doc).first;
  const ezjson::Map* bytes = data.If<ezjson::Map>();
  if (!bytes) return {Refusal("Chunk data missing")};
  auto [decoded, err] = Base64Decode(ezjson::GetString(*bytes, {"="}).first);
  if (err) return {Refusal(err.text())};
  u.bytes += decoded;
  u.total = total;
  u.received = num;
  return {NewDoc({}, {})};
}

errs::Error Server::Impl::WriteToStore(StoredMessage& m) {
  fs::path dir = fs::path(cfg.storeDir) / DirName(m.domainPK);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errs::Error(ec.message());
  auto [last, fresh] = lastSequence.try_emplace(dir, 0);
  if (fresh) last->second = HighestSequence(dir);
  fs::path target = dir / SequencedName(last->second + 1, m.name);
  // Written aside and renamed, so a watcher never sees half a message.
  fs::path partial = dir / ("." + target.filename().string() + ".partial");
  {
    std::ofstream out(partial, std::ios::binary);
    out.write(m.bytes.data(), static_cast<std::streamsize>(m.bytes.size()));
    if (!out.flush()) return errs::Error("cannot write " + partial.string());
  }
  fs::rename(partial, target, ec);
  if (ec) return errs::Error(ec.message());
  ++last->second;
  m.path = target.string();
  return {};
}

errs::Error Server::Impl::SaveAccounts() const {
  if (cfg.storeDir.empty()) return {};
  return SaveAccountState(AccountStatePath(cfg.storeDir), configured,
                          cfg.accounts);
}

Outcome Server::Impl::AddMessage(Visitor& v, const ezjson::Map& pl) {
  ezjson::Map doc = ezjson::GetMap(pl, {"Document"}).first;
  std::string token =
      kv6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc).first;
  std::string name = kv6api::StrFieldFromDoc(0, "hl7_dc_name", doc).first;
  auto it = v.uploads.find(token);
  if (it == v.uploads.end()) return {Refusal("Unknown file token")};
  if (it->second.received != it->second.total) {
    return {Refusal("File upload incomplete")};
  }
  if (!SafeFileName(name)) return {Refusal("Invalid file name")};
  StoredMessage m{v.domainPK, name, std::move(it->second.bytes), ""};
  v.uploads.erase(it);
  if (!cfg.storeDir.empty()) {
    if (auto err = WriteToStore(m)) {
      return {Refusal("Unable to store message: " + err.text())};
    }
  }
  Outcome out{NewDoc({}, {})};
  out.stored = std::move(m);
  return out;
}

Server::Server(Config config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() { Stop(); }

std::pair<int, errs::Error> Server::Start(int port) {
  Impl& s = *impl_;
  if (s.http) return {0, errs::Error("refserver: already started")};
  if (!IsLoopback(s.cfg.bindAddress)) {
    return {0, errs::Error("refserver: bind address " + s.cfg.bindAddress +
                           " is not a loopback address")};
  }
  if (s.cfg.certFile.empty() != s.cfg.keyFile.empty()) {
    return {0, errs::Error("refserver: TLS needs both certificate and key")};
  }
  if (!s.cfg.storeDir.empty()) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (auto err = LoadAccountState(AccountStatePath(s.cfg.storeDir),
                                    s.cfg.accounts)) {
      return {0, err};
    }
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
  http->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // The library listens with a queue of five: a sixth client connecting at
  // the same moment waits a second for its retry. The socket it is about to
  // bind is noted here, and its queue widened once it listens.
  int listenFd = -1;
  http->set_socket_options([&listenFd](socket_t sock) {
    httplib::default_socket_options(sock);
    listenFd = sock;
  });
  http->set_keep_alive_max_count(1000);
  // Stop() waits for idle kept-alive connections to time out.
  http->set_keep_alive_timeout(1);
  http->set_tcp_nodelay(true);  // headers and body go out in two writes
  http->Post("/" + s.cfg.prefix + "/api",
             [&s](const httplib::Request& req, httplib::Response& res) {
               s.Handle(req, res);
             });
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
    s.stopping = false;
  }
  s.thread = std::thread([&s] { s.http->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!s.http->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {bound, {}};
}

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

int Server::Port() const { return impl_->port; }
bool Server::UsesTls() const { return !impl_->cfg.certFile.empty(); }

void Server::AddFault(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back({std::move(fault)});
}

void Server::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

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

std::optional<std::string> Server::Password(const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (Account* a = impl_->FindAccount(user)) return a->password;
  return std::nullopt;
}

int Server::RefusedSignIns(const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->refusals.find(user);
  return it == impl_->refusals.end() ? 0 : it->second.total;
}

int Server::Lockouts(const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->refusals.find(user);
  return it == impl_->refusals.end() ? 0 : it->second.lockouts;
}

std::optional<std::string> Server::TotpSecret(const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (Account* a = impl_->FindAccount(user)) return a->totpSecret;
  return std::nullopt;
}

}  // namespace refserver
