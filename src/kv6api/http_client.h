// The session's private HTTP client: one connection handle reused for every
// request (so idle connections are kept alive), its own in-memory cookie
// store, an overall time-out per request, the platform's proxies and
// certificates verified against the trusted roots. libcurl on Linux
// (http_client_curl.cc), WinHTTP on Windows (http_client_winhttp.cc). A reply
// body is held in memory whole, so it is capped while it arrives: a server (or
// anything posing as one) cannot make the gateway buffer more than
// kMaxReplyBytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "support/errs/errs.h"

namespace kv6api {

// The largest reply body accepted; the transfer stops as soon as a reply
// would pass it. Far above any document the server sends.
inline constexpr size_t kMaxReplyBytes = size_t{16} << 20;

class HttpClient {
 public:
  // caFile, when not empty, names a PEM file of the authorities that alone
  // are trusted for the server's certificate (a private authority). TLS
  // below 1.2 is refused either way.
  explicit HttpClient(std::chrono::milliseconds timeout,
                      const std::string& caFile = "");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One POST; the whole reply body whatever its status. A failure to connect,
  // send or read the whole reply in time, or a reply body larger than
  // kMaxReplyBytes, is the error.
  std::pair<std::string, errs::Error> Post(const std::string& url,
                                           const std::string& contentType,
                                           const std::string& body);
  // The HTTP status of the last Post's reply; 0 when no reply headers
  // arrived (or before the first Post).
  int LastStatus() const;

 private:
  // The backend's state (a CURL*, or the WinHTTP session and the time-out),
  // kept out of this header.
  void* impl_;
};

#ifdef _WIN32
// What WinHTTP's secure-failure notice says of the server's certificate
// (its WINHTTP_CALLBACK_STATUS_FLAG_ bits), as the text of a refusal:
// every check that failed, "; " between them.
std::string CertificateFailures(uint32_t flags);
#endif

}  // namespace kv6api
