// Frame content in pages of its own.
#include "intake/frame_content.h"

#include <algorithm>
#include <cstring>

namespace intake {

void FrameContent::Reset(size_t limit, size_t keep) {
  size_ = 0;
  region_.Decommit(std::min(keep, limit));
  limit_ = limit;
}

bool FrameContent::Reserve(size_t n) {
  n = std::min(n, limit_);
  if (n > region_.reserved()) {
    // Reserved when the first content arrives, so a connection that never
    // sends a frame takes no address space. It is replaced only after a
    // Reset raised the limit; the pages it kept go with it.
    auto [r, err] = platform::PageRegion::Reserve(limit_);
    if (err) return false;
    region_ = std::move(r);
  }
  return !region_.Commit(n);
}

bool FrameContent::Append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() > limit_ - size_ || !Reserve(size_ + bytes.size())) {
    return false;
  }
  std::memcpy(region_.data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace intake
