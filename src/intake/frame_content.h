// The content of one frame while it arrives. Its bytes live in pages of
// their own (platform::PageRegion): the content grows in place, never as a
// copy beside the old one, and the pages go back to the system when the
// next frame begins, but for the first few the caller keeps: giving those
// back and taking them again for every small frame costs more than the
// frame's own work. What is committed is what the content really holds in
// memory, so the reader can charge exactly that to the frame budget before
// the bytes arrive (Reserve); appending past it commits more by itself.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/pages.h"

namespace intake {

class FrameContent {
 public:
  // Starts empty and gives the committed pages back, but for those that
  // hold the first keep bytes (no more than limit). The address space
  // reserved stays for the next frame, grown to hold up to limit bytes.
  void Reset(size_t limit, size_t keep = 0);

  // Commits room for n bytes in all, or for as many as the limit given to
  // Reset allows; false when the system refuses.
  bool Reserve(size_t n);
  // Appends the bytes; false, appending nothing, when there is no room.
  bool Append(std::string_view bytes);
  bool PushBack(char c) { return Append(std::string_view(&c, 1)); }
  // Shortens the content to n bytes (n <= size()).
  void Truncate(size_t n) { size_ = n < size_ ? n : size_; }

  char* data() { return region_.data(); }
  size_t size() const { return size_; }
  // The bytes committed, held or not.
  size_t capacity() const { return region_.committed(); }
  std::string_view view() const {
    return size_ ? std::string_view(region_.data(), size_) : std::string_view();
  }

 private:
  platform::PageRegion region_;
  size_t limit_ = 0;
  size_t size_ = 0;
};

}  // namespace intake
