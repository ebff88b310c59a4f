// Delivery lines.
#include "upload/delivery_line.h"

#include <chrono>
#include <vector>

#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "spool/msg_header.h"
#include "spool/spool_name.h"
#include "support/tags/tags.h"

namespace upload {
namespace {

// Enough for any header line a sender writes; a longer one is cut, and so
// is its control ID (a field near the start).
constexpr size_t kHeaderRead = 4096;

}  // namespace

std::string ControlIdOf(platform::Env* env, const std::filesystem::path& file) {
  auto [in, err] = env->OpenSequentialFile(file);
  if (err) return "-";
  std::vector<char> buf(kHeaderRead);
  auto [n, readErr] = in->Read(buf.data(), buf.size());
  if (readErr) return "-";
  return spool::ParseMsgHeader(std::string_view(buf.data(), n)).controlId;
}

void LogDelivered(platform::Env* env, const std::filesystem::path& file) {
  std::string after = "time since receipt unknown";
  if (auto [info, err] = env->Stat(file); !err && info.exists) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(
        env->Now() - info.modified);
    after =
        std::to_string(std::max<int64_t>(0, age.count())) + " s after receipt";
  }
  logwriter::Log(tags::kMsgDelivered, "Delivered", spool::SpoolName(file),
                 "control ID", ControlIdOf(env, file) + ":",
                 "the server saved it as",
                 platform::Utf8OfPath(file.filename()) + ",", after);
}

}  // namespace upload
