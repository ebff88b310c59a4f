// Connection pool commands, served one at a time under a mutex.
#include "intake/pool.h"

#include <exception>
#include <mutex>
#include <string>

#include "platform/socket.h"
#include "runtime/logwriter/log.h"
#include "support/tags/tags.h"

namespace intake {

std::vector<std::string> enforceMaxConns(Registry& m, int64_t limit) {
  std::vector<std::string> removed;
  while (static_cast<int64_t>(m.size()) > limit) {
    // Each pass removes the entry oldestConn picks. For 12 entries and limit 10, the two with the
    // earliest standing go.
    auto oldest = oldestConn(m);
    m.erase(oldest->id);
    removed.push_back(oldest->id);
  }
  return removed;
}

namespace {
// When the entry last did something that counts: the earliest goes first.
WallClock::time_point standing(const PoolItem& item) {
  return item.messages > 0 ? item.lastMessage : item.opened;
}
}  // namespace

std::optional<PoolItem> oldestConn(const Registry& m) {
  const PoolItem* kept = nullptr;
  for (const auto& [id, item] : m) {
    // The comparison is strict, so among equal times the entry first in id order is kept.
    if (!kept || standing(item) < standing(*kept)) kept = &item;
  }
  if (!kept) return std::nullopt;
  return *kept;
}

template <typename F>
void Pool::serve(F&& f) {
  // The lock is held across f and its logging, so commands never overlap.
  std::lock_guard lock(mu_);
  try {
    f();
  } catch (const std::exception& e) {
    logwriter::Log(tags::kPoolTaskFailed, "exception in f", e.what());
  } catch (...) {
    logwriter::Log(tags::kPoolTaskFailed, "exception in f", "unknown");
  }
}

void Pool::pushOut(std::string id) {
  pushedOut_.insert(id);
  pushedOrder_.push_back(std::move(id));
  if (pushedOrder_.size() > kPushedOutKept) {
    // Once more than 10000 ids are remembered, the oldest is forgotten. If that connection is
    // still open, its next byte registers it again.
    pushedOut_.erase(pushedOrder_.front());
    pushedOrder_.pop_front();
  }
}

void Pool::Activity(const ConnHandle& conn) {
  serve([&] {
    // A pushed-out connection is not registered again until Inactivity tells it.
    if (pushedOut_.contains(conn.id)) return;
    auto now = env_->Now();
    auto [it, added] =
        registry_.try_emplace(conn.id, PoolItem{conn.id, now, 0, now, {}});
    if (!added) it->second.lastActivity = now;
  });
}

void Pool::Message(const ConnHandle& conn) {
  serve([&] {
    if (pushedOut_.contains(conn.id)) return;
    auto now = env_->Now();
    // A connection first seen at a message starts with one message, standing at now.
    auto [it, added] =
        registry_.try_emplace(conn.id, PoolItem{conn.id, now, 1, now, now});
    if (!added) {
      it->second.lastActivity = now;
      it->second.lastMessage = now;
      ++it->second.messages;
    }
  });
}

PoolAnswer Pool::Inactivity(const ConnHandle& conn) {
  PoolAnswer reply;
  // Asked outside the lock: the settings may be re-read from disk.
  const int64_t limit = limit_ ? limit_() : kLimit;
  serve([&] {
    const size_t held = registry_.size();
    // The registry is trimmed before the caller's own entry is looked up, so the caller may learn
    // in this same answer that it was pushed out.
    for (auto& id : enforceMaxConns(registry_, limit)) {
      logwriter::Log(tags::kConnectionLimit, "Connection limit", limit,
                     "reached with", held, "connections, pushing out socket id",
                     id);
      pushOut(std::move(id));
    }
    auto it = registry_.find(conn.id);
    if (it == registry_.end()) {
      // Any id missing from the registry is told to end. Once told, it no longer needs to be
      // remembered in pushedOut_.
      pushedOut_.erase(conn.id);
      reply = {true, "connection limit exceeded"};
    } else if (platform::IsEof(conn.err)) {
      reply = {true, conn.err.text()};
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
// A setting's value as the log shows it.
std::string shown(const ezjson::Value& v) {
  if (const auto* n = v.If<ezjson::NumberText>()) return n->text;
  if (const auto* i = v.If<int64_t>()) return std::to_string(*i);
  if (const auto* s = v.If<std::string>()) return ezjson::QuoteString(*s);
  if (const auto* b = v.If<bool>()) return *b ? "true" : "false";
  return v.TypeName();
}
}  // namespace

int64_t MaxConnections(const settings::Config& config) {
  // A parsed positive value wins. Otherwise the raw key decides between a silent default and a
  // logged one.
  if (config.mllpMaxConnections && *config.mllpMaxConnections > 0) {
    return *config.mllpMaxConnections;
  }
  auto it = config.map->find("mllpMaxConnections");
  if (it == config.map->end()) return Pool::kLimit;
  // Asked about once a second per idle connection: a refused value is
  // logged when it is first seen, not every time.
  static std::mutex mu;
  // Shared by every call and every config, and only the last refused text is kept. So two bad
  // values alternating are logged at each change.
  static std::string refused;
  std::string text = shown(it->second);
  std::lock_guard lock(mu);
  if (text != refused) {
    logwriter::Log(tags::kBadConnectionLimit,
                   "mllpMaxConnections must be a positive integer,", "not",
                   text, "- using", Pool::kLimit);
    refused = std::move(text);
  }
  return Pool::kLimit;
}

}  // namespace intake
