// Chunked file upload: a local file goes to the server as a sequence of
// chunk documents under a file token, one request in flight, one chunk of
// memory at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kv6api/session.h"
#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace kv6api {

inline constexpr int64_t chunk_size = 204800;

// Sends a local file (its path in UTF-8) in chunk_size chunks under the
// server's file token.
errs::Error UploadFile(Session& s, const std::string& filePath,
                       const std::string& fileToken);

// What Fill_buff read: buff always holds buff_fixed_size bytes, of which the
// first actual_size are meaningful. eof is set when the last read met the end
// of the file; err holds any other read failure.
struct FillResult {
  std::vector<char> buff;
  int64_t actual_size = 0;
  bool eof = false;
  errs::Error err;
};

// Reads from the current position until the buffer is full, the file ends or
// a read fails.
FillResult Fill_buff(std::FILE* f, int64_t buff_fixed_size);

// The "FILE_Upload_Chunk" parameter list: token, ID and chunk document all
// inside "params". Only the first data_len bytes of data are sent.
ezjson::Map Chunk_param_list(const std::string& sess_id, int64_t chunk_num,
                             int64_t total_chunks, std::string_view data,
                             int64_t data_len, const std::string& file_token);
ezjson::Map file_chunk_doc(int64_t chunk_num, int64_t total_chunks,
                           std::string_view data, int64_t data_len,
                           const std::string& file_token);
ezjson::Array mk_rows(int64_t chunk_num, int64_t total_chunks,
                      std::string_view data, int64_t data_len,
                      const std::string& file_token);
// {"T>": "Byte[]", "=": base64 of the first data_len bytes}.
ezjson::Map mk_byte_data(std::string_view bytes, int64_t data_len);
ezjson::Array mk_cols();

}  // namespace kv6api
