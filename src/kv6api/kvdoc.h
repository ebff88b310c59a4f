// Server documents: a table of "Columns" (column-info maps) and "Rows"; a
// field is addressed by row number and column name. Rows are the rows inside
// the document, so writing a field changes the document in place.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace kv6api {

// One "jColumnInfo" entry for a document's "Columns": editable, displayable,
// not a key, not required, no length limit.
ezjson::Map NewColumnInfo(const std::string& name,
                          const std::string& description,
                          const std::string& dataType,
                          bool passwordField = false);

std::pair<int64_t, errs::Error> ColNumFromDoc(const std::string& col_name,
                                              const ezjson::Map& doc);
std::pair<ezjson::Array, errs::Error> getRowFromDoc(int64_t row_num,
                                                    const ezjson::Map& doc);
std::pair<ezjson::Value, errs::Error> IfaceFromDoc(int64_t row_num,
                                                   const std::string& col_name,
                                                   const ezjson::Map& doc);
std::pair<std::string, errs::Error> StrFieldFromDoc(int64_t row_num,
                                                    const std::string& col_name,
                                                    const ezjson::Map& doc);
errs::Error SetFieldValForDoc(const ezjson::Map& doc, int64_t rowNum,
                              const std::string& colName, ezjson::Value val);

}  // namespace kv6api
