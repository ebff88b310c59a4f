// Password change: fetch the empty change document, fill in the new password
// twice, send the same document back.
#include "kv6api/password.h"

#include "kv6api/kvdoc.h"
#include "kv6api/request.h"
#include "support/tags/tags.h"

namespace kv6api {

errs::Error ChangeUserPassword(Session& s, const std::string& newPassword) {
  auto [empty, fetchErr] = s.Call(Request("ADM_PA_Change_Password_Get_Empty"));
  if (fetchErr)
    return errs::Error(
        tags::Tagged(tags::kPasswordFormFailed, fetchErr.text()));
  if (!ezjson::GetBool(empty, {"Success"}).first) {
    return errs::Error(
        tags::Tagged(tags::kPasswordFormRefused,
                     "Unable to get ADM_PA_Change_Password_Get_Empty: " +
                         ezjson::GetString(empty, {"documentError"}).first));
  }
  // A column the server left out is not reported: its answer decides.
  SetFieldValForDoc(empty, 0, "NewPassword", newPassword);
  SetFieldValForDoc(empty, 0, "repeatPassword", newPassword);

  auto [reply, saveErr] =
      s.Call(Request("ADM_PA_Change_Password").WithDocument(empty));
  if (saveErr) {
    return errs::Error(
        errs::Kind::kOutcomeUnknown,
        tags::Tagged(tags::kPasswordChangeUnknown, saveErr.text()));
  }
  if (!ezjson::GetBool(reply, {"Success"}).first) {
    return errs::Error(
        tags::Tagged(tags::kPasswordChangeRefused,
                     "ADM_PA_Change_Password failed " +
                         ezjson::GetString(reply, {"documentError"}).first));
  }
  return {};
}

}  // namespace kv6api
