// The document store of the reference server: a signed-in client opens an
// upload, sends the message in numbered chunks, then saves it under a file
// name. Saved messages go to storeDir/<domain pk>/<sequence>-<name> when
// there is a store directory (arrival order, never overwritten, a file
// appears whole). Not thread-safe: the server calls it under its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "refserver/refserver.h"
#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace refserver {

// A message on its way in, chunk by chunk.
struct Upload {
  int64_t total = 0;
  int64_t received = 0;
  std::string bytes;
};

// One client's uploads, by file token.
using Uploads = std::map<std::string, Upload>;

class DocumentStore {
 public:
  // storeDir empty: saved messages stay in memory only.
  explicit DocumentStore(std::string storeDir);

  // An empty message document with the token of a new upload.
  ezjson::Map NewUpload(Uploads& uploads);
  // Adds the chunk the request's parameters pl carry; chunks come in order.
  ezjson::Map Chunk(Uploads& uploads, const ezjson::Map& pl);
  // Saves a complete upload in domainPK under its file name; the message
  // saved, none when refused.
  std::pair<ezjson::Map, std::optional<StoredMessage>> Add(
      Uploads& uploads, const std::string& domainPK, const ezjson::Map& pl);

 private:
  errs::Error WriteToStore(StoredMessage& m);

  const std::string storeDir_;
  // The last sequence used in each domain directory, read from the
  // directory at its first message.
  std::map<std::filesystem::path, uint64_t> lastSequence_;
};

}  // namespace refserver
