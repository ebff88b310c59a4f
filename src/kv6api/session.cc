// Session: the connection settings, the signed-in identity and the exchange
// of one parameter list for one reply document.
#include "kv6api/session.h"

#include "kv6api/http_client.h"
#include "kv6api/request.h"
#include "platform/env.h"

namespace kv6api {

// Defined only here, so session.h can hold a unique_ptr to Http without including http_client.h;
// the client takes its timeout and CA file from the options.
struct Session::Http {
  explicit Http(const SessionOptions& opts)
      : client(opts.timeout, opts.caFile) {}
  HttpClient client;
};

// An empty port becomes "8080" and an empty prefix "kelvora"; the host is kept as given, and a
// null opts.env falls back to platform::Env::Default().
Session::Session(bool useTls, std::string host, std::string port,
                 std::string prefix, SessionOptions opts)
    : UseTls(useTls),
      Host(std::move(host)),
      Port(port.empty() ? "8080" : std::move(port)),
      Prefix(prefix.empty() ? "kelvora" : std::move(prefix)),
      http_(std::make_unique<Http>(opts)),
      env_(opts.env ? opts.env : platform::Env::Default()) {}

// Defaulted here, where Http is complete, because the unique_ptr<Http> member cannot be destroyed
// where Http is only declared.
Session::~Session() = default;

std::unique_ptr<Session> NewSession(bool useTls, std::string host,
                                    std::string port, std::string prefix,
                                    SessionOptions opts) {
  return std::make_unique<Session>(useTls, std::move(host), std::move(port),
                                   std::move(prefix), opts);
}

std::string Session::ApiUrl() const {
  std::string url = UseTls ? "https://" : "http://";
  url += Host;
  if (!Port.empty() && !(UseTls && Port == "8080")) url += ":" + Port;
  return url + "/" + Prefix + "/api";
}

std::pair<ezjson::Map, errs::Error> Session::Call(
    const ezjson::Map& paramList) {
  auto [body, err] =
      http_->client.Post(ApiUrl(), "application/json", Envelope(paramList));
  // On a transport error the reply is an empty map and no envelope is opened.
  if (err) return {ezjson::Map(), err};
  return OpenEnvelope(body);
}

int Session::LastStatus() const { return http_->client.LastStatus(); }

// Call's result is discarded, so a failed disconnect leaves no trace.
void Session::Logout() { Call(Request("SS_Disconnect")); }

}  // namespace kv6api
