// Spool reader and batch submission.
#include "mllp/spool_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "cloud/ezjson/ezjson.h"
#include "cloud/logwriter/log.h"
#include "kv6api/kvdoc.h"

namespace mllp {
namespace fs = std::filesystem;

namespace {

// A directory entry as listDir reports it: the bare file name, and whether it is a directory. An
// entry whose type cannot be read counts as not a directory, because its error code is dropped.
struct Entry {
  std::string name;
  bool isDir;
};

// The entries of dir in byte order of their names.
std::pair<std::vector<Entry>, errs::Error> listDir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<Entry> entries;
  // The loop stops at the first error, whether it comes from opening dir or from advancing. That
  // error then throws away every entry read so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code dirEc;
    entries.push_back(
        {it->path().filename().string(), it->is_directory(dirEc)});
  }
  if (ec)
    return {{}, errs::Error("open " + dir.string() + ": " + ec.message())};
  // std::string's < compares bytes, so "batch10" sorts before "batch9". Order follows the name,
  // not the number in it.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return {entries, {}};
}

// Only name is lowered, so prefix must be given in lower case, as every caller here does. Example:
// "Port5932" with prefix "port" lowers to "port" and matches, and "po" is too short and fails at
// once.
bool hasPrefixFold(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

// An optional sign and decimal digits that fit a signed 64-bit integer.
bool isInt64(std::string_view s) {
  // Traces: "+42" loses its sign and passes; "-" alone leaves no digits and fails; "12a" fails the
  // digit check; "99999999999999999999" passes the digit check, but from_chars reports it out of
  // range.
  std::string digits(s);
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  size_t first = !digits.empty() && digits[0] == '-' ? 1 : 0;
  if (digits.size() == first ||
      !std::all_of(digits.begin() + first, digits.end(),
                   [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  int64_t v;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// The directories of dir named prefix followed by an integer.
std::pair<Paths, errs::Error> numberedDirs(const fs::path& dir,
                                           std::string_view prefix) {
  auto [entries, err] = listDir(dir);
  if (err) return {{}, err};
  Paths out;
  for (const Entry& e : entries) {
    if (e.isDir && hasPrefixFold(e.name, prefix) &&
        isInt64(std::string_view(e.name).substr(prefix.size()))) {
      out.push_back(dir / e.name);
    }
  }
  return {out, {}};
}

errs::Error wrap(std::string_view tag, const errs::Error& err) {
  return errs::Error(std::string(tag) + err.text());
}

// Builds {"T>": "jParameterList", "params": {"requestedDocumentID": id}}, the request shape of
// both GetDoc calls in submitFile.
ezjson::Map paramList(const char* requestedDocumentID) {
  ezjson::Map params;
  (*params)["requestedDocumentID"] = requestedDocumentID;
  ezjson::Map pl;
  (*pl)["T>"] = "jParameterList";
  (*pl)["params"] = params;
  return pl;
}

// "Success" of a reply; missing or not a boolean reads as false.
bool succeeded(const ezjson::Map& reply) {
  return ezjson::GetBool(reply, {"Success"}).first;
}

std::string documentError(const ezjson::Map& reply) {
  return ezjson::GetString(reply, {"documentError"}).first;
}

// Submits one message file as its own document: empty document, chunks,
// save. No error means the server saved it.
errs::Error submitFile(kv6api::Session& sess, const fs::path& file) {
  // The order is required: the empty document supplies the token that UploadFile needs, and the
  // name is then set on that same document, which goes back to the server inside the add request.
  auto [empty, err] = sess.GetDoc(paramList("HL7_Socket_Document_Empty"));
  if (err) return wrap("sdjfje: ", err);
  if (!succeeded(empty)) {
    return errs::Error("dkjfh: unable to get empty doc. " +
                       documentError(empty));
  }
  auto [token, tokenErr] =
      kv6api::StrFieldFromDoc(0, "hl7_dc_name_token", empty);
  // Only an empty token is refused, whatever the lookup reported.
  if (token.empty())
    return errs::Error("dkjsfh: Document is missing filetoken.");
  if (auto upErr = sess.UploadFile(file.string(), token)) {
    return wrap("4erjjd: Unable to upload file. ", upErr);
  }
  // This edits empty in place, so the copy placed under "Document" below carries the file name.
  if (auto setErr = kv6api::SetFieldValForDoc(empty, 0, "hl7_dc_name",
                                              file.filename().string())) {
    return wrap("4erjjd: Unable to set file name. ", setErr);
  }
  ezjson::Map add = paramList("HL7_Socket_Document_Add");
  (*add)["Document"] = empty;
  auto [saved, saveErr] = sess.GetDoc(add);
  if (saveErr) return wrap("gfjy: ", saveErr);
  if (!succeeded(saved)) {
    return errs::Error("kjtde: unable to save doc: " + documentError(saved));
  }
  return {};
}

}  // namespace

std::pair<Paths, errs::Error> getPortDirs(const fs::path& dataDir) {
  return numberedDirs(dataDir, "port");
}

std::pair<Paths, errs::Error> getBatchPaths(const fs::path& batchsPath) {
  // Batches live under files/ of the port directory given, and listing errors come back wrapped
  // with this call's tag.
  auto [batches, err] = numberedDirs(batchsPath / "files", "batch");
  if (err) return {{}, wrap("fjjhi4: ", err)};
  return {batches, {}};
}

std::pair<Paths, errs::Error> getMsgFiles(const fs::path& batchPath,
                                          const SavedFiles& skip) {
  auto [entries, err] = listDir(batchPath);
  if (err) return {{}, wrap("dhhfjg: ", err)};
  Paths out;
  for (const Entry& e : entries) {
    fs::path p = batchPath / e.name;
    if (!e.isDir && hasPrefixFold(e.name, "msg") && !skip.contains(p)) {
      out.push_back(p);
    }
  }
  return {out, {}};
}

std::pair<Paths, errs::Error> getFirstNonEmptyMsgBatch(
    const fs::path& batchsPath, const SavedFiles& skip) {
  auto [batches, err] = getBatchPaths(batchsPath);
  if (err) return {{}, wrap("ksdjfk: ", err)};
  // Batches are visited in byte order of their names. The files of the first batch with any
  // message not in skip are returned.
  for (size_t i = 0; i < batches.size(); ++i) {
    auto [files, listErr] = getMsgFiles(batches[i], skip);
    if (listErr) return {{}, wrap("stguf: ", listErr)};
    if (!files.empty()) return {files, {}};
    // The newest batch is the one its writer fills: keep it.
    if (i + 1 < batches.size()) {
      std::error_code ignored;
      fs::remove_all(batches[i], ignored);
    }
  }
  return {{}, {}};
}

std::pair<bool, errs::Error> hasFiles(const fs::path& dataDir,
                                      const SavedFiles& skip) {
  auto [ports, err] = getPortDirs(dataDir);
  if (err) return {false, wrap("jdhfj: ", err)};
  // Stops at the first port with a waiting message, so later ports are not scanned.
  for (const fs::path& port : ports) {
    auto [files, scanErr] = getFirstNonEmptyMsgBatch(port, skip);
    if (scanErr) return {false, wrap("jhsgsd: ", scanErr)};
    if (!files.empty()) return {true, {}};
  }
  return {false, {}};
}

std::pair<int, errs::Error> checkPortDir(kv6api::Session& sess,
                                         const fs::path& path,
                                         SavedFiles& saved) {
  int numMsg = 0;
  auto [first, err] = getFirstNonEmptyMsgBatch(path, saved);
  if (err) return {0, wrap("nbskjk: ", err)};
  // This first scan only decides whether there is any work. Returning here reports zero messages
  // and no error.
  if (first.empty()) return {0, {}};
  // Each round takes the oldest batch that still has messages; the rescan
  // also finds what the batch writer added meanwhile.
  while (true) {
    // Files in saved are skipped, so a file saved but not deleted is never submitted twice. A
    // batch holding only such files reads as empty and can be removed whole.
    auto [files, rescanErr] = getFirstNonEmptyMsgBatch(path, saved);
    if (rescanErr) return {numMsg, wrap("dgshj: ", rescanErr)};
    if (files.empty()) return {numMsg, {}};
    for (const fs::path& file : files) {
      // On a failed submit, the count so far returns with the error. The failed file stays on disk
      // and is tried again on the next call.
      if (auto subErr = submitFile(sess, file)) return {numMsg, subErr};
      ++numMsg;
      std::error_code ec;
      fs::remove(file, ec);
      if (ec) {
        saved.insert(file);
        logwriter::Log("zwpdlq",
                       "saved on the server but not deleted:", file.string(),
                       ec.message());
      }
    }
  }
}

// Drops from saved each path whose removal now succeeds. A path already gone also leaves ec clear,
// so it is dropped too.
void retryDeletes(SavedFiles& saved) {
  std::erase_if(saved, [](const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    return !ec;
  });
}

}  // namespace mllp
