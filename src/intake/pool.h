// The connection pool: one registry, for the whole process, of the open
// client connections of all ports with the time each was last active. It
// bounds their number and tells a connection when to end (its peer closed,
// or it lost its place to others). It has no timer; it acts only on the
// commands of the connections, served one at a time.
//
// Who loses its place is decided by completed messages, not by bytes: a
// connection that only trickles bytes would otherwise look busier than an
// idle sender whose messages all went through, and push it out. Each entry
// stands at the time of its last message, or of its opening while it has
// none; the earliest goes. A connection pushed out stays out until it is
// told at its next quiet second: were its next byte to register it anew, a
// trickling connection, which never has a quiet second, would come back as
// the newest entry each time and in the end push the idle sender out.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/env.h"
#include "settings/filesettings.h"
#include "support/errs/errs.h"

namespace intake {

using WallClock = std::chrono::system_clock;

// A connection's handle, sent with every command.
struct ConnHandle {
  std::string id;   // the socket id
  errs::Error err;  // the read failure behind an inactivity command
};

// The answer to an inactivity command.
struct PoolAnswer {
  bool end = false;     // the connection must end
  std::string message;  // why; empty when it may continue
};

// The pool's entry for one registered connection.
struct PoolItem {
  std::string id;
  WallClock::time_point lastActivity;  // the last byte or message
  int64_t messages = 0;
  WallClock::time_point opened;       // when the entry was made
  WallClock::time_point lastMessage;  // meaningful when messages > 0
};

using Registry = std::map<std::string, PoolItem, std::less<>>;

// Removes the entries oldestConn names, one at a time, until at most limit
// remain; returns their ids.
std::vector<std::string> enforceMaxConns(Registry& m, int64_t limit);
// The entry to push out first: the earliest lastMessage, or opened for an
// entry without messages; none for an empty registry.
std::optional<PoolItem> oldestConn(const Registry& m);

class Pool {
 public:
  // The connection limit unless the settings hold another.
  static constexpr int64_t kLimit = 10;

  // env gives the time of each command (its wall clock); the pool does
  // not own it. limit tells the connection limit in force (asked at each
  // inactivity command); null: kLimit.
  explicit Pool(platform::Env* env = platform::Env::Default(),
                std::function<int64_t()> limit = nullptr)
      : env_(env), limit_(std::move(limit)) {}

  // The connection was just opened or just received bytes. Registers it
  // unless the limit pushed it out.
  void Activity(const ConnHandle& conn);
  // The connection has handled a message. Registers it unless the limit
  // pushed it out.
  void Message(const ConnHandle& conn);
  // A read gave the connection no byte: trims the registry to the limit and
  // says whether the connection must end ("connection limit exceeded" once
  // pushed out, the read error's text at end of stream).
  PoolAnswer Inactivity(const ConnHandle& conn);

  // A copy of the registry, for inspection.
  Registry Snapshot();

 private:
  // Runs one command; an exception inside it is logged and the pool goes on
  // serving, so connections are never left waiting on a dead pool.
  template <typename F>
  void serve(F&& f);

  // Remembers ids pushed out by the limit until they are told. A
  // connection that ends another way is never told, so only the newest
  // kPushedOutKept are remembered.
  static constexpr size_t kPushedOutKept = 10000;
  void pushOut(std::string id);

  platform::Env* const env_;
  std::function<int64_t()> limit_;
  std::mutex mu_;
  Registry registry_;
  std::set<std::string, std::less<>> pushedOut_;
  std::deque<std::string> pushedOrder_;  // oldest first; may hold told ids
};

// The connection limit of the settings: mllpMaxConnections when it holds a
// positive integer, Pool::kLimit when it is missing. Any other value gives
// Pool::kLimit too, and is logged the first time it is seen.
int64_t MaxConnections(const settings::Config& config);

}  // namespace intake
