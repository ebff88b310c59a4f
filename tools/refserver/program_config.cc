// Reading kv_refserver's settings file and flags.
#include "refserver/program_config.h"

#include <fstream>
#include <functional>
#include <map>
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
// Shared by the settings file check and the --reply-delay check, so both report the same range.
constexpr char kReplyDelayRange[] =
    "the reply delay is a whole number of milliseconds from 0 to 60000";

// Every settings error carries the program name.
errs::Error Bad(const std::string& what) {
  return errs::Error("kv_refserver: " + what);
}

// A string member that may be absent.
std::string Optional(const ezjson::Map& m, const char* key) {
  // The lookup error is dropped. Callers read an empty result as "not set".
  return ezjson::GetString(m, {key}).first;
}

// "user" must be a non-empty string and "password" must be present, though it may be empty. "totp"
// and "enrol2fa" may be left out. "domains", when present, must be a list of strings, and the
// first bad entry fails the whole account.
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

// "lockout": {"refusals": N, "windowMinutes": M, "lockMinutes": L}, each
// a whole number above 0; absent: no lock-out.
errs::Error ReadLockout(const ezjson::Map& m, Config& c) {
  // An absent "lockout" leaves the defaults of Config. All three numbers are checked before any is
  // stored, so a bad value leaves c unchanged.
  if (!ezjson::GetInterface(m, {"lockout"}).second.ok()) return {};
  int64_t v[3] = {};
  const char* keys[3] = {"refusals", "windowMinutes", "lockMinutes"};
  for (int i = 0; i < 3; ++i) {
    auto [n, err] = ezjson::GetInt(m, {"lockout", keys[i]});
    if (err || n < 1 || n > 100000) {
      return Bad(std::string("\"lockout\" needs \"") + keys[i] +
                 "\": a whole number from 1 to 100000");
    }
    v[i] = n;
  }
  c.lockoutRefusals = static_cast<int>(v[0]);
  c.lockoutWindow = std::chrono::minutes(v[1]);
  c.lockoutDuration = std::chrono::minutes(v[2]);
  return {};
}

}  // namespace

// Starts from the defaults of ProgramConfig and sets only what the text names. On an error the
// partly filled settings come back along with it.
std::pair<ProgramConfig, errs::Error> ParseConfigText(std::string_view text) {
  ProgramConfig pc;
  auto [m, err] = ezjson::Decode(text);
  if (err) return {pc, Bad("settings are not a JSON object: " + err.text())};
  Config& c = pc.server;
  // A non-integer port is passed over and the default stays.
  if (auto [port, portErr] = ezjson::GetInt(m, {"port"}); !portErr) {
    pc.port = static_cast<int>(port);
  }
  // An empty bind, prefix or version keeps the default. An empty store means messages stay in
  // memory only.
  if (auto s = Optional(m, "bind"); !s.empty()) c.bindAddress = s;
  if (auto s = Optional(m, "prefix"); !s.empty()) c.prefix = s;
  if (auto s = Optional(m, "version"); !s.empty()) c.version = s;
  c.storeDir = Optional(m, "store");
  // Presence is tested first, so a present but non-integer or out-of-range value fails, and an
  // absent one keeps the default.
  if (ezjson::GetInterface(m, {"replyDelayMs"}).second.ok()) {
    auto [ms, msErr] = ezjson::GetInt(m, {"replyDelayMs"});
    if (msErr || ms < 0 || ms > kMaxReplyDelayMs) {
      return {pc, Bad(std::string("\"replyDelayMs\": ") + kReplyDelayRange)};
    }
    c.replyDelay = std::chrono::milliseconds(ms);
  }
  c.askDomain = ezjson::GetBool(m, {"getDomain"}).first;
  c.passwordRefusalFails = ezjson::GetBool(m, {"passwordRefusalFails"}).first;
  if (auto e = ReadLockout(m, c)) return {pc, e};
  c.certFile = ezjson::GetString(m, {"tls", "cert"}).first;
  c.keyFile = ezjson::GetString(m, {"tls", "key"}).first;
  // Domains and accounts are appended in file order. A present key that does not hold a list of
  // objects is an error.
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

namespace {

// Each --config file in turn; the last one read wins whole.
errs::Error ReadConfigFiles(const std::vector<std::string>& args,
                            ProgramConfig& pc) {
  // The bound i+1 < size leaves a trailing "--config" without a value to FlagReader, which reports
  // that it needs one. Each file replaces pc whole, so with two files nothing of the first
  // survives.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--config") continue;
    std::ifstream in(args[i + 1]);
    if (!in) return Bad("cannot read " + args[i + 1]);
    std::stringstream text;
    text << in.rdbuf();
    auto [fromFile, err] = ParseConfigText(text.str());
    if (err) return err;
    pc = fromFile;
  }
  return {};
}

// Both kinds of stoi exception, no digits and out of range, are reported as the same error.
errs::Error ParsePort(const std::string& v, int& port) {
  try {
    port = std::stoi(v);
  } catch (const std::exception&) {
    return Bad("--port needs a number");
  }
  return {};
}

// ms starts at -1, so a failed stoll also fails the range check. used must reach the end, so "5ms"
// is refused.
errs::Error ParseReplyDelay(const std::string& v, Config& c) {
  size_t used = 0;
  long long ms = -1;
  try {
    ms = std::stoll(v, &used);
  } catch (const std::exception&) {
  }
  if (used != v.size() || ms < 0 || ms > kMaxReplyDelayMs) {
    return Bad(std::string("--reply-delay: ") + kReplyDelayRange);
  }
  c.replyDelay = std::chrono::milliseconds(ms);
  return {};
}

// PK=NAME, or a bare PK that is its own name.
errs::Error ParseDomain(const std::string& v, Config& c) {
  // "=NAME" is refused. "PK" alone gives name PK, "PK=" gives an empty name, and "a=b=c" gives key
  // a with name "b=c".
  size_t eq = v.find('=');
  if (eq == 0) return Bad("--domain needs PK=NAME");
  c.domains.push_back(
      {v.substr(0, eq), eq == std::string::npos ? v : v.substr(eq + 1)});
  return {};
}

// The flags into pc, with the account they name into flagAccount.
class FlagReader {
 public:
  // The maps hold pointers into pc and flagAccount, and the lambdas capture them by reference, so
  // both must outlive the reader.
  FlagReader(ProgramConfig& pc, Account& flagAccount) {
    Config& c = pc.server;
    switches_ = {{"--help", &pc.help},
                 {"-h", &pc.help},
                 {"--get-domain", &c.askDomain},
                 {"--password-refusal-fails", &c.passwordRefusalFails},
                 {"--enrol-2fa", &flagAccount.enrol2fa}};
    texts_ = {{"--bind", &c.bindAddress},
              {"--prefix", &c.prefix},
              {"--store", &c.storeDir},
              {"--server-version", &c.version},
              {"--cert", &c.certFile},
              {"--key", &c.keyFile},
              {"--user", &flagAccount.user},
              {"--password", &flagAccount.password},
              {"--totp", &flagAccount.totpSecret}};
    parsed_ = {
        {"--config", [](const std::string&) { return errs::Error(); }},
        {"--port",
         [&pc](const std::string& v) { return ParsePort(v, pc.port); }},
        {"--reply-delay",
         [&c](const std::string& v) { return ParseReplyDelay(v, c); }},
        {"--domain", [&c](const std::string& v) { return ParseDomain(v, c); }}};
  }

  // Flags apply in order on top of the file settings, so a later text flag overwrites an earlier
  // one, while --domain appends.
  errs::Error Read(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& flag = args[i];
      // A switch takes no value and only ever sets true.
      if (auto it = switches_.find(flag); it != switches_.end()) {
        *it->second = true;
        continue;
      }
      auto text = texts_.find(flag);
      auto parsed = parsed_.find(flag);
      if (text == texts_.end() && parsed == parsed_.end()) {
        return Bad("unknown argument " + flag);
      }
      // A value flag in last place has nothing to take.
      if (i + 1 >= args.size()) return Bad(flag + " needs a value");
      const std::string& v = args[++i];
      if (text != texts_.end()) {
        *text->second = v;
      } else if (auto err = parsed->second(v)) {
        return err;
      }
    }
    return {};
  }

 private:
  // std::less<> lets find compare without building a key.
  std::map<std::string, bool*, std::less<>> switches_;
  std::map<std::string, std::string*, std::less<>> texts_;
  std::map<std::string, std::function<errs::Error(const std::string&)>,
           std::less<>>
      parsed_;
};

}  // namespace

// Config files come first, then flags over them. The account named by flags is appended after the
// file's accounts.
std::pair<ProgramConfig, errs::Error> ParseArgs(
    const std::vector<std::string>& args) {
  ProgramConfig pc;
  if (auto err = ReadConfigFiles(args, pc)) return {pc, err};
  Account flagAccount;
  if (auto err = FlagReader(pc, flagAccount).Read(args)) return {pc, err};
  // --user alone adds an account, even with an empty password. The account's other flags without
  // --user are an error.
  if (!flagAccount.user.empty()) {
    pc.server.accounts.push_back(flagAccount);
  } else if (!flagAccount.password.empty() || flagAccount.enrol2fa ||
             !flagAccount.totpSecret.empty()) {
    return {pc, Bad("--password, --totp and --enrol-2fa need --user")};
  }
  return {pc, {}};
}

}  // namespace refserver
