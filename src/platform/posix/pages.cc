// Page regions on POSIX: an inaccessible private mapping whose front is
// opened for reading and writing as it is committed.
#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

size_t roundUp(size_t n) {
  const size_t page = PageSize();
  return (n + page - 1) / page * page;
}

errs::Error sysError(const char* what) {
  return errs::Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

PageRegion::~PageRegion() {
  if (base_) munmap(base_, reserved_);
}

PageRegion& PageRegion::operator=(PageRegion&& other) noexcept {
  if (this != &other) {
    if (base_) munmap(base_, reserved_);
    base_ = std::exchange(other.base_, nullptr);
    reserved_ = std::exchange(other.reserved_, 0);
    committed_ = std::exchange(other.committed_, 0);
  }
  return *this;
}

std::pair<PageRegion, errs::Error> PageRegion::Reserve(size_t bytes) {
  PageRegion r;
  const size_t size = roundUp(bytes);
  if (size == 0) return {std::move(r), errs::Error()};
  // Inaccessible pages cost no memory and count against no commit limit.
  void* p = mmap(nullptr, size, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return {std::move(r), sysError("mmap")};
  r.base_ = static_cast<char*>(p);
  r.reserved_ = size;
  return {std::move(r), errs::Error()};
}

errs::Error PageRegion::Commit(size_t bytes) {
  if (bytes <= committed_) return {};
  if (bytes > reserved_) return errs::Error("commit past the reserved pages");
  const size_t to = roundUp(bytes);
  if (mprotect(base_ + committed_, to - committed_, PROT_READ | PROT_WRITE) !=
      0) {
    return sysError("mprotect");
  }
  committed_ = to;
  return {};
}

void PageRegion::Decommit(size_t keep) {
  const size_t from = roundUp(keep);
  if (from >= committed_) return;
  // The pages are dropped at once; closing them again keeps a stray write
  // from bringing them back unnoticed.
  madvise(base_ + from, committed_ - from, MADV_DONTNEED);
  mprotect(base_ + from, committed_ - from, PROT_NONE);
  committed_ = from;
}

}  // namespace platform
