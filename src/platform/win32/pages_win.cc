// Page regions on Windows: reserved address space whose front is committed
// as it fills and decommitted when given back.
#include <windows.h>

#include <string>

#include "platform/pages.h"

namespace platform {
namespace {

// Rounds n up to whole pages: with 4096-byte pages, 5000 becomes 8192 and 0 stays 0.
size_t roundUp(size_t n) {
  const size_t page = PageSize();
  return (n + page - 1) / page * page;
}

// Reads the thread's last error, so it must come straight after the failing call.
errs::Error sysError(const char* what) {
  return errs::Error(std::string(what) + " failed, error " +
                     std::to_string(GetLastError()));
}

}  // namespace

size_t PageSize() {
  // Asked of the system once, at the first call; later calls return the kept size.
  static const size_t page = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return page;
}

PageRegion::~PageRegion() {
  if (base_) VirtualFree(base_, 0, MEM_RELEASE);
}

PageRegion& PageRegion::operator=(PageRegion&& other) noexcept {
  if (this != &other) {
    // The region's own reservation is released before it takes other's; other is left empty, so
    // its destructor frees nothing.
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    base_ = std::exchange(other.base_, nullptr);
    reserved_ = std::exchange(other.reserved_, 0);
    committed_ = std::exchange(other.committed_, 0);
  }
  return *this;
}

std::pair<PageRegion, errs::Error> PageRegion::Reserve(size_t bytes) {
  PageRegion r;
  const size_t size = roundUp(bytes);
  // An empty request gives an empty region, no reservation and no error.
  if (size == 0) return {std::move(r), errs::Error()};
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (!p) return {std::move(r), sysError("VirtualAlloc")};
  r.base_ = static_cast<char*>(p);
  r.reserved_ = size;
  return {std::move(r), errs::Error()};
}

errs::Error PageRegion::Commit(size_t bytes) {
  // Commit only grows the committed front; a size already covered changes nothing.
  if (bytes <= committed_) return {};
  if (bytes > reserved_) return errs::Error("commit past the reserved pages");
  // Only the pages past committed_ are committed: with 8192 committed and bytes 9000, 4096 bytes
  // at offset 8192.
  const size_t to = roundUp(bytes);
  if (!VirtualAlloc(base_ + committed_, to - committed_, MEM_COMMIT,
                    PAGE_READWRITE)) {
    return sysError("VirtualAlloc");
  }
  committed_ = to;
  return {};
}

void PageRegion::Decommit(size_t keep) {
  const size_t from = roundUp(keep);
  // Keeps the pages covering the first keep bytes: keep 5000 with 16384 committed decommits 8192
  // bytes from offset 8192.
  if (from >= committed_) return;
  VirtualFree(base_ + from, committed_ - from, MEM_DECOMMIT);
  committed_ = from;
}

}  // namespace platform
