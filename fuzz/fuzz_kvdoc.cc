// The document accessors on whatever a server reply decodes to. The input
// is a reply envelope or a bare document; the accessors are asked for every
// column the document names and one it does not, in every row and just
// outside them. They must not crash or throw, must report what is wrong as
// an error, and what they do return must agree with the document.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "kv6api/envelope.h"
#include "kv6api/kvdoc.h"
#include "support/ezjson/ezjson.h"

namespace {

using fuzz::Check;

// The column names as the document lists them, where it lists them.
std::vector<std::string> ColumnNames(const ezjson::Map& doc) {
  std::vector<std::string> names;
  auto [cols, err] = ezjson::GetInterface(doc, {"Columns"});
  if (auto* a = cols.If<ezjson::Array>()) {
    for (const ezjson::Value& c : **a) {
      auto* m = c.If<ezjson::Map>();
      if (!m) continue;
      auto it = (*m)->find("columnName");
      if (it == (*m)->end()) continue;
      if (auto* n = it->second.If<std::string>()) names.push_back(*n);
    }
  }
  return names;
}

int64_t RowCount(const ezjson::Map& doc) {
  auto [rows, err] = ezjson::GetInterface(doc, {"Rows"});
  auto* a = rows.If<ezjson::Array>();
  return a ? static_cast<int64_t>((*a)->size()) : 0;
}

void Exercise(const ezjson::Map& doc) {
  std::vector<std::string> names = ColumnNames(doc);
  names.push_back("no such column");
  const int64_t rows = std::min<int64_t>(RowCount(doc), 8);
  for (const std::string& name : names) {
    auto [col, colErr] = kv6api::ColNumFromDoc(name, doc);
    Check(!colErr == (col >= 0), "column number and error disagree");
    if (!colErr) {
      auto cols = ezjson::GetArrayOfMaps(doc, {"Columns"}).first;
      Check(static_cast<size_t>(col) < cols.size() &&
                ezjson::GetString(cols[col], {"columnName"}).first == name,
            "ColNumFromDoc names another column");
    }
    for (int64_t r :
         {int64_t{-1}, int64_t{0}, rows - 1, rows, int64_t{1} << 40}) {
      auto [row, rowErr] = kv6api::getRowFromDoc(r, doc);
      auto [val, valErr] = kv6api::IfaceFromDoc(r, name, doc);
      if (!valErr) {
        Check(!colErr && !rowErr, "a field read where column or row failed");
        Check(val == (*row)[col], "IfaceFromDoc is not the row's value");
      }
      auto [str, strErr] = kv6api::StrFieldFromDoc(r, name, doc);
      Check(!strErr == (!valErr && val.Is<std::string>()),
            "StrFieldFromDoc disagrees with IfaceFromDoc");
      if (!strErr) Check(str == *val.If<std::string>(), "string differs");

      // A write lands where a read finds it, in the document itself.
      errs::Error setErr = kv6api::SetFieldValForDoc(doc, r, name, "written");
      Check(!setErr == !valErr, "a field that reads does not write, or back");
      if (!setErr) {
        Check(kv6api::StrFieldFromDoc(r, name, doc).first == "written",
              "a written field does not read back");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [doc, err] = ezjson::Decode(text);
  if (err) return 0;
  Exercise(doc);
  auto [inner, innerErr] = kv6api::OpenEnvelope(text);
  if (!innerErr) Exercise(inner);
  return 0;
}
