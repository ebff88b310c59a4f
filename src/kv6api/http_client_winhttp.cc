// WinHTTP behind HttpClient. The session handle is the client: WinHTTP keeps
// cookies and idle connections per session handle, so each HttpClient has
// its own, with one connection handle kept for the server it talks to. Each
// Post sends its headers and body in one call, then reads, in blocking calls
// whose WinHTTP time-outs are set to what is left of the overall deadline
// before each call, so the whole request (body included) ends in time. The
// system verifies certificates against its trusted roots; nothing here
// relaxes that, but a refusal names the checks that failed (reported through
// the status callback).
#include <windows.h>
#include <winhttp.h>

#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "kv6api/http_client.h"
#include "kv6api/winhttp_steps.h"
#include "platform/win32/text.h"

namespace kv6api {

namespace {

using Clock = std::chrono::steady_clock;
using platform::win32::Narrow;
using platform::win32::Widen;

// What HttpClient's impl_ points to.
struct State {
  HINTERNET session;
  std::chrono::milliseconds timeout;
  std::string caFile;  // not supported yet: every Post fails with it
  int lastStatus = 0;
  // The connection handle of the last Post's server, reused while the
  // server stays the same, so its idle connection carries the next request.
  HINTERNET connection = nullptr;
  std::wstring host;
  INTERNET_PORT port = 0;
};

State& StateOf(void* p) { return *static_cast<State*>(p); }

// Closes a request handle when the Post ends.
class Closer {
 public:
  explicit Closer(HINTERNET h) : h_(h) {}
  ~Closer() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  HINTERNET h_;
};

// A short English text for the WinHTTP codes a transfer meets; the system's
// own text for the rest (WinHTTP's codes have none outside winhttp.dll).
std::string ErrorText(DWORD code) {
  const char* what = nullptr;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      what = "could not connect to the server";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      what = "the connection was reset or closed";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "could not resolve the host name";
      break;
    case ERROR_WINHTTP_INVALID_URL:
      what = "the URL is not valid";
      break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      what = "the URL's scheme is not http or https";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      what = "the server's certificate was refused";
      break;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      what = "the server's certificate is not from a trusted authority";
      break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      what = "the server's certificate does not name this host";
      break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      what = "the server's certificate has expired or is not yet valid";
      break;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      what = "the server's certificate has been revoked";
      break;
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      what = "the revocation of the server's certificate could not be checked";
      break;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      what = "the server requires a client certificate";
      break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      what = "the TLS connection could not be set up";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      what = "the server's reply is not valid HTTP";
      break;
    case ERROR_WINHTTP_TIMEOUT:
      what = "timed out";
      break;
  }
  std::string text = what ? what : platform::win32::ErrorText(code);
  return text + " (WinHTTP error " + std::to_string(code) + ")";
}

// True for the WinHTTP codes of a refused server certificate, which the
// status callback's flags describe more fully.
bool IsCertificateRefusal(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return true;
  }
  return false;
}

// Collects the flags of failed certificate checks into the DWORD whose
// address is the request's context value. Runs on the calling thread, as
// the session is synchronous.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD infoLength) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 &&
      info != nullptr && infoLength >= sizeof(DWORD)) {
    *reinterpret_cast<DWORD*>(context) |= *static_cast<DWORD*>(info);
  }
}

// Milliseconds left until deadline, at least 1 (WinHTTP reads 0 as "no
// time-out"); 0 once it has passed.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - Clock::now())
                  .count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Sets every time-out of the request to what is left of the deadline.
bool LimitTo(HINTERNET request, int ms) {
  DWORD wait = static_cast<DWORD>(ms);
  return ::WinHttpSetTimeouts(request, ms, ms, ms, ms) &&
         ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                            &wait, sizeof wait);
}

// Where a URL points, as WinHTTP's calls take it.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query
  DWORD secure = 0;     // the WinHttpOpenRequest flag for https
};

// Sends request straight to the server. Plain HTTP carries the password
// and the documents readable by whoever is on the way: a proxy the system
// found by auto-discovery (WPAD), which anyone on the network can name,
// must never be that. Only TLS requests go through the system's proxy.
bool Direct(HINTERNET request) {
  WINHTTP_PROXY_INFO none{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  return ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &none, sizeof none);
}

// The HTTP status of the reply whose headers request received; 0 when it
// has none.
int StatusOf(HINTERNET request) {
  DWORD code = 0;
  DWORD codeSize = sizeof code;
  if (::WinHttpQueryHeaders(
          request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &code, &codeSize,
          WINHTTP_NO_HEADER_INDEX)) {
    return static_cast<int>(code);
  }
  return 0;
}

// One POST against its deadline: the steps of the transfer and the reply
// received so far. Errors name the URL.
class Transfer {
 public:
  Transfer(const std::string& url, std::chrono::milliseconds timeout)
      : url_(url), start_(Clock::now()), deadline_(start_ + timeout) {}

  std::pair<Target, errs::Error> Crack() const;
  // Sends the request with body in one call, then waits for the reply's
  // headers; a request for a client certificate is answered with none.
  errs::Error Send(HINTERNET request, const std::string& contentType,
                   const std::string& body);
  // Reads the body whatever the status, until WinHTTP reports its end.
  errs::Error ReadBody(HINTERNET request);
  std::string TakeReply() { return std::move(reply_); }

  errs::Error Fail(const std::string& why) const {
    return errs::Error("Post \"" + url_ + "\": " + why);
  }
  // The error for a failed WinHTTP call; a time-out names the time waited,
  // as the Linux client's does.
  errs::Error Failed(DWORD code) const;

  // The certificate checks that failed, collected by the status callback.
  DWORD secureFailures = 0;

 private:
  // Limits the request's next call to what is left of the deadline; false
  // once it has passed or WinHTTP refused.
  bool limit(HINTERNET request) const {
    int left = MillisLeft(deadline_);
    return left != 0 && LimitTo(request, left);
  }

  const std::string& url_;
  const Clock::time_point start_;
  const Clock::time_point deadline_;
  std::string reply_;
};

errs::Error Transfer::Failed(DWORD code) const {
  if (code == ERROR_WINHTTP_TIMEOUT || MillisLeft(deadline_) == 0) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::now() - start_);
    return Fail("Operation timed out after " + std::to_string(waited.count()) +
                " milliseconds with " + std::to_string(reply_.size()) +
                " bytes received");
  }
  if (IsCertificateRefusal(code) && secureFailures != 0) {
    return Fail("the server's certificate was refused: " +
                CertificateFailureText(secureFailures) + " (WinHTTP error " +
                std::to_string(code) + ")");
  }
  return Fail(ErrorText(code));
}

std::pair<Target, errs::Error> Transfer::Crack() const {
  std::wstring wideUrl = Widen(url_);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // -1: point into wideUrl instead of copying out.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) {
    return {Target(), Fail(ErrorText(::GetLastError()))};
  }
  Target t;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.object.empty()) t.object = L"/";
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  return {std::move(t), errs::Error()};
}

errs::Error Transfer::Send(HINTERNET request, const std::string& contentType,
                           const std::string& body) {
  std::wstring headers = L"Content-Type: " + Widen(contentType) + L"\r\n";
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secureFailures);
  ::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context,
                     sizeof context);
  auto send = [&]() -> uint32_t {
    // The body goes with the headers, never by WinHttpWriteData, so that
    // WinHTTP can send both at once: a body written on its own waits for
    // the server's delayed acknowledgement of the headers (Nagle).
    if (!limit(request) ||
        !::WinHttpSendRequest(
            request, headers.c_str(), static_cast<DWORD>(headers.size()),
            const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
            static_cast<DWORD>(body.size()), 0) ||
        !limit(request) || !::WinHttpReceiveResponse(request, nullptr)) {
      DWORD code = ::GetLastError();
      return code != 0 ? code : ERROR_WINHTTP_TIMEOUT;
    }
    return 0;
  };
  auto answerWithNone = [&] {
    return ::WinHttpSetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                              WINHTTP_NO_CLIENT_CERT_CONTEXT, 0) != FALSE;
  };
  if (DWORD code = SendAnsweringCertificateRequests(send, answerWithNone)) {
    return Failed(code);
  }
  return errs::Error();
}

errs::Error Transfer::ReadBody(HINTERNET request) {
  std::string chunk;
  for (;;) {
    DWORD available = 0;
    if (!limit(request) || !::WinHttpQueryDataAvailable(request, &available)) {
      return Failed(::GetLastError());
    }
    if (available == 0) return errs::Error();
    if (available > kMaxReplyBytes - reply_.size()) {
      // Closing the request handle drops the connection mid-body.
      return Fail("reply body larger than " + std::to_string(kMaxReplyBytes) +
                  " bytes; transfer stopped");
    }
    chunk.resize(available);
    DWORD got = 0;
    if (!::WinHttpReadData(request, chunk.data(), available, &got)) {
      return Failed(::GetLastError());
    }
    reply_.append(chunk.data(), got);
  }
}

}  // namespace

std::string CertificateFailureText(uint32_t flags) {
  static const struct {
    uint32_t flag;
    const char* text;
  } kChecks[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "it has been revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
       "its revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "it is not from a trusted authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
       "it does not name this host"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "it has expired or is not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE,
       "it is not meant for a server"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "it is not valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR,
       "the TLS channel failed"},
  };
  std::string text;
  for (const auto& c : kChecks) {
    if ((flags & c.flag) == 0) continue;
    if (!text.empty()) text += ", ";
    text += c.text;
    flags &= ~c.flag;
  }
  if (flags != 0) {
    char rest[32];
    std::snprintf(rest, sizeof rest, "other checks (flags 0x%x)",
                  static_cast<unsigned>(flags));
    if (!text.empty()) text += ", ";
    text += rest;
  }
  return text;
}

uint32_t SendAnsweringCertificateRequests(
    const std::function<uint32_t()>& send,
    const std::function<bool()>& answerWithNone) {
  uint32_t code = send();
  if (code == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED && answerWithNone()) {
    code = send();
  }
  return code;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout,
                       const std::string& caFile) {
  // The system's proxy settings, browser ones included where the system has
  // that mode (Windows 8.1 on); the static WinHTTP settings elsewhere.
  HINTERNET s =
      ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (s == nullptr) {
    s = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (s == nullptr) {
    throw std::runtime_error("WinHttpOpen failed: " +
                             ErrorText(::GetLastError()));
  }
  // A redirect would repeat the POST somewhere the settings do not name.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(s, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // TLS 1.2 and 1.3 only (1.3 where the system has it).
  DWORD protocols =
      WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                       sizeof protocols);
  }
  ::WinHttpSetStatusCallback(s, OnStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                             0);
  impl_ = new State{s, timeout, caFile, 0, nullptr, {}, 0};
}

HttpClient::~HttpClient() {
  if (StateOf(impl_).connection != nullptr) {
    ::WinHttpCloseHandle(StateOf(impl_).connection);
  }
  ::WinHttpCloseHandle(StateOf(impl_).session);
  delete &StateOf(impl_);
}

int HttpClient::LastStatus() const { return StateOf(impl_).lastStatus; }

std::pair<std::string, errs::Error> HttpClient::Post(
    const std::string& url, const std::string& contentType,
    const std::string& body) {
  State& state = StateOf(impl_);
  state.lastStatus = 0;
  Transfer t(url, state.timeout);
  // A private authority would need a chain check of our own against the
  // file; until then the authority goes into the machine's trusted roots.
  if (!state.caFile.empty()) {
    return {"", t.Fail("serverCaFile is not supported on Windows yet; add "
                       "the authority to the machine's trusted root "
                       "certificates instead")};
  }
  auto [target, crackErr] = t.Crack();
  if (crackErr) return {"", crackErr};

  if (state.connection == nullptr || state.host != target.host ||
      state.port != target.port) {
    if (state.connection != nullptr) ::WinHttpCloseHandle(state.connection);
    state.connection =
        ::WinHttpConnect(state.session, target.host.c_str(), target.port, 0);
    if (state.connection == nullptr) return {"", t.Failed(::GetLastError())};
    state.host = target.host;
    state.port = target.port;
  }
  HINTERNET request = ::WinHttpOpenRequest(
      state.connection, L"POST", target.object.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure);
  if (request == nullptr) return {"", t.Failed(::GetLastError())};
  Closer closeRequest(request);
  if (target.secure == 0 && !Direct(request)) {
    return {"", t.Failed(::GetLastError())};
  }

  if (auto err = t.Send(request, contentType, body)) return {"", err};
  state.lastStatus = StatusOf(request);
  if (auto err = t.ReadBody(request)) return {"", err};
  return {t.TakeReply(), {}};
}

}  // namespace kv6api
