// The sign-in conversation: user name, password, optional second factor,
// optional domain choice, final document. No credential is logged here.
#include "kv6api/login.h"

#include <locale>

#include "kv6api/kvdoc.h"
#include "kv6api/otp.h"
#include "kv6api/request.h"
#include "kv6api/session.h"
#include "support/tags/tags.h"

namespace kv6api {

namespace {

// A sign-in step request; the first one goes without a record key.
Request StepRequest(const char* documentId, const std::string& recordPK) {
  Request r(documentId);
  // The first fetch has no auth token yet, so an empty key leaves "RecordPK" off the request.
  // Every later step passes the token from giveUser.
  if (!recordPK.empty()) r.With("RecordPK", recordPK);
  return r;
}

Request FetchStep(const std::string& recordPK) {
  return StepRequest("SS_GetCurrentAuthStepDoc", recordPK);
}

Request SaveStep(const std::string& recordPK, const ezjson::Map& doc) {
  return StepRequest("SS_SaveCurrentAuthStepDoc", recordPK).WithDocument(doc);
}

bool Succeeded(const ezjson::Map& doc) {
  return ezjson::GetBool(doc, {"Success"}).first;
}

std::string DocumentError(const ezjson::Map& doc) {
  return ezjson::GetString(doc, {"documentError"}).first;
}

std::string StepOf(const ezjson::Map& doc) {
  // A reply without a readable "NextStep" reads as "Error", so the checks that reject "Error" also
  // reject a reply that names no step.
  auto [step, err] = ezjson::GetString(doc, {"CustomObject", "NextStep"});
  return err ? "Error" : step;
}

errs::Error Fail(std::string text) { return errs::Error(std::move(text)); }

// One sign-in: the steps of the conversation, in order, each going on from
// the document the last one left. A step returns the error that ends the
// sign-in, or none.
class Conversation {
 public:
  // Holds references to the caller's strings, so they must outlive the conversation; Login's
  // arguments do.
  Conversation(Session& s, const std::string& user, const std::string& password,
               const std::string& domain, const std::string& fa)
      : s_(s), user_(user), password_(password), domain_(domain), fa_(fa) {}

  // Set by an enrolment of the second factor.
  LoginResult result;

  using Step = errs::Error (Conversation::*)();
  errs::Error giveUser();
  errs::Error givePassword();
  // Proves the second factor when the server asks for it (or hands the key
  // it sets up over as the result).
  errs::Error giveSecondFactor();
  // Chooses the domain when the server asks for one.
  errs::Error chooseDomain();
  // Takes the signed-in fields into the session.
  errs::Error finish();

 private:
  Session& s_;
  const std::string &user_, &password_, &domain_, &fa_;
  std::string authToken_;
  ezjson::Map current_;  // the reply to the last step saved
};

errs::Error Conversation::giveUser() {
  auto [d1, err1] = s_.Call(FetchStep(""));
  if (err1) return Fail(tags::Tagged(tags::kLoginStartFailed, err1.text()));
  if (!Succeeded(d1)) {
    return Fail(tags::Tagged(tags::kLoginNotInitiated,
                             "unable to initiate login: " + DocumentError(d1)));
  }
  // The token comes from row 0 of the first step document. An empty one is refused because
  // StepRequest would then send every later step without a "RecordPK".
  auto [authToken, tokenErr] = StrFieldFromDoc(0, "authToken", d1);
  if (tokenErr)
    return Fail(tags::Tagged(tags::kNoAuthTokenField, tokenErr.text()));
  if (authToken.empty())
    return Fail(
        tags::Tagged(tags::kEmptyAuthToken, "Auth token was not returned"));
  authToken_ = authToken;
  // The user name is written into row 0 of the fetched step document, and the whole document is
  // saved back as the answer.
  if (auto err = SetFieldValForDoc(d1, 0, "user", user_)) {
    return Fail(tags::Tagged(tags::kUserNotSet, err.text()));
  }

  auto [d2, err2] = s_.Call(SaveStep(authToken_, d1));
  if (err2) return Fail(tags::Tagged(tags::kUserNotSent, err2.text()));
  if (!Succeeded(d2)) {
    return Fail(
        tags::Tagged(tags::kUserRefused,
                     "Error subbmitting user name: " + DocumentError(d2)));
  }
  return errs::Error();
}

errs::Error Conversation::givePassword() {
  auto [d3, err3] = s_.Call(FetchStep(authToken_));
  if (err3) return Fail(tags::Tagged(tags::kPasswordStepFailed, err3.text()));
  if (!Succeeded(d3))
    return Fail(tags::Tagged(tags::kPasswordStepRefused,
                             "Next doc error: " + DocumentError(d3)));
  SetFieldValForDoc(d3, 0, "pwd", password_);
  auto [d4, err4] = s_.Call(SaveStep(authToken_, d3));
  if (!Succeeded(d4)) {
    // A server may refuse a wrong password this way too; a reply that never
    // came is no verdict on the password.
    return errs::Error(err4 ? errs::Kind::kOther : errs::Kind::kBadCredentials,
                       tags::Tagged(tags::kPasswordRefused,
                                    "Next doc error: " + DocumentError(d4)));
  }
  // Even a reply with "Success" true can carry the refusal, so the reply's whole JSON text is
  // searched for the phrase.
  if (ezjson::Byteify(d4, true).first.find("Invalid username or password") !=
      std::string::npos) {
    return errs::Error(errs::Kind::kBadCredentials,
                       tags::Tagged(tags::kBadCredentials,
                                    "Invalid username or password supplied"));
  }
  current_ = d4;
  // "UserName" means the server went back to the start; "Error" also covers a reply with no
  // readable step.
  if (StepOf(current_) == "UserName" || StepOf(current_) == "Error") {
    return Fail(tags::Tagged(tags::kUnexpectedStep, "Unexpected login step"));
  }
  return errs::Error();
}

errs::Error Conversation::giveSecondFactor() {
  // Only this step name triggers the code exchange; any other step goes straight to the check at
  // the end.
  if (StepOf(current_) == "SetupInernalAuth2") {
    ezjson::Map d5 = s_.Call(FetchStep(authToken_)).first;
    if (!Succeeded(d5)) {
      return Fail(tags::Tagged(tags::kSecondFactorStepRefused,
                               "Next doc error: " + DocumentError(d5)));
    }
    // A readable "manualCode" marks an enrolment: the server is issuing a new secret instead of
    // asking for a code from the existing one.
    auto [manualCode, noManualCode] = StrFieldFromDoc(0, "manualCode", d5);
    if (!noManualCode) {
      // Enrolment: prove the new secret once, then hand it to the caller.
      auto [code, codeErr] = totpCode(s_.env(), manualCode);
      if (codeErr)
        return Fail(tags::Tagged(tags::kEnrolmentCodeFailed, codeErr.text()));
      if (auto err = SetFieldValForDoc(d5, 0, "authCode", code)) {
        return Fail(tags::Tagged(tags::kEnrolmentCodeNotSet, err.text()));
      }
      s_.Call(SaveStep(authToken_, d5));
      // The key must be stored before returning. Login hands c.result back together with the
      // enrolment error, and that is the only way the caller receives the key.
      result = LoginResult{manualCode};
      return errs::Error(errs::Kind::kSecondFactorEnrolled,
                         tags::Tagged(tags::kSecondFactorEnrolled,
                                      "the server set up the second factor"));
    }
    // Otherwise the code comes from the caller's key fa_ for the current 30-second step.
    auto [code, codeErr] = totpCode(s_.env(), fa_);
    if (codeErr) return Fail(tags::Tagged(tags::kCodeFailed, codeErr.text()));
    if (auto err = SetFieldValForDoc(d5, 0, "authCode", code)) {
      return Fail(tags::Tagged(tags::kCodeNotSet, err.text()));
    }
    ezjson::Map d6 = s_.Call(SaveStep(authToken_, d5)).first;
    if (!Succeeded(d6)) {
      return Fail(tags::Tagged(tags::kSecondFactorRefused,
                               "Internal auth error: " + DocumentError(d6)));
    }
    current_ = d6;
  }
  if (StepOf(current_) == "UserName" || StepOf(current_) == "Error") {
    return Fail(tags::Tagged(tags::kUnexpectedStepAfterCode,
                             "Unexpected login step: " + StepOf(current_)));
  }
  return errs::Error();
}

errs::Error Conversation::chooseDomain() {
  if (StepOf(current_) == "GetDomain") {
    ezjson::Map d7 = s_.Call(FetchStep(authToken_)).first;
    std::string domainPK = searchForDomainKeyOrPhrase(d7, domain_);
    if (domainPK.empty()) {
      return Fail(tags::Tagged(tags::kDomainNotFound,
                               "The requested domain was not found."));
    }
    // The choice goes as a "DomainPK" parameter on a save request without a document, unlike the
    // other saves.
    ezjson::Map d8 =
        s_.Call(StepRequest("SS_SaveCurrentAuthStepDoc", authToken_)
                    .With("DomainPK", domainPK))
            .first;
    if (!Succeeded(d8)) {
      return Fail(
          tags::Tagged(tags::kDomainNotSelected,
                       "Unable to select domain: " + DocumentError(d8)));
    }
    current_ = d8;
  }
  // After the optional code and domain steps the server must name "LoginStep"; any other step ends
  // the sign-in.
  if (StepOf(current_) != "LoginStep") {
    return Fail(tags::Tagged(tags::kUnexpectedStepAfterDomain,
                             "Unexpected login step: " + StepOf(current_)));
  }
  return errs::Error();
}

errs::Error Conversation::finish() {
  ezjson::Map d9 = s_.Call(FetchStep(authToken_)).first;
  if (!Succeeded(d9)) {
    return Fail(tags::Tagged(tags::kLoginNotFinalized,
                             "Unable to finalize login: " + DocumentError(d9)));
  }
  s_.Token = "redacted";
  s_.DomainName = ezjson::GetString(d9, {"CustomObject", "DomainName"}).first;
  s_.DomainPK = ezjson::GetString(d9, {"CustomObject", "DomainPK"}).first;
  s_.User = ezjson::GetString(d9, {"CustomObject", "User"}).first;
  s_.Version = ezjson::GetString(d9, {"version"}).first;
  return errs::Error();
}

}  // namespace

std::pair<LoginResult, errs::Error> Login(Session& s, const std::string& user,
                                          const std::string& password,
                                          const std::string& domain,
                                          const std::string& fa) {
  // Order matters: giveUser sets the token every later step sends, and givePassword sets the
  // current_ that the next three steps read.
  static constexpr Conversation::Step kSteps[] = {
      &Conversation::giveUser, &Conversation::givePassword,
      &Conversation::giveSecondFactor, &Conversation::chooseDomain,
      &Conversation::finish};
  Conversation c(s, user, password, domain, fa);
  for (Conversation::Step step : kSteps) {
    // The first error ends the sign-in. c.result holds a key only when giveSecondFactor set it;
    // otherwise it is a default LoginResult.
    if (errs::Error err = (c.*step)()) return {std::move(c.result), err};
  }
  return {LoginResult(), errs::Error()};
}

std::string LowerUnicode(std::string_view text) {
  // The locale is built once; when "C.UTF-8" cannot be constructed, the classic locale is used
  // instead.
  static const std::locale utf8 = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(utf8);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. A continuation byte or any other lead gives 0.
    size_t len = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xe  ? 3
                 : (lead >> 3) == 0x1e ? 4
                                       : 0;
    // The mask 0x7f >> len keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07
    // for four.
    char32_t cp = len == 1 ? lead : len ? lead & (0x7f >> len) : 0;
    bool valid = len != 0 && i + len <= text.size();
    // Each continuation byte must be 10xxxxxx and adds six bits. "É" is C3 89: C3 gives len 2 and
    // cp 3, then 89 makes cp (3 << 6) | 9 = 0xC9.
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cont = static_cast<unsigned char>(text[i + k]);
      valid = (cont & 0xc0) == 0x80;
      cp = (cp << 6) | (cont & 0x3f);
    }
    // An invalid or truncated sequence copies only its first byte and resumes at the next one, so
    // later valid characters are still lowered.
    if (!valid) {
      out += text[i++];
      continue;
    }
    char32_t lower =
        static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(cp)));
    // Re-encodes the lowered code point: 0xC9 lowers to 0xE9, which is below 0x800 and becomes C3
    // A9.
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xc0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3f));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xe0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (lower & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (lower & 0x3f));
    }
    i += len;
  }
  return out;
}

std::string searchForDomainKeyOrPhrase(const ezjson::Map& domainListDoc,
                                       const std::string& pkOrPhrase) {
  std::string wanted = LowerUnicode(pkOrPhrase);
  // Rows are scanned from 0 up to "filteredRecords", which is reread on each pass; an unreadable
  // count ends with no match.
  for (int64_t i = 0;; ++i) {
    auto [count, err] = ezjson::GetInt(domainListDoc, {"filteredRecords"});
    if (err || i >= count) return "";
    std::string pk =
        LowerUnicode(StrFieldFromDoc(i, "DomainPK", domainListDoc).first);
    std::string name =
        LowerUnicode(StrFieldFromDoc(i, "DomainName", domainListDoc).first);
    // Both sides are lower-cased, so "Sales" matches a domain named "West SALES". The key must
    // match exactly, the name only contain the phrase, and the first matching row wins.
    if (pk == wanted || name.find(wanted) != std::string::npos) return pk;
  }
}

}  // namespace kv6api
