// UploadFile and the chunk documents it sends.
#include "kv6api/file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "kv6api/kvdoc.h"
#include "kv6api/request.h"
#include "kv6api/session.h"
#include "platform/env.h"
#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "support/base64/base64.h"

namespace kv6api {

FillResult Fill_buff(std::FILE* f, int64_t buff_fixed_size) {
  FillResult r;
  r.buff.assign(static_cast<size_t>(buff_fixed_size), 0);
  while (r.actual_size < buff_fixed_size) {
    size_t want = static_cast<size_t>(buff_fixed_size - r.actual_size);
    size_t got = std::fread(r.buff.data() + r.actual_size, 1, want, f);
    r.actual_size += static_cast<int64_t>(got);
    if (got == want) continue;
    if (std::ferror(f)) {
      r.err = errs::Error(std::string("read: ") + std::strerror(errno));
    } else {
      r.eof = true;
    }
    break;
  }
  return r;
}

ezjson::Map mk_byte_data(std::string_view bytes, int64_t data_len) {
  ezjson::Map m;
  (*m)["T>"] = "Byte[]";
  (*m)["="] = base64::Encode(bytes.substr(0, static_cast<size_t>(data_len)));
  return m;
}

ezjson::Array mk_cols() {
  struct Col {
    const char* description;
    const char* name;
    const char* dataType;
  };
  static const Col kCols[] = {
      {"Current Chunk", "CurrentChunkNum", "Integer"},
      {"Total Chunks", "TotalChunks", "Integer"},
      {"Data", "Data", "Binary"},
      {"File Token", "FileToken", "String"},
  };
  ezjson::Array cols;
  for (const auto& c : kCols) {
    cols->push_back(NewColumnInfo(c.name, c.description, c.dataType));
  }
  return cols;
}

ezjson::Array mk_rows(int64_t chunk_num, int64_t total_chunks,
                      std::string_view data, int64_t data_len,
                      const std::string& file_token) {
  ezjson::Array row;
  row->push_back(chunk_num);
  row->push_back(total_chunks);
  row->push_back(mk_byte_data(data, data_len));
  row->push_back(file_token);
  ezjson::Array rows;
  rows->push_back(row);
  return rows;
}

ezjson::Map file_chunk_doc(int64_t chunk_num, int64_t total_chunks,
                           std::string_view data, int64_t data_len,
                           const std::string& file_token) {
  ezjson::Map doc;
  (*doc)["T>"] = "jDocument";
  (*doc)["currentPage"] = 1;
  (*doc)["totalPages"] = 1;
  (*doc)["totalRecords"] = 1;
  (*doc)["Complete"] = true;
  (*doc)["Success"] = true;
  (*doc)["Columns"] = mk_cols();
  (*doc)["Rows"] = mk_rows(chunk_num, total_chunks, data, data_len, file_token);
  return doc;
}

ezjson::Map Chunk_param_list(const std::string& sess_id, int64_t chunk_num,
                             int64_t total_chunks, std::string_view data,
                             int64_t data_len, const std::string& file_token) {
  return Request("FILE_Upload_Chunk")
      .With("sessionToken", sess_id)
      .With("Document",
            file_chunk_doc(chunk_num, total_chunks, data, data_len, file_token))
      .ParamList();
}

errs::Error UploadFile(Session& s, const std::string& filePath,
                       const std::string& fileToken) {
  const std::filesystem::path path = platform::PathFromUtf8(filePath);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(
      platform::OpenFileForReading(path), std::fclose);
  if (!f) {
    return errs::Error("open " + filePath + ": " + std::strerror(errno));
  }
  std::error_code ec;
  auto size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec) {
    return errs::Error("hyr3g: stat " + filePath + ": " + ec.message());
  }
  int64_t num_chunks = size / chunk_size + (size % chunk_size ? 1 : 0);

  for (int64_t chunk_num = 1;; ++chunk_num) {
    FillResult r = Fill_buff(f.get(), chunk_size);
    if (r.actual_size > 0 && !r.err) {
      std::string_view data(r.buff.data(), r.buff.size());
      auto [reply, err] = s.GetDoc(Chunk_param_list(
          s.Token, chunk_num, num_chunks, data, r.actual_size, fileToken));
      if (err) {
        return errs::Error("hdhej: unable to upload chunk. " + err.text());
      }
      if (!ezjson::GetBool(reply, {"Success"}).first) {
        logwriter::Log("dkjhf",
                       "Chunk refused:", ezjson::Byteify(reply, false).first);
        return errs::Error("dkjhf: unable to upload chunk.");
      }
      if (r.eof) return {};
      continue;
    }
    if (r.eof) return {};
    logwriter::Log("Error:", r.err);
    return r.err;
  }
}

}  // namespace kv6api
