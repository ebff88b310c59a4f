// The request and reply envelopes: {"o": {"i": parameter list}} going out,
// one document under o, i, cmds[0], o, i coming back.
#include "kv6api/envelope.h"

#include "runtime/logwriter/log.h"
#include "support/tags/tags.h"

namespace kv6api {

std::string Envelope(const ezjson::Map& pl) {
  ezjson::Map inner;
  (*inner)["i"] = pl;
  ezjson::Map outer;
  (*outer)["o"] = inner;
  // Maps built here always encode; an error could only come from a value the
  // writer cannot represent, and the server then sees an empty body.
  return ezjson::Byteify(outer, true).first;
}

std::pair<ezjson::Map, errs::Error> OpenEnvelope(std::string_view replyDoc) {
  auto [reply, err] = ezjson::Decode(replyDoc);
  if (err) {
    logwriter::Log(tags::kReplyNotDecoded, err);
    return {ezjson::Map(), err};
  }
  auto [cmds, cmdsErr] = ezjson::GetArrayOfMaps(reply, {"o", "i", "cmds"});
  if (cmdsErr) {
    logwriter::Log(tags::kReplyNoCommands, cmdsErr);
    return {ezjson::Map(), cmdsErr};
  }
  if (cmds.size() != 1) {
    return {ezjson::Map(), errs::Error("cmds can only contain 1 element")};
  }
  return ezjson::GetMap(cmds[0], {"o", "i"});
}

}  // namespace kv6api
