// Which client certificates a TLS port accepts by their subject: the same
// rule on every system.
#include <algorithm>

#include "platform/tls.h"

namespace platform {

bool SubjectAccepted(const std::string& subject,
                     const std::vector<std::string>& commonNames,
                     const std::vector<std::string>& accepted) {
  auto listed = [&](const std::string& name) {
    return std::find(accepted.begin(), accepted.end(), name) != accepted.end();
  };
  if (accepted.empty() || listed(subject)) return true;
  // Every common name counts: a certificate whose first one is accepted may
  // carry another that names someone else.
  return !commonNames.empty() &&
         std::all_of(commonNames.begin(), commonNames.end(), listed);
}

}  // namespace platform
