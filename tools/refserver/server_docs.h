// Documents as the reference server writes them: the table format with its
// column descriptions, refusals, the reply envelope, reading the parameter
// list out of a request envelope, and the random tokens documents hand out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace refserver {

struct ColumnSpec {
  std::string name;
  std::string dataType = "String";
  bool password = false;  // "PasswordField"
};

using Row = std::vector<ezjson::Value>;

// A "jDocument" with "Success" true.
ezjson::Map NewDoc(const std::vector<ColumnSpec>& columns,
                   const std::vector<Row>& rows);
// "Success" false with documentError as the explanation.
ezjson::Map Refusal(const std::string& documentError);
// {"o": {"i": {"cmds": [{"o": {"i": doc}}]}}}, compact.
std::string ReplyBody(const ezjson::Map& doc);
// The parameter list under o, i of a request body.
std::pair<ezjson::Map, errs::Error> RequestParams(std::string_view body);

// Standard Base64 with padding; an error for anything else.
std::pair<std::string, errs::Error> Base64Decode(std::string_view text);

// bytes random bytes as lowercase hex; throws when the system has none.
std::string RandomHex(size_t bytes);

}  // namespace refserver
