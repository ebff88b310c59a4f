// Session: the connection settings, the signed-in identity and the exchange
// of one parameter list for one reply document.
#include "kv6api/session.h"

#include <cstdio>
#include <iterator>

#include "kv6api/http_client.h"

namespace kv6api {

struct Session::Http {
  explicit Http(std::chrono::milliseconds timeout) : client(timeout) {}
  HttpClient client;
};

Session::Session(bool useTls, std::string host, std::string port,
                 std::string prefix, SessionOptions opts)
    : UseTls(useTls),
      Host(std::move(host)),
      Port(port.empty() ? "8080" : std::move(port)),
      Prefix(prefix.empty() ? "kelvora" : std::move(prefix)),
      http_(std::make_unique<Http>(opts.timeout)) {}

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

std::pair<ezjson::Map, errs::Error> Session::GetDoc(
    const ezjson::Map& paramList) {
  auto [body, err] =
      http_->client.Post(ApiUrl(), "application/json", PackPl(paramList));
  if (err) return {ezjson::Map(), err};
  return UnPackBtReplyDoc(body);
}

void Session::Logout() {
  ezjson::Map pl;
  (*pl)["T>"] = "jParameterList";
  ezjson::Map params;
  (*params)["requestedDocumentID"] = "SS_Disconnect";
  (*pl)["params"] = params;
  GetDoc(pl);
}

namespace {

// A JSON string with the same escapes as the documents (<, > and & too).
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == '<' || ch == '>' || ch == '&') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string Session::String() const {
  // Field order matters for readers of the dump, so no sorted writer here.
  const std::pair<const char*, std::string> fields[] = {
      {"Token", Quote(Token)},
      {"DomainPK", Quote(DomainPK)},
      {"DomainName", Quote(DomainName)},
      {"User", Quote(User)},
      {"Version", Quote(Version)},
      {"UseTls", UseTls ? "true" : "false"},
      {"Host", Quote(Host)},
      {"Port", Quote(Port)},
      {"Prefix", Quote(Prefix)},
      {"LocalCaCrtFilePath", Quote(LocalCaCrtFilePath)},
      {"SkipCrtVerify", SkipCrtVerify ? "true" : "false"},
  };
  std::string out = "{\n";
  for (size_t i = 0; i < std::size(fields); ++i) {
    out += " \"" + std::string(fields[i].first) + "\": " + fields[i].second;
    out += i + 1 < std::size(fields) ? ",\n" : "\n";
  }
  return out + "}";
}

}  // namespace kv6api
