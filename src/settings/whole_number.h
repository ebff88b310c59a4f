// Whole-number settings with a range. A key that is missing takes its
// default quietly; a value that is not a whole number within the range
// takes the default too, with an error that names the key, the range and
// the value found, for the caller to log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace settings {

struct WholeNumberRange {
  std::string_view key;
  int64_t min = 0;
  int64_t max = 0;
  int64_t fallback = 0;
  // What the default means, for the error: "rejecting after 5 passes".
  std::string_view withFallback;
};

// The value of range.key in settings, or range.fallback (see above).
std::pair<int64_t, errs::Error> WholeNumberSetting(
    const ezjson::Map& settings, const WholeNumberRange& range);

// A setting's value as conninfo.json shows it (strings quoted), or its
// kind ("an array") when it is a list or an object.
std::string SettingText(const ezjson::Value& v);

}  // namespace settings
