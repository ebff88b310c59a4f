// Submission of a port's messages.
#include "upload/spool_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "kv6api/file.h"
#include "kv6api/kvdoc.h"
#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "spool/spool_layout.h"
#include "support/ezjson/ezjson.h"
#include "upload/rejects.h"

namespace mllp {
namespace fs = std::filesystem;

namespace {

errs::Error wrap(std::string_view tag, const errs::Error& err) {
  return errs::Error(std::string(tag) + err.text());
}

ezjson::Map paramList(const char* requestedDocumentID) {
  ezjson::Map params;
  (*params)["requestedDocumentID"] = requestedDocumentID;
  ezjson::Map pl;
  (*pl)["T>"] = "jParameterList";
  (*pl)["params"] = params;
  return pl;
}

// "Success" of a reply; missing or not a boolean reads as false.
bool succeeded(const ezjson::Map& reply) {
  return ezjson::GetBool(reply, {"Success"}).first;
}

std::string documentError(const ezjson::Map& reply) {
  return ezjson::GetString(reply, {"documentError"}).first;
}

}  // namespace

errs::Error submitFile(kv6api::Session& sess, const fs::path& file,
                       bool* refused) {
  if (refused) *refused = false;
  auto [empty, err] = sess.GetDoc(paramList("HL7_Socket_Document_Empty"));
  if (err) return wrap("sdjfje: ", err);
  if (!succeeded(empty)) {
    return errs::Error("dkjfh: unable to get empty doc. " +
                       documentError(empty));
  }
  auto [token, tokenErr] =
      kv6api::StrFieldFromDoc(0, "hl7_dc_name_token", empty);
  if (token.empty())
    return errs::Error("dkjsfh: Document is missing filetoken.");
  if (auto upErr =
          kv6api::UploadFile(sess, platform::Utf8OfPath(file), token)) {
    return wrap("4erjjd: Unable to upload file. ", upErr);
  }
  if (auto setErr = kv6api::SetFieldValForDoc(empty, 0, "hl7_dc_name",
                                              file.filename().string())) {
    return wrap("4erjjd: Unable to set file name. ", setErr);
  }
  ezjson::Map add = paramList("HL7_Socket_Document_Add");
  (*add)["Document"] = empty;
  auto [saved, saveErr] = sess.GetDoc(add);
  if (saveErr) return wrap("gfjy: ", saveErr);
  if (!succeeded(saved)) {
    // The server read this document and will not have it; a refusal that
    // comes with a server error (5xx) says nothing about the document.
    if (refused) *refused = sess.LastStatus() < 500;
    return errs::Error("kjtde: unable to save doc: " + documentError(saved));
  }
  return {};
}

std::pair<int, errs::Error> uploadPort(platform::Env* env,
                                       kv6api::Session& sess,
                                       const fs::path& path, SavedFiles& saved,
                                       const std::atomic<bool>* stop,
                                       Rejects* rejects) {
  int numMsg = 0;
  auto [first, err] = spool::FirstNonEmptyBatchRemovingEmpty(env, path, saved);
  if (err) return {0, wrap("nbskjk: ", err)};
  if (first.empty()) return {0, {}};
  // Each round takes the oldest batch that still has messages; the rescan
  // also finds what the spool writer added meanwhile.
  while (true) {
    auto [files, rescanErr] =
        spool::FirstNonEmptyBatchRemovingEmpty(env, path, saved);
    if (rescanErr) return {numMsg, wrap("dgshj: ", rescanErr)};
    if (files.empty()) return {numMsg, {}};
    for (const fs::path& file : files) {
      if (stop && *stop) return {numMsg, {}};
      bool refused = false;
      if (auto subErr = submitFile(sess, file, &refused)) {
        if (refused && rejects && rejects->Refused(file, subErr)) continue;
        return {numMsg, subErr};
      }
      if (rejects) rejects->Saved(file);
      ++numMsg;
      if (auto rmErr = env->Remove(file)) {
        saved.insert(file);
        logwriter::Log("zwpdlq", "saved on the server but not deleted:", rmErr);
      }
    }
  }
}

void retryDeletes(platform::Env* env, SavedFiles& saved) {
  std::erase_if(saved,
                [env](const fs::path& file) { return !env->Remove(file); });
}

}  // namespace mllp
