// Chunked file upload: a local file goes to the server as a sequence of
// chunk documents under a file token, one request in flight, one chunk of
// memory at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kv6api/session.h"
#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace platform {
class Env;
class SequentialFile;
}  // namespace platform

namespace kv6api {

inline constexpr int64_t kChunkSize = 204800;
// The most of a file's first bytes UploadFile hands back: enough for any
// header line a sender writes.
inline constexpr size_t kHeadBytes = 4096;

// Sends file, read through env, in kChunkSize chunks under the server's
// file token. head (when given) receives the file's first bytes as read for
// the first chunk, at most kHeadBytes, so that the caller can name the
// message without reading the file again.
errs::Error UploadFile(Session& s, platform::Env* env,
                       const std::filesystem::path& file,
                       const std::string& fileToken,
                       std::string* head = nullptr);

// The chunk buffer for a file of fileSize bytes: no larger than the file,
// but never empty, so that a read always tells where the file ends.
size_t ChunkBufferSize(uint64_t fileSize);

// What ReadChunk read: the first size bytes of the buffer. eof is set when
// the file ended before the buffer was full; err holds a read failure.
struct ChunkRead {
  size_t size = 0;
  bool eof = false;
  errs::Error err;
};

// Reads from the current position until buf is full, the file ends or a
// read fails.
ChunkRead ReadChunk(platform::SequentialFile& f, std::vector<char>& buf);

// The "FILE_Upload_Chunk" request: token, ID and chunk document all inside
// "params". The chunk document holds one row of four columns:
// CurrentChunkNum, TotalChunks, Data (ByteData) and FileToken.
ezjson::Map ChunkRequest(const std::string& sessionToken, int64_t chunkNum,
                         int64_t totalChunks, std::string_view data,
                         const std::string& fileToken);
// {"T>": "Byte[]", "=": base64 of bytes}.
ezjson::Map ByteData(std::string_view bytes);

}  // namespace kv6api
