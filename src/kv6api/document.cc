// SubmitDocument: empty document, chunks, save.
#include "kv6api/document.h"

#include <string>
#include <string_view>

#include "kv6api/file.h"
#include "kv6api/kvdoc.h"
#include "kv6api/request.h"
#include "platform/utf8_path.h"
#include "support/tags/tags.h"

namespace kv6api {

namespace {

// "Success" of a reply; missing or not a boolean reads as false.
bool succeeded(const ezjson::Map& reply) {
  return ezjson::GetBool(reply, {"Success"}).first;
}

std::string documentError(const ezjson::Map& reply) {
  return ezjson::GetString(reply, {"documentError"}).first;
}

}  // namespace

errs::Error SubmitDocument(Session& s, platform::Env* env,
                           const std::filesystem::path& file,
                           std::string* head) {
  if (head) head->clear();
  auto [empty, err] = s.Call(Request("HL7_Socket_Document_Empty"));
  if (err) return tags::Wrap(tags::kEmptyDocFailed, err);
  if (!succeeded(empty)) {
    return errs::Error(
        tags::Tagged(tags::kEmptyDocRefused,
                     "unable to get empty doc. " + documentError(empty)));
  }
  auto [token, tokenErr] = StrFieldFromDoc(0, "hl7_dc_name_token", empty);
  if (token.empty())
    return errs::Error(
        tags::Tagged(tags::kNoFileToken, "Document is missing filetoken."));
  if (auto upErr = UploadFile(s, env, file, token, head)) {
    // Of the file's kind, so that the caller can tell a file another program
    // holds.
    return errs::Error(upErr.kind(),
                       tags::Tagged(tags::kFileNotUploaded,
                                    "Unable to upload file. " + upErr.text()));
  }
  if (auto setErr = SetFieldValForDoc(empty, 0, "hl7_dc_name",
                                      platform::Utf8OfPath(file.filename()))) {
    return errs::Error(tags::Tagged(
        tags::kFileNotUploaded, "Unable to set file name. " + setErr.text()));
  }
  auto [saved, saveErr] =
      s.Call(Request("HL7_Socket_Document_Add").WithDocument(empty));
  if (saveErr) return tags::Wrap(tags::kDocNotSent, saveErr);
  if (!succeeded(saved)) {
    // The server read this document and will not have it; a refusal that
    // comes with a server error (5xx) says nothing about the document.
    return errs::Error(
        s.LastStatus() < 500 ? errs::Kind::kRefused : errs::Kind::kOther,
        tags::Tagged(tags::kDocRefused,
                     "unable to save doc: " + documentError(saved)));
  }
  return {};
}

}  // namespace kv6api
