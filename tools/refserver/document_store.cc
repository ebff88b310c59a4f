// The document store: chunks assembled in memory, each saved message written
// aside and renamed into its domain's directory.
#include "refserver/document_store.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "kv6api/kvdoc.h"
#include "refserver/server_docs.h"

namespace refserver {

namespace fs = std::filesystem;

namespace {

// A name that stays one directory entry below the store directory.
bool SafeFileName(const std::string& name) {
  // Rejects the empty name, names over 200 characters, any name starting with a dot, and any name
  // holding a slash, backslash or NUL. The leading-dot rule also keeps out "." and "..", and keeps
  // out names shaped like the hidden ".partial" files. The set is built with length 3 so that the
  // NUL is really part of it.
  return !name.empty() && name.size() <= 200 && name[0] != '.' &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// An empty key maps to "nodomain". Every other character that is not a letter, digit, '-' or '_'
// becomes '_', so "a.b/c" gives the directory "a_b_c".
std::string DirName(const std::string& domainPK) {
  if (domainPK.empty()) return "nodomain";
  std::string out;
  for (char c : domainPK) {
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'
               ? c
               : '_';
  }
  return out;
}

// Stored files are "<sequence>-<name>": clients reuse names (a gateway's
// spool numbering starts over), and a watcher reads them in arrival order.
constexpr int kSequenceDigits = 9;

// Pads to nine digits, so sequence 42 and "x.hl7" give "000000042-x.hl7". A longer number is kept
// whole and never cut, so a tenth digit appears from 1000000000 on.
std::string SequencedName(uint64_t sequence, const std::string& name) {
  std::string digits = std::to_string(sequence);
  if (digits.size() < kSequenceDigits) {
    digits.insert(0, kSequenceDigits - digits.size(), '0');
  }
  return digits + "-" + name;
}

// The highest sequence among the stored files in dir, 0 when none.
uint64_t HighestSequence(const fs::path& dir) {
  uint64_t highest = 0;
  std::error_code ec;
  // With an error_code, a missing or unreadable directory ends the loop at once, so the result is
  // 0.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string file = entry.path().filename().string();
    size_t dash = file.find('-');
    // Skips every name without a run of digits before its first dash, which covers the ".partial"
    // files. It also skips prefixes of more than 18 digits, so stoull below cannot overflow a
    // uint64_t.
    if (dash == 0 || dash == std::string::npos || dash > 18 ||
        !std::all_of(file.begin(), file.begin() + dash,
                     [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    highest = std::max<uint64_t>(highest, std::stoull(file.substr(0, dash)));
  }
  return highest;
}

}  // namespace

DocumentStore::DocumentStore(std::string storeDir)
    : storeDir_(std::move(storeDir)) {}

// Registers an empty Upload under a fresh token. The token goes back in hl7_dc_name_token, which
// Add reads to find this upload again.
ezjson::Map DocumentStore::NewUpload(Uploads& uploads) {
  std::string token = RandomHex(12);
  uploads[token] = Upload{};
  return NewDoc({{"hl7_dc_pk"}, {"hl7_dc_name"}, {"hl7_dc_name_token"}},
                {{"", "", token}});
}

ezjson::Map DocumentStore::Chunk(Uploads& uploads, const ezjson::Map& pl) {
  // Only the presence of a session token is required here.
  if (ezjson::GetString(pl, {"params", "sessionToken"}).first.empty()) {
    return Refusal("Missing session token");
  }
  ezjson::Map doc = ezjson::GetMap(pl, {"params", "Document"}).first;
  std::string token = kv6api::StrFieldFromDoc(0, "FileToken", doc).first;
  auto it = uploads.find(token);
  if (it == uploads.end()) return Refusal("Unknown file token");
  Upload& u = it->second;
  int64_t num =
      ezjson::IfaceToInt(kv6api::IfaceFromDoc(0, "CurrentChunkNum", doc).first)
          .first;
  int64_t total =
      ezjson::IfaceToInt(kv6api::IfaceFromDoc(0, "TotalChunks", doc).first)
          .first;
  // The first chunk must be number 1, each next one must be received+1, and the total may not drop
  // below the number nor change after the first chunk. For example, after chunk 2 of 5 only chunk
  // 3 with total 5 is taken.
  if (num != u.received + 1 || total < num ||
      (u.received > 0 && total != u.total)) {
    return Refusal("Chunk out of order");
  }
  ezjson::Value data = kv6api::IfaceFromDoc(0, "Data", doc).first;
  const ezjson::Map* bytes = data.If<ezjson::Map>();
  if (!bytes) return Refusal("Chunk data missing");
  // The data is a map whose "=" member holds base64 text. A decoding error refuses the chunk.
  auto [decoded, err] = Base64Decode(ezjson::GetString(*bytes, {"="}).first);
  if (err) return Refusal(err.text());
  // The upload changes only after every check has passed, so a refused chunk leaves it as it was
  // and can be sent again.
  u.bytes += decoded;
  u.total = total;
  u.received = num;
  return NewDoc({}, {});
}

errs::Error DocumentStore::WriteToStore(StoredMessage& m) {
  fs::path dir = fs::path(storeDir_) / DirName(m.domainPK);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errs::Error(ec.message());
  // The first message in a directory scans it, so after a restart numbering goes on past the files
  // already there.
  auto [last, fresh] = lastSequence_.try_emplace(dir, 0);
  if (fresh) last->second = HighestSequence(dir);
  // The counter moves on only after the rename succeeds, so a failed write leaves this number free
  // for the next message.
  fs::path target = dir / SequencedName(last->second + 1, m.name);
  // Written aside and renamed, so a watcher never sees half a message.
  fs::path partial = dir / ("." + target.filename().string() + ".partial");
  {
    std::ofstream out(partial, std::ios::binary);
    out.write(m.bytes.data(), static_cast<std::streamsize>(m.bytes.size()));
    // A stream that could not open the file also fails here.
    if (!out.flush()) return errs::Error("cannot write " + partial.string());
  }
  fs::rename(partial, target, ec);
  if (ec) return errs::Error(ec.message());
  ++last->second;
  m.path = target.string();
  return {};
}

std::pair<ezjson::Map, std::optional<StoredMessage>> DocumentStore::Add(
    Uploads& uploads, const std::string& domainPK, const ezjson::Map& pl) {
  ezjson::Map doc = ezjson::GetMap(pl, {"Document"}).first;
  std::string token =
      kv6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc).first;
  std::string name = kv6api::StrFieldFromDoc(0, "hl7_dc_name", doc).first;
  auto it = uploads.find(token);
  if (it == uploads.end()) return {Refusal("Unknown file token"), {}};
  // A fresh upload has received and total both 0, so saving with no chunks stores an empty
  // message.
  if (it->second.received != it->second.total) {
    return {Refusal("File upload incomplete"), {}};
  }
  if (!SafeFileName(name)) return {Refusal("Invalid file name"), {}};
  // The upload is erased before the write, so a refused store write also drops the token, and the
  // client has to upload again.
  StoredMessage m{domainPK, name, std::move(it->second.bytes), ""};
  uploads.erase(it);
  // Without a store directory the message comes back with an empty path.
  if (!storeDir_.empty()) {
    if (auto err = WriteToStore(m)) {
      return {Refusal("Unable to store message: " + err.text()), {}};
    }
  }
  return {NewDoc({}, {}), std::move(m)};
}

}  // namespace refserver
