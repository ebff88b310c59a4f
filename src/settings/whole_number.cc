// Whole-number settings with a range.
#include "settings/whole_number.h"

namespace settings {

// Tries each kind in turn, number text first, so a number shows as the text it was loaded as.
std::string SettingText(const ezjson::Value& v) {
  if (const auto* n = v.If<ezjson::NumberText>()) return n->text;
  if (const auto* i = v.If<int64_t>()) return std::to_string(*i);
  if (const auto* s = v.If<std::string>()) return ezjson::QuoteString(*s);
  if (const auto* b = v.If<bool>()) return *b ? "true" : "false";
  if (v.Is<ezjson::Null>()) return "null";
  std::string kind = v.TypeName();
  // The article follows the kind's first letter: "array" gives "an array", "list" gives "a list".
  return (kind.find_first_of("aeiou") == 0 ? "an " : "a ") + kind;
}

std::pair<int64_t, errs::Error> WholeNumberSetting(
    const ezjson::Map& settings, const WholeNumberRange& range) {
  const std::string key(range.key);
  // A missing key takes the fallback quietly, with no error.
  if (!settings->contains(key)) return {range.fallback, {}};
  auto [n, err] = ezjson::GetInt(settings, {key});
  // A value of another type and one out of range both fall through to the same error; with min 1,
  // max 10 and 12 found, the error ends "from 1 to 10, not 12; " plus withFallback.
  if (!err && n >= range.min && n <= range.max) return {n, {}};
  return {range.fallback,
          errs::Error(key + " in conninfo.json must be a whole number from " +
                      std::to_string(range.min) + " to " +
                      std::to_string(range.max) + ", not " +
                      SettingText(settings->at(key)) + "; " +
                      std::string(range.withFallback))};
}

}  // namespace settings
