// Password change of the signed-in account: fetch the empty change
// document, fill in the new password twice, send it back.
#pragma once

#include <string>

#include "kv6api/session.h"
#include "support/errs/errs.h"

namespace kv6api {

// A save request lost in transport is an error of kind kOutcomeUnknown: the
// new password may or may not be in force.
errs::Error ChangeUserPassword(Session& s, const std::string& newPassword);

}  // namespace kv6api
