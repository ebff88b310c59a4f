// A conversation with the document server: host, port, prefix, TLS flag, and
// a private HTTP client (10 s per request, its own cookie store) that carries
// every exchange. One task uses a session at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kv6api/envelope.h"
#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace platform {
class Env;
}  // namespace platform

namespace kv6api {

struct SessionOptions {
  std::chrono::milliseconds timeout{10000};  // whole request, body included
  // A PEM file of the only authorities trusted for the server's
  // certificate; empty: the system's roots.
  std::string caFile;
  // The clock of the sign-in's one-time codes; none: platform::Env's
  // default.
  platform::Env* env = nullptr;
};

class Session {
 public:
  // NewSession: an empty port means "8080", an empty prefix "kelvora".
  Session(bool useTls, std::string host, std::string port, std::string prefix,
          SessionOptions opts = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string Token;  // "redacted" once signed in; never a real credential
  std::string DomainPK;
  std::string DomainName;
  std::string User;
  std::string Version;
  bool UseTls = false;
  std::string Host;
  std::string Port;
  std::string Prefix;

  std::string ApiUrl() const;
  // One POST of the parameter list in its envelope; the reply document,
  // out of its envelope (envelope.h).
  std::pair<ezjson::Map, errs::Error> Call(const ezjson::Map& paramList);
  // The HTTP status of the last Call's reply; 0 when none arrived. A
  // reply is read whatever its status; callers that weigh a refusal look
  // here to tell the server's own failures (5xx) from its answers.
  int LastStatus() const;
  // Asks the server to end the sign-in; ignores the outcome.
  void Logout();
  // The clock of the one-time codes (SessionOptions::env).
  platform::Env* env() const { return env_; }

 private:
  struct Http;
  std::unique_ptr<Http> http_;
  platform::Env* const env_;
};

std::unique_ptr<Session> NewSession(bool useTls, std::string host,
                                    std::string port, std::string prefix,
                                    SessionOptions opts = {});

}  // namespace kv6api
