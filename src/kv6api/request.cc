// Request: the parameter list of one API request.
#include "kv6api/request.h"

#include <utility>

namespace kv6api {

Request::Request(const std::string& documentId) {
  (*pl_)["T>"] = "jParameterList";
  (*params_)["requestedDocumentID"] = documentId;
  (*pl_)["params"] = params_;
}

Request& Request::With(const std::string& key, ezjson::Value value) {
  (*params_)[key] = std::move(value);
  return *this;
}

Request& Request::WithDocument(const ezjson::Map& doc) {
  (*pl_)["Document"] = doc;
  return *this;
}

}  // namespace kv6api
