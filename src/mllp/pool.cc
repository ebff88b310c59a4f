// Connection pool commands, served one at a time under a mutex.
#include "mllp/pool.h"

#include <exception>

#include "cloud/logwriter/log.h"
#include "platform/socket.h"

namespace mllp {

// Each pass drops the entry that has been quiet longest, erasing it by the id of the copy
// oldestConn returns.
void enforceMaxConns(Registry& m, int64_t limit) {
  while (static_cast<int64_t>(m.size()) > limit) {
    auto oldest = oldestConn(m);
    m.erase(oldest->id);
  }
}

std::optional<PoolItem> oldestConn(const Registry& m) {
  const PoolItem* kept = nullptr;
  for (const auto& [id, item] : m) {
    // The strict < keeps the first of equal times in id order.
    if (!kept || item.lastActivity < kept->lastActivity) kept = &item;
  }
  if (!kept) return std::nullopt;
  return *kept;
}

template <typename F>
void Pool::serve(F&& f) {
  std::lock_guard lock(mu_);
  try {
    f();
  } catch (const std::exception& e) {
    logwriter::Log("exception in f", e.what());
  } catch (...) {
    logwriter::Log("exception in f", "unknown");
  }
}

void Pool::ActivityC(const PoolCom& pc) {
  serve([&] {
    auto now = now_();
    // try_emplace registers a new connection with no messages; a known one only gets its time
    // refreshed.
    auto [it, added] = registry_.try_emplace(pc.id, PoolItem{pc.id, now, 0});
    if (!added) it->second.lastActivity = now;
  });
}

void Pool::MessageC(const PoolCom& pc) {
  serve([&] {
    auto now = now_();
    // A connection first seen here starts at one message.
    auto [it, added] = registry_.try_emplace(pc.id, PoolItem{pc.id, now, 1});
    if (!added) {
      it->second.lastActivity = now;
      ++it->second.messages;
    }
  });
}

PcReply Pool::InactivityC(const PoolCom& pc) {
  PcReply reply;
  serve([&] {
    // Trimming comes first, so a quiet connection pushed out by kLimit more recently active ones
    // is told "connection limit exceeded". One whose peer closed is removed. A plain time-out gets
    // the default reply and continues.
    enforceMaxConns(registry_, kLimit);
    auto it = registry_.find(pc.id);
    if (it == registry_.end()) {
      reply = {true, "connection limit exceeded"};
    } else if (platform::IsEof(pc.err)) {
      reply = {true, pc.err.text()};
      registry_.erase(it);
    }
  });
  return reply;
}

Registry Pool::Snapshot() {
  std::lock_guard lock(mu_);
  return registry_;
}

namespace {
Pool* the_pool = nullptr;
}

Pool& ThePool() { return *the_pool; }
void SetPool(Pool* p) { the_pool = p; }

}  // namespace mllp
