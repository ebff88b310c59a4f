// The content of one frame while it arrives. Its bytes live in pages of
// their own (platform::PageRegion): the content grows in place, never as a
// copy beside the old one, and every page goes back to the system when the
// next frame begins. What is committed is what the content really holds in
// memory, so the reader can charge exactly that to the frame budget before
// the bytes arrive (Reserve); appending past it commits more by itself.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/pages.h"

namespace intake {

class FrameContent {
 public:
  // Starts empty and gives every committed page back. The address space
  // reserved stays for the next frame, grown to hold up to limit bytes.
  void Reset(size_t limit);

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
