// The connection pool: one registry, for the whole process, of the open
// client connections of all ports with the time each was last active. It
// bounds their number and tells a connection when to end (its peer closed,
// or newer activity elsewhere pushed it out). It has no timer; it acts only
// on the commands of the connections, served one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/errs/errs.h"

namespace mllp {

using WallClock = std::chrono::system_clock;

// A connection's handle, sent with every command.
struct PoolCom {
  std::string id;   // the socket id
  errs::Error err;  // the read failure behind an inactivity command
};

// The answer to an inactivity command.
struct PcReply {
  bool endCom = false;  // the connection must end
  std::string message;  // why; empty when it may continue
};

// The pool's entry for one registered connection.
struct PoolItem {
  std::string id;
  WallClock::time_point lastActivity;
  int64_t messages = 0;
};

using Registry = std::map<std::string, PoolItem, std::less<>>;

// Removes the longest-quiet entries until at most limit remain.
void enforceMaxConns(Registry& m, int64_t limit);
// The entry with the earliest lastActivity; none for an empty registry.
std::optional<PoolItem> oldestConn(const Registry& m);

class Pool {
 public:
  static constexpr int64_t kLimit = 10;

  explicit Pool(std::function<WallClock::time_point()> now = WallClock::now)
      : now_(std::move(now)) {}

  // The connection was just opened or just received bytes.
  void ActivityC(const PoolCom& pc);
  // The connection has handled a message.
  void MessageC(const PoolCom& pc);
  // A read gave the connection no byte: trims the registry to the limit and
  // says whether the connection must end.
  PcReply InactivityC(const PoolCom& pc);

  // A copy of the registry, for inspection.
  Registry Snapshot();

 private:
  // Runs one command; an exception inside it is logged and the pool goes on
  // serving, so connections are never left waiting on a dead pool.
  template <typename F>
  void serve(F&& f);

  std::function<WallClock::time_point()> now_;
  std::mutex mu_;
  Registry registry_;
};

// The process-wide pool, created by main before any port listens.
Pool& ThePool();
void SetPool(Pool* p);

}  // namespace mllp
