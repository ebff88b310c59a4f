// libcurl behind HttpClient.
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "kv6api/http_client.h"

namespace kv6api {

namespace {

CURL* Handle(void* p) { return static_cast<CURL*>(p); }

// The body received so far, and whether the cap stopped it.
struct Reply {
  std::string body;
  bool tooLarge = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  auto* reply = static_cast<Reply*>(out);
  size_t n = size * count;
  if (n > kMaxReplyBytes - reply->body.size()) {
    // A short count makes libcurl end the transfer with a write error.
    reply->tooLarge = true;
    return 0;
  }
  reply->body.append(data, n);
  return n;
}

// Debian's libcurl reads no certificate variables itself; the process may
// name its trusted roots with the usual OpenSSL ones.
void TrustRootsFromEnvironment(CURL* c) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout,
                       const std::string& caFile) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (c == nullptr) throw std::runtime_error("curl_easy_init failed");
  impl_ = c;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  TrustRootsFromEnvironment(c);
  if (!caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

HttpClient::~HttpClient() { curl_easy_cleanup(Handle(impl_)); }

int HttpClient::LastStatus() const {
  // libcurl clears the code as each transfer starts.
  long code = 0;
  if (curl_easy_getinfo(Handle(impl_), CURLINFO_RESPONSE_CODE, &code) !=
      CURLE_OK) {
    return 0;
  }
  return static_cast<int>(code);
}

std::pair<std::string, errs::Error> HttpClient::Post(
    const std::string& url, const std::string& contentType,
    const std::string& body) {
  CURL* c = Handle(impl_);
  Reply reply;
  char detail[CURL_ERROR_SIZE] = "";
  curl_slist* headers = nullptr;
  headers =
      curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  // Large bodies would otherwise wait for a "100 Continue" first.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    std::string why = detail[0] ? detail : curl_easy_strerror(rc);
    if (reply.tooLarge) {
      why = "reply body larger than " + std::to_string(kMaxReplyBytes) +
            " bytes; transfer stopped";
    }
    return {"", errs::Error("Post \"" + url + "\": " + why)};
  }
  return {std::move(reply.body), {}};
}

}  // namespace kv6api
