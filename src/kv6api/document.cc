// SubmitDocument: empty document, chunks, save.
#include "kv6api/document.h"

#include <string>
#include <string_view>

#include "kv6api/file.h"
#include "kv6api/kvdoc.h"
#include "kv6api/request.h"

namespace kv6api {

namespace {

errs::Error wrap(std::string_view tag, const errs::Error& err) {
  return errs::Error(std::string(tag) + err.text());
}

// "Success" of a reply; missing or not a boolean reads as false.
bool succeeded(const ezjson::Map& reply) {
  return ezjson::GetBool(reply, {"Success"}).first;
}

std::string documentError(const ezjson::Map& reply) {
  return ezjson::GetString(reply, {"documentError"}).first;
}

}  // namespace

errs::Error SubmitDocument(Session& s, platform::Env* env,
                           const std::filesystem::path& file) {
  auto [empty, err] = s.GetDoc(Request("HL7_Socket_Document_Empty"));
  if (err) return wrap("sdjfje: ", err);
  if (!succeeded(empty)) {
    return errs::Error("dkjfh: unable to get empty doc. " +
                       documentError(empty));
  }
  auto [token, tokenErr] = StrFieldFromDoc(0, "hl7_dc_name_token", empty);
  if (token.empty())
    return errs::Error("dkjsfh: Document is missing filetoken.");
  if (auto upErr = UploadFile(s, env, file, token)) {
    return wrap("4erjjd: Unable to upload file. ", upErr);
  }
  if (auto setErr = SetFieldValForDoc(empty, 0, "hl7_dc_name",
                                      file.filename().string())) {
    return wrap("4erjjd: Unable to set file name. ", setErr);
  }
  auto [saved, saveErr] =
      s.GetDoc(Request("HL7_Socket_Document_Add").WithDocument(empty));
  if (saveErr) return wrap("gfjy: ", saveErr);
  if (!succeeded(saved)) {
    // The server read this document and will not have it; a refusal that
    // comes with a server error (5xx) says nothing about the document.
    return errs::Error(
        s.LastStatus() < 500 ? errs::Kind::kRefused : errs::Kind::kOther,
        "kjtde: unable to save doc: " + documentError(saved));
  }
  return {};
}

}  // namespace kv6api
