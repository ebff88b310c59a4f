// The trace command.
#include "kv_hl7socket/trace.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "platform/utf8_path.h"
#include "spool/msg_header.h"
#include "spool/spool_layout.h"
#include "support/tags/tags.h"

namespace kv_hl7socket {
namespace fs = std::filesystem;
namespace {

// Reads go a megabyte at a time; a line cut at a chunk's end is carried into the next read, so a
// line longer than a chunk simply grows the carry until its newline arrives.
constexpr size_t kChunk = 1 << 20;

// Calls found with each line of file that holds needle followed by a blank,
// a colon, a comma or the line's end (a control ID is never matched by a
// longer one it begins).
void scanFile(platform::Env* env, const fs::path& file,
              const std::string& needle,
              const std::function<void(std::string_view)>& found) {
  auto [in, err] = env->OpenSequentialFile(file);
  // A log that cannot be opened adds no lines rather than failing the trace.
  if (err) return;
  const std::boyer_moore_horspool_searcher search(needle.begin(), needle.end());
  std::string buf, carry;
  buf.resize(kChunk);
  for (;;) {
    auto [n, readErr] = in->Read(buf.data(), kChunk);
    if (readErr || n == 0) break;
    // Whole lines only: the unfinished end waits for the next chunk.
    std::string text = carry + std::string(buf.data(), n);
    // With no newline yet, the whole text is carried on and searched only once a later read
    // completes the line.
    size_t lastNl = text.rfind('\n');
    if (lastNl == std::string::npos) {
      carry = std::move(text);
      continue;
    }
    carry = text.substr(lastNl + 1);
    std::string_view whole(text.data(), lastNl + 1);
    auto at = whole.begin();
    while ((at = std::search(at, whole.end(), search)) != whole.end()) {
      const size_t pos = at - whole.begin();
      const size_t after = pos + needle.size();
      const size_t begin = whole.rfind('\n', pos);
      const size_t lineStart = begin == std::string_view::npos ? 0 : begin + 1;
      const size_t end = whole.find('\n', pos);
      // The character after the match decides it: for needle " control ID 42", "control ID 42,
      // stored" is reported but "control ID 421 " is skipped.
      if (after < whole.size() && std::string_view(" :,\r\n").find(
                                      whole[after]) != std::string_view::npos) {
        std::string_view line = whole.substr(lineStart, end - lineStart);
        if (line.ends_with('\r')) line.remove_suffix(1);
        found(line);
      }
      // The search resumes after the matched line's newline (whole always ends in one), so a line
      // naming the ID twice is reported once.
      at = whole.begin() + end + 1;
    }
  }
}

// The tag must be followed by a blank, so a tag that is only the start of a longer word does not
// count; the first tag found in this order sets the label.
std::string_view kindOf(std::string_view line) {
  auto has = [&](std::string_view tag) {
    return line.find(std::string(tag) + " ") != std::string_view::npos;
  };
  if (has(tags::kMsgReceived)) return "received and acknowledged:";
  if (has(tags::kMsgDelivered)) return "delivered:";
  if (has(tags::kRejected)) return "refused by the server:";
  return "logged:";
}

// The spool name of a receipt line ("stored as NAME,").
std::string storedAs(std::string_view line) {
  constexpr std::string_view kStored = ", stored as ";
  size_t at = line.find(kStored);
  if (at == std::string_view::npos) return "";
  at += kStored.size();
  // Without a following comma, find gives npos and substr takes the rest of the line.
  return std::string(line.substr(at, line.find(',', at) - at));
}

// Where the message of spool name now lies, or empty when nowhere.
std::string whereNow(platform::Env* env, const fs::path& dataDir,
                     const std::string& name) {
  const fs::path rel = platform::PathFromUtf8(name);
  auto it = rel.begin();
  // A spool name is exactly port/batch/msg; any other shape is reported as found nowhere.
  if (std::distance(rel.begin(), rel.end()) != 3) return "";
  const fs::path port = *it++;
  const fs::path batch = *it++;
  const fs::path msg = *it;
  struct Place {
    std::string_view dir, words;
  } places[] = {
      {spool::kFilesDir, "waiting in the spool for upload"},
      {"resend", "waiting in resend for the next upload"},
      {"rejected", "set aside in rejected (the server refused it)"},
  };
  // The places are tried in this order and the first that holds the file wins.
  for (const Place& p : places) {
    const fs::path file = dataDir / port / fs::path(p.dir) / batch / msg;
    if (auto [info, err] = env->Stat(file); !err && info.exists) {
      return std::string(p.words) + ": " + platform::Utf8OfPath(file);
    }
  }
  return "";
}

}  // namespace

int RunTrace(platform::Env* env, const fs::path& dataDir,
             const std::vector<std::string>& words, std::ostream& out,
             std::ostream& err) {
  // A word starting with '-' is taken for a misplaced option, not an ID.
  if (words.size() != 1 || words[0].empty() || words[0][0] == '-') {
    err << "usage: kv_hl7socket trace CONTROL_ID [--data DIR]\n";
    return 2;
  }
  // As the log writes it.
  const std::string needle = " control ID " + spool::LogSafe(words[0]);
  const fs::path logs = dataDir / "logs";
  auto [entries, listErr] = env->ListDir(logs);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    if (!e.isDir && e.name.ends_with(".txt")) names.push_back(e.name);
  }
  // Daily files are named by date: in name order, the story is in order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> stored;
  bool delivered = false;
  int lines = 0;
  for (const auto& name : names) {
    scanFile(env, platform::EntryPath(logs, name), needle,
             [&](std::string_view line) {
               const std::string_view kind = kindOf(line);
               out << kind << ' ' << line << '\n';
               // The prefix matches kindOf's "received and acknowledged:" label; each receipt adds
               // its spool name, even an empty one when the line has no "stored as".
               if (kind.starts_with("received"))
                 stored.push_back(storedAs(line));
               if (kind.starts_with("delivered")) delivered = true;
               ++lines;
             });
  }
  // No line in any log, including when the logs directory could not be listed, gives status 1.
  if (lines == 0) {
    out << "no line of the kept logs in " << platform::Utf8OfPath(logs)
        << " names control ID " << words[0] << '\n';
    return 1;
  }
  for (const auto& name : stored) {
    std::string now = whereNow(env, dataDir, name);
    if (!now.empty()) {
      out << "now: " << name << " " << now << '\n';
    } else if (!delivered) {
      out << "now: " << name << " is no longer in the spool\n";
    }
  }
  return 0;
}

}  // namespace kv_hl7socket
