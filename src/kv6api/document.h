// One message file as one server document: the requests of a document
// submission, in order: the empty document (its file token), the file's
// chunks under that token, the document with the file's name, saved.
#pragma once

#include <filesystem>
#include <string>

#include "kv6api/session.h"
#include "support/errs/errs.h"

namespace platform {
class Env;
}  // namespace platform

namespace kv6api {

// Submits file, read through env, through a signed-in session, named by its
// file name. No error means the server saved the document. An error of kind
// errs::Kind::kRefused means the server read the save and refused this
// document, with a reply below 500; any other error says nothing about the
// document (transport, a server failure, an earlier step). head (when
// given) receives the file's first bytes as UploadFile read them (file.h),
// empty when the upload did not begin.
errs::Error SubmitDocument(Session& s, platform::Env* env,
                           const std::filesystem::path& file,
                           std::string* head = nullptr);

}  // namespace kv6api
