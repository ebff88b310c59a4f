// The request and reply envelopes of the document server's API:
// {"o": {"i": parameter list}} going out, one document under o, i, cmds[0],
// o, i coming back.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace kv6api {

// {"o": {"i": pl}} written indented (tabs).
std::string Envelope(const ezjson::Map& pl);
// The one document under o, i, cmds[0], o, i.
std::pair<ezjson::Map, errs::Error> OpenEnvelope(std::string_view replyDoc);

}  // namespace kv6api
