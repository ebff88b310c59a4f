// The session's private HTTP client: one libcurl easy handle reused for every
// request (so idle connections are kept alive), its own in-memory cookie
// store, an overall time-out per request, proxies from the environment and
// certificates verified against the trusted roots.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "cloud/errs/errs.h"

namespace kv6api {

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One POST; the whole reply body whatever its status. A failure to connect,
  // send or read the whole reply in time is the error.
  std::pair<std::string, errs::Error> Post(const std::string& url,
                                           const std::string& contentType,
                                           const std::string& body);

 private:
  void* curl_;  // CURL*, kept out of this header
};

}  // namespace kv6api
