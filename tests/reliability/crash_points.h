// What the power-loss suites share: the seeds of their runs (printed; one
// run replays with KV_CRASH_SEED), how many runs they make, HL7 messages of
// random length, and reading back the spool after a reboot.
//
// A run starts on a fresh data directory and goes through a few crash
// points on it, each a boot of the parts under test, work, a power cut at a
// random operation and a reboot on what the simulated disk kept.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/logwriter/log.h"
#include "spool/journal.h"
#include "test_util/fault_injection_env.h"
#include "test_util/files.h"

#ifndef KV_CRASH_SCALE
#define KV_CRASH_SCALE 1
#endif

// The suites' tests; the long build names them apart (a "Long" suffix), so
// that only its tests carry its label.
#if KV_CRASH_SCALE > 1
#define KV_CRASH_TEST(fixture, name) TEST_F(fixture, name##Long)
#else
#define KV_CRASH_TEST(fixture, name) TEST_F(fixture, name)
#endif

namespace crash_test {

namespace fs = std::filesystem;
using Keep = test_util::FaultInjectionEnv::Keep;

// The suites run thousands of boots; their log lines would bury the report
// (KV_CRASH_LOG=1 shows them, to follow a replayed run).
struct Quiet : logwriter::Sink {
  void WriteLine(std::string_view line) override {
    if (getenv("KV_CRASH_LOG"))
      fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  }
};

// Runs in the small build of the suite; the long one makes scale times as
// many.
inline int Runs(int base) { return base * KV_CRASH_SCALE; }

// The seed of every run: the one KV_CRASH_SEED names, or runs seeds drawn
// from a printed master seed.
inline std::vector<uint64_t> RunSeeds(const char* suite, int runs) {
  if (const char* s = getenv("KV_CRASH_SEED")) {
    uint64_t seed = strtoull(s, nullptr, 10);
    printf("%s: replaying the run of KV_CRASH_SEED=%llu\n", suite,
           static_cast<unsigned long long>(seed));
    return {seed};
  }
  std::random_device random;
  uint64_t master = (uint64_t{random()} << 32) | random();
  printf("%s: %d runs from master seed %llu\n", suite, runs,
         static_cast<unsigned long long>(master));
  std::mt19937_64 g(master);
  std::vector<uint64_t> out;
  for (int i = 0; i < runs; ++i) out.push_back(g() >> 1);
  return out;
}

// Told on failure: how to replay the run.
inline std::string Replay(uint64_t seed) {
  return "replay with KV_CRASH_SEED=" + std::to_string(seed);
}

// A random integer in [lo, hi].
inline int64_t Uniform(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

// Either model of what a crash keeps, at random.
inline Keep AnyKeep(std::mt19937_64& rng) {
  return rng() % 2 ? Keep::kSome : Keep::kFlushed;
}

// An HL7 message with control ID id and a note segment of random length
// (up to a few KB), so that a partial file shows. Written as the intake
// stores it (each line followed by a line feed), so the spool holds exactly
// these bytes.
inline std::string Hl7(const std::string& id, std::mt19937_64& rng,
                       size_t minNote = 0, size_t maxNote = 6000) {
  std::string note(static_cast<size_t>(Uniform(rng, minNote, maxNote)), 'x');
  for (auto& c : note) c = static_cast<char>('a' + rng() % 26);
  return "MSH|^~\\&|LAB|NORTH|KV|GW|20260101120000||ORU^R01|" + id +
         "|P|2.5\nPID|1||" + id + "\nNTE|1||" + note + "|END\n";
}

// A message of a plan: now and then one larger than a segment of
// SmallJournal, which the writer flushes on its own beside the journal.
inline std::string PlanHl7(const std::string& id, std::mt19937_64& rng,
                           int* large) {
  if (rng() % 6 != 0) return Hl7(id, rng);
  ++*large;
  return Hl7(id, rng, 17 * 1024, 40 * 1024);
}

// Every file of the spool of data directory data: relative path -> content.
inline std::map<std::string, std::string> SpoolFiles(const fs::path& data) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), data).string();
    // The journal's own files are not the spool's.
    if (rel.find("/" + std::string(spool::kJournalDir) + "/") !=
        std::string::npos) {
      continue;
    }
    if (rel.starts_with("port")) out[rel] = test_util::ReadFile(it->path());
  }
  return out;
}

// Journal options for one run over the intake journal: a small ring, so
// that runs wrap it and wait for it, and checkpoints now often, now by
// count, now never in time.
inline spool::JournalOptions SmallJournal(std::mt19937_64& rng) {
  spool::JournalOptions o;
  o.segments = static_cast<int>(Uniform(rng, 2, 4));
  o.segmentBytes = 16 * 1024;  // a message of the suites fits
  const int64_t every[] = {1, 5, 3600 * 1000};
  o.checkpointEvery = std::chrono::milliseconds(every[rng() % 3]);
  o.checkpointRecords = static_cast<uint64_t>(Uniform(rng, 2, 40));
  o.bulkSync = rng() % 2;  // one file system flush, or one per file
  return o;
}

// The start of the intake after a reboot, up to listening: the journal of
// port replayed into the spool.
inline void ReplayJournal(test_util::FaultInjectionEnv& env,
                          const fs::path& port,
                          const spool::JournalOptions& opts) {
  spool::Journal journal(&env, port, opts);
  errs::Error err = journal.Open();
  EXPECT_FALSE(err) << err.text();
}

// Removes the journal's checkpoint of port by hand, through env (as an
// operator might between two runs). (A segment removed by hand takes its
// records with it: journal_test shows the start after it keeps every file
// in place; a power cut during that start may lose what only they held.)
inline void RemoveJournalCheckpoint(test_util::FaultInjectionEnv& env,
                                    const fs::path& port) {
  env.Remove(port / spool::kJournalDir / "checkpoint");
}

// The path of message msg of the last batch of port plus ahead; the
// numbers the next messages take, for a plan that holds some of them.
inline fs::path AheadMsgPath(const fs::path& port, int ahead) {
  int64_t batch = 1, msg = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(port / "files", ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string b = it->path().parent_path().filename().string();
    const std::string m = it->path().filename().string();
    if (!b.starts_with("batch") || !m.starts_with("msg")) continue;
    const std::pair<int64_t, int64_t> n{std::stoll(b.substr(5)),
                                        std::stoll(m.substr(3))};
    if (n > std::pair{batch, msg}) std::tie(batch, msg) = n;
  }
  char name[64];
  std::snprintf(name, sizeof name, "files/batch%09lld/msg%09lld",
                static_cast<long long>(batch),
                static_cast<long long>(msg + ahead));
  return port / name;
}

// Makes the next changing operation on env fail, at a boot the first of
// the journal's replay (or a left journal's), as a disk error at start
// would: the intake must try again before it numbers a message.
inline void FailFirstOperation(test_util::FaultInjectionEnv& env) {
  env.FailOnce(env.Operations() + 1);
}

// True for a message file of the spool (not a temporary one).
inline bool IsMsgPath(const std::string& rel) {
  return fs::path(rel).filename().string().starts_with("msg");
}

}  // namespace crash_test
