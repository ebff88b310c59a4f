// Building and reading the reference server's documents.
#include "refserver/server_docs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

#include "kv6api/kvdoc.h"

namespace refserver {

// Each column is described through kv6api::NewColumnInfo with its name passed twice, and each
// row's values are copied as they stand; totalRecords is the row count, so every table is reported
// as one complete page.
ezjson::Map NewDoc(const std::vector<ColumnSpec>& columns,
                   const std::vector<Row>& rows) {
  ezjson::Array cols;
  for (const auto& c : columns) {
    cols->push_back(
        kv6api::NewColumnInfo(c.name, c.name, c.dataType, c.password));
  }
  ezjson::Array rowArray;
  for (const auto& r : rows) {
    ezjson::Array row;
    *row = r;
    rowArray->push_back(row);
  }
  ezjson::Map doc;
  (*doc)["T>"] = "jDocument";
  (*doc)["currentPage"] = 1;
  (*doc)["totalPages"] = 1;
  (*doc)["totalRecords"] = static_cast<int64_t>(rows.size());
  (*doc)["Complete"] = true;
  (*doc)["Success"] = true;
  (*doc)["Columns"] = cols;
  (*doc)["Rows"] = rowArray;
  return doc;
}

// Starts from an empty table so a refusal keeps the jDocument shape, then overrides Success and
// adds the explanation.
ezjson::Map Refusal(const std::string& documentError) {
  ezjson::Map doc = NewDoc({}, {});
  (*doc)["Success"] = false;
  (*doc)["documentError"] = documentError;
  return doc;
}

// Wraps doc as the single command of a reply; the error half of Byteify's result is ignored.
std::string ReplyBody(const ezjson::Map& doc) {
  ezjson::Map cmd;
  ezjson::SetInterface(cmd, doc, {"o", "i"});
  ezjson::Array cmds;
  cmds->push_back(cmd);
  ezjson::Map reply;
  ezjson::SetInterface(reply, cmds, {"o", "i", "cmds"});
  return ezjson::Byteify(reply, false).first;
}

// A body that is not JSON gives its decode error; one without o.i gives whatever GetMap reports.
std::pair<ezjson::Map, errs::Error> RequestParams(std::string_view body) {
  auto [envelope, err] = ezjson::Decode(body);
  if (err) return {ezjson::Map(), err};
  return ezjson::GetMap(envelope, {"o", "i"});
}

std::pair<std::string, errs::Error> Base64Decode(std::string_view text) {
  const errs::Error bad("chunk data is not base64");
  if (text.size() % 4 != 0) return {"", bad};
  size_t pad = 0;
  // At most two '=' are trimmed; a third would fall inside the range checked below, where '=' is
  // not allowed, so the text is refused.
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') {
    ++pad;
  }
  for (size_t i = 0; i < text.size() - pad; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') {
      return {"", bad};
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {"", bad};
  // EVP_DecodeBlock also counts the zero bytes that padding stands for, so they are cut: four
  // characters ending in one '=' decode to 3 bytes and keep 2.
  out.resize(static_cast<size_t>(n) - pad);
  return {out, {}};
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace refserver
