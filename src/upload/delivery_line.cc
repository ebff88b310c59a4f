// Delivery lines.
#include "upload/delivery_line.h"

#include <chrono>
#include <vector>

#include "kv6api/file.h"
#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "spool/msg_header.h"
#include "spool/spool_name.h"
#include "support/tags/tags.h"

namespace upload {

std::string ControlIdOf(platform::Env* env, const std::filesystem::path& file) {
  auto [in, err] = env->OpenSequentialFile(file);
  if (err) return "-";
  // As much as the upload hands back: a longer header line is cut alike,
  // and so is its control ID (a field near the start).
  std::vector<char> buf(kv6api::kHeadBytes);
  auto [n, readErr] = in->Read(buf.data(), buf.size());
  if (readErr) return "-";
  return spool::ParseMsgHeader(std::string_view(buf.data(), n)).controlId;
}

void LogDelivered(platform::Env* env, const std::filesystem::path& file,
                  const std::string& controlId) {
  std::string after = "time since receipt unknown";
  if (auto [info, err] = env->Stat(file); !err && info.exists) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(
        env->Now() - info.modified);
    after =
        std::to_string(std::max<int64_t>(0, age.count())) + " s after receipt";
  }
  logwriter::Log(tags::kMsgDelivered, "Delivered", spool::SpoolName(file),
                 "control ID", controlId + ":", "the server saved it as",
                 platform::Utf8OfPath(file.filename()) + ",", after);
}

}  // namespace upload
