// Memory taken from the system page by page, outside the allocator. A
// region of address space is reserved once; pages are committed at its
// front as it fills and go back to the system the moment they are
// decommitted or the region is destroyed. Growing never moves or copies
// what the region holds, so a large buffer never exists twice, and nothing
// of it stays with the allocator after it is given back.
#pragma once

#include <cstddef>
#include <utility>

#include "support/errs/errs.h"

namespace platform {

class PageRegion {
 public:
  PageRegion() = default;
  ~PageRegion();
  PageRegion(PageRegion&& other) noexcept { *this = std::move(other); }
  PageRegion& operator=(PageRegion&& other) noexcept;

  // Reserves address space for up to bytes (rounded up to whole pages); no
  // memory is committed yet.
  static std::pair<PageRegion, errs::Error> Reserve(size_t bytes);

  // Makes the first bytes usable, rounded up to whole pages; a smaller
  // count than committed() changes nothing. Fails past reserved().
  errs::Error Commit(size_t bytes);
  // Gives the pages beyond the first keep bytes (rounded up to whole pages)
  // back to the system; what they held is lost.
  void Decommit(size_t keep);

  char* data() const { return base_; }
  size_t committed() const { return committed_; }
  size_t reserved() const { return reserved_; }

 private:
  char* base_ = nullptr;
  size_t reserved_ = 0;
  size_t committed_ = 0;
};

// The system's page size.
size_t PageSize();

}  // namespace platform
