// Reading kv_refserver's settings file and flags.
#include "refserver/program_config.h"

#include <fstream>
#include <sstream>

#include "support/ezjson/ezjson.h"

namespace refserver {

const char kUsage[] =
    "usage: kv_refserver [--config FILE] [--port N] [--bind ADDR]\n"
    "                    [--prefix P] [--store DIR] [--get-domain]\n"
    "                    [--domain PK=NAME]... [--user U --password P\n"
    "                    [--totp BASE32 | --enrol-2fa]] [--cert F --key F]\n"
    "                    [--server-version TEXT] [--reply-delay MS]\n"
    "                    [--password-refusal-fails]\n";

namespace {

// Beyond a minute every client would have given up long before.
constexpr int64_t kMaxReplyDelayMs = 60000;
constexpr char kReplyDelayRange[] =
    "the reply delay is a whole number of milliseconds from 0 to 60000";

errs::Error Bad(const std::string& what) {
  return errs::Error("kv_refserver: " + what);
}

// A string member that may be absent.
std::string Optional(const ezjson::Map& m, const char* key) {
  return ezjson::GetString(m, {key}).first;
}

errs::Error ReadAccount(const ezjson::Map& m, Account& a) {
  auto [user, userErr] = ezjson::GetString(m, {"user"});
  if (userErr || user.empty()) return Bad("every account needs a \"user\"");
  a.user = user;
  auto [pwd, pwdErr] = ezjson::GetString(m, {"password"});
  if (pwdErr) return Bad("account " + user + " needs a \"password\"");
  a.password = pwd;
  a.totpSecret = Optional(m, "totp");
  a.enrol2fa = ezjson::GetBool(m, {"enrol2fa"}).first;
  if (auto [v, err] = ezjson::GetInterface(m, {"domains"}); !err) {
    const ezjson::Array* list = v.If<ezjson::Array>();
    if (!list) return Bad("\"domains\" of " + user + " must be a list");
    for (const auto& pk : **list) {
      const std::string* s = pk.If<std::string>();
      if (!s) return Bad("\"domains\" of " + user + " must hold strings");
      a.domains.push_back(*s);
    }
  }
  return {};
}

}  // namespace

std::pair<ProgramConfig, errs::Error> ParseConfigText(std::string_view text) {
  ProgramConfig pc;
  auto [m, err] = ezjson::Decode(text);
  if (err) return {pc, Bad("settings are not a JSON object: " + err.text())};
  Config& c = pc.server;
  if (auto [port, portErr] = ezjson::GetInt(m, {"port"}); !portErr) {
    pc.port = static_cast<int>(port);
  }
  if (auto s = Optional(m, "bind"); !s.empty()) c.bindAddress = s;
  if (auto s = Optional(m, "prefix"); !s.empty()) c.prefix = s;
  if (auto s = Optional(m, "version"); !s.empty()) c.version = s;
  c.storeDir = Optional(m, "store");
  if (ezjson::GetInterface(m, {"replyDelayMs"}).second.ok()) {
    auto [ms, msErr] = ezjson::GetInt(m, {"replyDelayMs"});
    if (msErr || ms < 0 || ms > kMaxReplyDelayMs) {
      return {pc, Bad(std::string("\"replyDelayMs\": ") + kReplyDelayRange)};
    }
    c.replyDelay = std::chrono::milliseconds(ms);
  }
  c.askDomain = ezjson::GetBool(m, {"getDomain"}).first;
  c.passwordRefusalFails = ezjson::GetBool(m, {"passwordRefusalFails"}).first;
  c.certFile = ezjson::GetString(m, {"tls", "cert"}).first;
  c.keyFile = ezjson::GetString(m, {"tls", "key"}).first;
  if (ezjson::GetInterface(m, {"domains"}).second.ok()) {
    auto [domains, dErr] = ezjson::GetArrayOfMaps(m, {"domains"});
    if (dErr) return {pc, Bad("\"domains\" must be a list of objects")};
    for (const auto& d : domains) {
      auto [pk, pkErr] = ezjson::GetString(d, {"pk"});
      if (pkErr || pk.empty()) return {pc, Bad("every domain needs a \"pk\"")};
      c.domains.push_back({pk, Optional(d, "name")});
    }
  }
  if (ezjson::GetInterface(m, {"accounts"}).second.ok()) {
    auto [accounts, aErr] = ezjson::GetArrayOfMaps(m, {"accounts"});
    if (aErr) return {pc, Bad("\"accounts\" must be a list of objects")};
    for (const auto& am : accounts) {
      Account a;
      if (auto e = ReadAccount(am, a)) return {pc, e};
      c.accounts.push_back(a);
    }
  }
  return {pc, {}};
}

std::pair<ProgramConfig, errs::Error> ParseArgs(
    const std::vector<std::string>& args) {
  ProgramConfig pc;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--config") continue;
    std::ifstream in(args[i + 1]);
    if (!in) return {pc, Bad("cannot read " + args[i + 1])};
    std::stringstream text;
    text << in.rdbuf();
    auto [fromFile, err] = ParseConfigText(text.str());
    if (err) return {pc, err};
    pc = fromFile;
  }
  Config& c = pc.server;
  Account flagAccount;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    auto value = [&](std::string& out) -> errs::Error {
      if (i + 1 >= args.size()) return Bad(flag + " needs a value");
      out = args[++i];
      return {};
    };
    std::string v;
    errs::Error err;
    if (flag == "--help" || flag == "-h") {
      pc.help = true;
    } else if (flag == "--get-domain") {
      c.askDomain = true;
    } else if (flag == "--password-refusal-fails") {
      c.passwordRefusalFails = true;
    } else if (flag == "--enrol-2fa") {
      flagAccount.enrol2fa = true;
    } else if (flag == "--config") {
      err = value(v);
    } else if (flag == "--port") {
      if (!(err = value(v))) {
        try {
          pc.port = std::stoi(v);
        } catch (const std::exception&) {
          err = Bad("--port needs a number");
        }
      }
    } else if (flag == "--reply-delay") {
      if (!(err = value(v))) {
        size_t used = 0;
        long long ms = -1;
        try {
          ms = std::stoll(v, &used);
        } catch (const std::exception&) {
        }
        if (used != v.size() || ms < 0 || ms > kMaxReplyDelayMs) {
          err = Bad(std::string("--reply-delay: ") + kReplyDelayRange);
        } else {
          c.replyDelay = std::chrono::milliseconds(ms);
        }
      }
    } else if (flag == "--bind") {
      err = value(c.bindAddress);
    } else if (flag == "--prefix") {
      err = value(c.prefix);
    } else if (flag == "--store") {
      err = value(c.storeDir);
    } else if (flag == "--server-version") {
      err = value(c.version);
    } else if (flag == "--cert") {
      err = value(c.certFile);
    } else if (flag == "--key") {
      err = value(c.keyFile);
    } else if (flag == "--user") {
      err = value(flagAccount.user);
    } else if (flag == "--password") {
      err = value(flagAccount.password);
    } else if (flag == "--totp") {
      err = value(flagAccount.totpSecret);
    } else if (flag == "--domain") {
      if (!(err = value(v))) {
        size_t eq = v.find('=');
        if (eq == 0) return {pc, Bad("--domain needs PK=NAME")};
        c.domains.push_back(
            {v.substr(0, eq), eq == std::string::npos ? v : v.substr(eq + 1)});
      }
    } else {
      err = Bad("unknown argument " + flag);
    }
    if (err) return {pc, err};
  }
  if (!flagAccount.user.empty()) {
    c.accounts.push_back(flagAccount);
  } else if (!flagAccount.password.empty() || flagAccount.enrol2fa ||
             !flagAccount.totpSecret.empty()) {
    return {pc, Bad("--password, --totp and --enrol-2fa need --user")};
  }
  return {pc, {}};
}

}  // namespace refserver
