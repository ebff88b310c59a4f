// The session's private HTTP client: one libcurl easy handle reused for every
// request (so idle connections are kept alive), its own in-memory cookie
// store, an overall time-out per request, proxies from the environment and
// certificates verified against the trusted roots. A reply body is held in
// memory whole, so it is capped while it arrives: a server (or anything
// posing as one) cannot make the gateway buffer more than kMaxReplyBytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "cloud/errs/errs.h"

namespace kv6api {

// The largest reply body accepted; the transfer stops as soon as a reply
// would pass it. Far above any document the server sends.
inline constexpr size_t kMaxReplyBytes = size_t{16} << 20;

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One POST; the whole reply body whatever its status. A failure to connect,
  // send or read the whole reply in time, or a reply body larger than
  // kMaxReplyBytes, is the error.
  std::pair<std::string, errs::Error> Post(const std::string& url,
                                           const std::string& contentType,
                                           const std::string& body);

 private:
  void* curl_;  // CURL*, kept out of this header
};

}  // namespace kv6api
