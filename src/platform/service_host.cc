// Parts of the service host shared by every backend.
#include "platform/service_host.h"

namespace platform {

void RequestQueue::Put(const ChangeRequest& r) {
  {
    std::lock_guard lock(mu_);
    q_.push_back(r);
  }
  cv_.notify_one();
}

ChangeRequest RequestQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !q_.empty(); });
  ChangeRequest r = q_.front();
  q_.pop_front();
  return r;
}

errs::Error ExitCodeError(uint32_t errno_) {
  return errs::Error("exit status " + std::to_string(errno_));
}

}  // namespace platform
