// UploadFile and the chunk documents it sends.
#include "kv6api/file.h"

#include <algorithm>
#include <memory>

#include "kv6api/kvdoc.h"
#include "kv6api/request.h"
#include "kv6api/session.h"
#include "platform/env.h"
#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "support/base64/base64.h"
#include "support/tags/tags.h"

namespace kv6api {

size_t ChunkBufferSize(uint64_t fileSize) {
  // The file size is clamped to 1 through kChunkSize. A 500000-byte file gets a 204800-byte
  // buffer, and an empty file gets 1 byte, so its first read returns 0 < 1 and shows the end.
  return static_cast<size_t>(
      std::clamp<uint64_t>(fileSize, 1, static_cast<uint64_t>(kChunkSize)));
}

ChunkRead ReadChunk(platform::SequentialFile& f, std::vector<char>& buf) {
  ChunkRead r;
  auto [got, err] = f.Read(buf.data(), buf.size());
  // size is set even when the read fails; UploadFile then returns the error without using it.
  r.size = got;
  if (err) {
    r.err = errs::Error("read: " + err.text());
  } else {
    // A full buffer does not mean the file ended. A file of exactly 204800 bytes fills the buffer,
    // so a further read of 0 bytes is needed to end UploadFile's loop.
    r.eof = got < buf.size();
  }
  return r;
}

ezjson::Map ByteData(std::string_view bytes) {
  ezjson::Map m;
  (*m)["T>"] = "Byte[]";
  (*m)["="] = base64::Encode(bytes);
  return m;
}

namespace {

ezjson::Array ChunkColumns() {
  struct Col {
    const char* description;
    const char* name;
    const char* dataType;
  };
  // The order here must match the order of the values ChunkRows pushes into its row.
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

ezjson::Array ChunkRows(int64_t chunkNum, int64_t totalChunks,
                        std::string_view data, const std::string& fileToken) {
  ezjson::Array row;
  // The values go in column order: chunk number, total, base64 data, file token.
  row->push_back(chunkNum);
  row->push_back(totalChunks);
  row->push_back(ByteData(data));
  row->push_back(fileToken);
  ezjson::Array rows;
  rows->push_back(row);
  return rows;
}

ezjson::Map ChunkDocument(int64_t chunkNum, int64_t totalChunks,
                          std::string_view data, const std::string& fileToken) {
  ezjson::Map doc;
  (*doc)["T>"] = "jDocument";
  (*doc)["currentPage"] = 1;
  (*doc)["totalPages"] = 1;
  (*doc)["totalRecords"] = 1;
  (*doc)["Complete"] = true;
  (*doc)["Success"] = true;
  (*doc)["Columns"] = ChunkColumns();
  (*doc)["Rows"] = ChunkRows(chunkNum, totalChunks, data, fileToken);
  return doc;
}

}  // namespace

ezjson::Map ChunkRequest(const std::string& sessionToken, int64_t chunkNum,
                         int64_t totalChunks, std::string_view data,
                         const std::string& fileToken) {
  return Request("FILE_Upload_Chunk")
      .With("sessionToken", sessionToken)
      .With("Document", ChunkDocument(chunkNum, totalChunks, data, fileToken))
      .ParamList();
}

errs::Error UploadFile(Session& s, platform::Env* env,
                       const std::filesystem::path& file,
                       const std::string& fileToken, std::string* head) {
  auto [f, openErr] = env->OpenSequentialFile(file);
  if (openErr) return openErr;
  auto [fileSize, sizeErr] = f->Size();
  if (sizeErr) {
    return errs::Error(tags::Tagged(
        tags::kFileSizeUnknown,
        "stat " + platform::Utf8OfPath(file) + ": " + sizeErr.text()));
  }
  auto size = static_cast<int64_t>(fileSize);
  // This is a ceiling division. 409600 bytes give 2 chunks, 409601 give 3, and 0 give 0. The total
  // comes from Size before any read.
  int64_t numChunks = size / kChunkSize + (size % kChunkSize ? 1 : 0);

  // One buffer is reused for every chunk, so memory holds at most one chunk of the file.
  std::vector<char> buf(ChunkBufferSize(fileSize));
  // Chunk numbers start at 1. The loop ends only through the returns below.
  for (int64_t chunkNum = 1;; ++chunkNum) {
    ChunkRead r = ReadChunk(*f, buf);
    if (r.err) {
      logwriter::Log(tags::kFileNotRead, "Error:", r.err);
      return r.err;
    }
    // head comes from the first read only and is capped at kHeadBytes; a 100-byte file gives all
    // 100 bytes.
    if (head && chunkNum == 1) {
      head->assign(buf.data(), std::min(r.size, kHeadBytes));
    }
    // An empty read sends nothing, so an empty file uploads no chunk and still succeeds.
    if (r.size > 0) {
      auto [reply, err] =
          s.Call(ChunkRequest(s.Token, chunkNum, numChunks,
                              std::string_view(buf.data(), r.size), fileToken));
      if (err) {
        return errs::Error(tags::Tagged(
            tags::kChunkNotSent, "unable to upload chunk. " + err.text()));
      }
      // A reply without a boolean Success counts as a refusal.
      if (!ezjson::GetBool(reply, {"Success"}).first) {
        // The reply may echo the chunk, and so patient data: only its error
        // text and the sizes reach the log.
        logwriter::Log(tags::kChunkRefused, "Chunk refused:",
                       ezjson::GetString(reply, {"documentError"}).first,
                       "- chunk", chunkNum, "of", numChunks,
                       "(" + std::to_string(r.size), "bytes), reply of",
                       ezjson::Byteify(reply, false).first.size(), "bytes");
        return errs::Error(
            tags::Tagged(tags::kChunkRefused, "unable to upload chunk."));
      }
    }
    // The loop stops after a short read or an empty one. A full read goes on to the next chunk.
    if (r.eof || r.size == 0) return {};
  }
}

}  // namespace kv6api
