// WinHTTP behind HttpClient. The session handle is the client: WinHTTP keeps
// cookies and idle connections per session handle, so each HttpClient has
// its own. Each Post connects, sends and reads in blocking calls whose
// WinHTTP time-outs are set to what is left of the overall deadline before
// each call, so the whole request (body included) ends in time. The system
// verifies certificates against its trusted roots; nothing here relaxes that.
#include <windows.h>
#include <winhttp.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "kv6api/http_client.h"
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
};

State& StateOf(void* p) { return *static_cast<State*>(p); }

// Closes a request or connection handle when the Post ends.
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

}  // namespace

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
  impl_ = new State{s, timeout, caFile};
}

HttpClient::~HttpClient() {
  ::WinHttpCloseHandle(StateOf(impl_).session);
  delete &StateOf(impl_);
}

int HttpClient::LastStatus() const { return StateOf(impl_).lastStatus; }

std::pair<std::string, errs::Error> HttpClient::Post(
    const std::string& url, const std::string& contentType,
    const std::string& body) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + StateOf(impl_).timeout;
  int& status = StateOf(impl_).lastStatus;
  status = 0;
  std::string reply;
  auto fail = [&](std::string why) -> std::pair<std::string, errs::Error> {
    return {"", errs::Error("Post \"" + url + "\": " + why)};
  };
  // A private authority would need a chain check of our own against the
  // file; until then the authority goes into the machine's trusted roots.
  if (!StateOf(impl_).caFile.empty()) {
    return fail(
        "serverCaFile is not supported on Windows yet; add the authority to "
        "the machine's trusted root certificates instead");
  }
  // The text for a failed WinHTTP call; a time-out names the time waited,
  // as the Linux client's does.
  auto failed = [&](DWORD code) {
    if (code == ERROR_WINHTTP_TIMEOUT || MillisLeft(deadline) == 0) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          Clock::now() - start);
      return fail("Operation timed out after " +
                  std::to_string(waited.count()) + " milliseconds with " +
                  std::to_string(reply.size()) + " bytes received");
    }
    return fail(ErrorText(code));
  };

  std::wstring wideUrl = Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // -1: point into wideUrl instead of copying out.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) {
    return fail(ErrorText(::GetLastError()));
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (object.empty()) object = L"/";

  HINTERNET connection =
      ::WinHttpConnect(StateOf(impl_).session, host.c_str(), parts.nPort, 0);
  if (connection == nullptr) return failed(::GetLastError());
  Closer closeConnection(connection);
  DWORD secure =
      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  HINTERNET request = ::WinHttpOpenRequest(
      connection, L"POST", object.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, secure);
  if (request == nullptr) return failed(::GetLastError());
  Closer closeRequest(request);

  std::wstring headers = L"Content-Type: " + Widen(contentType) + L"\r\n";
  int left = MillisLeft(deadline);
  if (left == 0 || !LimitTo(request, left)) return failed(::GetLastError());
  if (!::WinHttpSendRequest(
          request, headers.c_str(), static_cast<DWORD>(headers.size()),
          const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
          static_cast<DWORD>(body.size()), 0)) {
    return failed(::GetLastError());
  }
  left = MillisLeft(deadline);
  if (left == 0 || !LimitTo(request, left) ||
      !::WinHttpReceiveResponse(request, nullptr)) {
    return failed(::GetLastError());
  }
  DWORD code = 0;
  DWORD codeSize = sizeof code;
  if (::WinHttpQueryHeaders(
          request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &code, &codeSize,
          WINHTTP_NO_HEADER_INDEX)) {
    status = static_cast<int>(code);
  }

  // The body whatever the status, read until WinHTTP reports its end.
  std::string chunk;
  for (;;) {
    DWORD available = 0;
    left = MillisLeft(deadline);
    if (left == 0 || !LimitTo(request, left) ||
        !::WinHttpQueryDataAvailable(request, &available)) {
      return failed(::GetLastError());
    }
    if (available == 0) break;
    if (available > kMaxReplyBytes - reply.size()) {
      // Closing the request handle drops the connection mid-body.
      return fail("reply body larger than " + std::to_string(kMaxReplyBytes) +
                  " bytes; transfer stopped");
    }
    chunk.resize(available);
    DWORD got = 0;
    if (!::WinHttpReadData(request, chunk.data(), available, &got)) {
      return failed(::GetLastError());
    }
    reply.append(chunk.data(), got);
  }
  return {std::move(reply), {}};
}

}  // namespace kv6api
