// JSON text to maps and back. Decoding keeps numbers as their exact text and
// refuses input too deep or too large; encoding writes keys in byte order and
// escapes <, > and &.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "support/errs/errs.h"
#include "support/ezjson/value.h"

namespace ezjson {

// Reads one JSON value whose top level must be an object (null gives an empty
// map); errors carry tag tags::kJsonRead. Deep nesting and huge input fail.
std::pair<Map, errs::Error> Decode(std::string_view text);
std::pair<Map, errs::Error> Decode(std::istream& r);
// Why Decode refuses text, as plain words without tag or time, and the byte
// where the text stops being JSON (none when the whole was read but is no
// object, or is too large); none when Decode reads it.
struct ReadFailure {
  std::string why;
  std::optional<size_t> offset;
};
std::optional<ReadFailure> WhyNotRead(std::string_view text);
// Keys in byte order; <, > and & escaped; indented form uses one tab.
std::pair<std::string, errs::Error> Byteify(const Map& json_map, bool pretty);
// s as a JSON string literal with the escapes Byteify writes.
std::string QuoteString(std::string_view s);
// The shortest text that reads back as d, as Byteify writes a double.
std::string DoubleText(double d);
// Indented with two blanks, written to w in one write; nothing at all when
// m cannot be encoded (PrettyText says why).
void PrettyPrint(const Map& m, std::ostream& w);
// The text PrettyPrint writes, or the encoding error for a caller that must
// not write an empty text (a settings file).
std::pair<std::string, errs::Error> PrettyText(const Map& m);

}  // namespace ezjson
