// Request: one parameter list for the document server's API, built the
// same way for every kind of request. The list names the requested
// document under "params"; further parameters go beside it, and a document
// sent back to the server (a filled-in form) goes next to "params":
//
//   {"T>": "jParameterList",
//    "params": {"requestedDocumentID": id, key: value...},
//    "Document": doc}
//
// Session::Call wraps the list in its envelope (envelope.h).
#pragma once

#include <string>

#include "support/ezjson/ezjson.h"

namespace kv6api {

class Request {
 public:
  explicit Request(const std::string& documentId);

  // Adds key: value under "params".
  Request& With(const std::string& key, ezjson::Value value);
  // Sends doc with the request, next to "params".
  Request& WithDocument(const ezjson::Map& doc);

  // The parameter list, as Session::Call takes it.
  const ezjson::Map& ParamList() const { return pl_; }
  operator const ezjson::Map&() const { return pl_; }

 private:
  ezjson::Map pl_;
  ezjson::Map params_;
};

}  // namespace kv6api
