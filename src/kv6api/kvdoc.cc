// Field access in server documents by row number and column name.
#include "kv6api/kvdoc.h"

#include <set>
#include <stdexcept>

#include "runtime/logwriter/log.h"
#include "support/tags/tags.h"

namespace kv6api {

namespace {

// Columns whose values are credentials; their values never reach a log line.
bool IsSecretColumn(const ezjson::Map& col) {
  // A column counts as secret when its "PasswordField" flag is set or its "columnName" is one of
  // these names; either test alone is enough.
  static const std::set<std::string, std::less<>> kNames = {
      "pwd", "NewPassword", "repeatPassword", "authCode", "manualCode"};
  auto [flagged, err] = ezjson::GetBool(col, {"PasswordField"});
  return flagged || kNames.count(ezjson::GetString(col, {"columnName"}).first);
}

// The document as tab-indented JSON, with credential fields masked.
std::string RedactedText(const ezjson::Map& doc) {
  // Masking works on a deep copy, so the caller's document keeps its real values.
  auto [copy, err] = ezjson::DeepCopy(doc);
  auto [cols, colsErr] = ezjson::GetArrayOfMaps(copy, {"Columns"});
  auto rows = ezjson::GetInterface(copy, {"Rows"}).first.If<ezjson::Array>();
  if (!colsErr && rows) {
    for (auto& row : **rows) {
      auto* cells = row.If<ezjson::Array>();
      if (!cells) continue;
      // Cells line up with "Columns" by position, and the loop stops at whichever runs out first,
      // so rows shorter or longer than the column list are masked as far as both go.
      for (size_t c = 0; c < cols.size() && c < (*cells)->size(); ++c) {
        if (IsSecretColumn(cols[c])) (**cells)[c] = "redacted";
      }
    }
  }
  return ezjson::Byteify(copy, true).first;
}

}  // namespace

ezjson::Map NewColumnInfo(const std::string& name,
                          const std::string& description,
                          const std::string& dataType, bool passwordField) {
  ezjson::Map col;
  (*col)["T>"] = "jColumnInfo";
  (*col)["columnName"] = name;
  (*col)["columnDescription"] = description;
  (*col)["dataType"] = dataType;
  (*col)["isPrimaryKey"] = false;
  (*col)["columnSortDirection"] = 0;
  (*col)["maxLength"] = -1;
  (*col)["editable"] = true;
  (*col)["displayable"] = true;
  (*col)["required"] = false;
  (*col)["PasswordField"] = passwordField;
  return col;
}

std::pair<int64_t, errs::Error> ColNumFromDoc(const std::string& col_name,
                                              const ezjson::Map& doc) {
  auto [cols, err] = ezjson::GetArrayOfMaps(doc, {"Columns"});
  if (err) return {-1, err};
  // The first column with a matching name wins when names repeat. With columns "user" and "pwd",
  // asking for "pwd" gives 1. A column whose name can't be read ends the search with that error,
  // even if a later column would match.
  for (size_t i = 0; i < cols.size(); ++i) {
    auto [name, nameErr] = ezjson::GetString(cols[i], {"columnName"});
    if (nameErr) return {-1, nameErr};
    if (name == col_name) return {static_cast<int64_t>(i), {}};
  }
  return {-1, errs::Error("Not Found")};
}

std::pair<ezjson::Array, errs::Error> getRowFromDoc(int64_t row_num,
                                                    const ezjson::Map& doc) {
  try {
    // Errors that GetRowArray reports pass through unchanged; only thrown exceptions take the
    // logging path below.
    auto [row, err] = ezjson::GetRowArray(doc, row_num, {"Rows"});
    if (err) return {ezjson::Array(), err};
    return {row, {}};
  } catch (const std::exception& e) {
    // The document text goes into both the log line and the returned error, which is why the
    // redacted form is used.
    std::string text = RedactedText(doc);
    logwriter::Log(tags::kRowNotRead, "GetRowFromDoc", e.what(), text);
    return {ezjson::Array(), errs::Error(logwriter::JoinOperands(
                                 e.what(), tags::kRowNotRead, text))};
  }
}

std::pair<ezjson::Value, errs::Error> IfaceFromDoc(int64_t row_num,
                                                   const std::string& col_name,
                                                   const ezjson::Map& doc) {
  try {
    // The column is resolved before the row, so an unknown column name is reported even when the
    // row number is also bad.
    auto [col, colErr] = ColNumFromDoc(col_name, doc);
    if (colErr) return {"", colErr};
    auto [row, rowErr] = getRowFromDoc(row_num, doc);
    if (rowErr) return {"", rowErr};
    // col is non-negative here because ColNumFromDoc reported no error. A short row becomes an
    // exception that the handler turns into a kFieldNotRead error: column 3 of a two-cell row
    // reads "index out of range [3] with length 2".
    if (static_cast<size_t>(col) >= row->size()) {
      throw std::out_of_range("index out of range [" + std::to_string(col) +
                              "] with length " + std::to_string(row->size()));
    }
    return {(*row)[col], {}};
  } catch (const std::exception& e) {
    logwriter::Log(tags::kFieldNotRead, "IfaceFromDoc", e.what());
    return {"", errs::Error(
                    logwriter::JoinOperands(e.what(), tags::kFieldNotRead))};
  }
}

std::pair<std::string, errs::Error> StrFieldFromDoc(int64_t row_num,
                                                    const std::string& col_name,
                                                    const ezjson::Map& doc) {
  try {
    auto [val, err] = IfaceFromDoc(row_num, col_name, doc);
    if (err) return {"", err};
    // Only a string cell counts; a number or boolean gives "value is not a string." with no
    // conversion.
    if (const auto* s = val.If<std::string>()) return {*s, {}};
    return {"", errs::Error("value is not a string.")};
  } catch (const std::exception& e) {
    logwriter::Log(tags::kStringFieldNotRead, "StrFieldFromDoc", e.what());
    return {"", errs::Error(logwriter::JoinOperands(
                    e.what(), tags::kStringFieldNotRead))};
  }
}

errs::Error SetFieldValForDoc(const ezjson::Map& doc, int64_t rowNum,
                              const std::string& colName, ezjson::Value val) {
  auto [col, colErr] = ColNumFromDoc(colName, doc);
  if (colErr)
    return errs::Error(tags::Tagged(tags::kColumnNotFound, colErr.text()));
  auto [row, rowErr] = getRowFromDoc(rowNum, doc);
  if (rowErr)
    return errs::Error(tags::Tagged(tags::kRowNotFound, rowErr.text()));
  // Example: column 4 of row 2 when that row holds 3 values gives "row 2 holds 3 values, no column
  // 4" under kRowTooShort, and nothing is written.
  if (static_cast<size_t>(col) >= row->size()) {
    return errs::Error(tags::Tagged(
        tags::kRowTooShort, "row " + std::to_string(rowNum) + " holds " +
                                std::to_string(row->size()) +
                                " values, no column " + std::to_string(col)));
  }
  (*row)[col] = std::move(val);
  return {};
}

}  // namespace kv6api
