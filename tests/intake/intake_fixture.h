// Shared pieces of the intake tests: a temporary data directory with its own
// settings store and pool, a capture of the process log, loopback
// connections, and HL7 sample text.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "intake/pool.h"
#include "intake/port_listener.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "settings/filesettings.h"
#include "support/ezjson/ezjson.h"
#include "test_util/files.h"
#include "test_util/log_capture.h"
#include "test_util/temp_dir.h"

namespace intake_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_util::LogCapture;
using test_util::TempDir;

using test_util::Names;
using test_util::ReadFile;
using test_util::WriteFile;

// The platform's Env, except that every directory flush fails while fail is
// set: a disk that loses what the gateway was about to acknowledge.
class FailingDirSync : public platform::EnvWrapper {
 public:
  FailingDirSync() : EnvWrapper(platform::Env::Default()) {}
  errs::Error SyncDir(const fs::path& dir) override {
    if (fail) return errs::Error("fsync " + dir.string() + ": I/O error");
    return EnvWrapper::SyncDir(dir);
  }
  std::atomic<bool> fail{true};
};

// A data directory of its own with a settings store on it.
struct TempData {
  TempDir dir;
  settings::Settings settings{settings::SettingsOptions{dir.path(), 5000ms}};

  void Set(std::string_view key, ezjson::Value v) {
    settings.Update(
        [&](const ezjson::Map& m) { ezjson::SetInterface(m, v, {key}); });
  }
  void Erase(std::string_view key) {
    settings.Update([&](const ezjson::Map& m) { m->erase(std::string(key)); });
  }
};

// A port directory of data served on a free loopback port, with short
// deadlines, until destroyed.
struct RunningPort {
  static intake::IntakeOptions Fast() {
    intake::IntakeOptions o;
    // Idle connections ask the pool several times a second.
    o.read = {.peek = 150ms};
    o.ackWriteDeadline = 1s;
    o.port = 0;
    return o;
  }
  // A small journal: each test's port writes its segments once.
  static intake::SpoolWriterOptions SmallJournal() {
    intake::SpoolWriterOptions o;
    o.journalOpts.segmentBytes = 256 * 1024;
    return o;
  }
  RunningPort(TempData& data, intake::Pool& pool,
              intake::IntakeOptions opts = Fast())
      : files(data.dir.path() / "port5932" / "files"),
        listener(intake::NewPortListener(data.dir.path() / "port5932",
                                         data.settings, pool, opts,
                                         SmallJournal())),
        port(OpenWithJournal(*listener)),
        listen([this] { listener->Listen(); }) {}
  // The port open and its journal replayed, as Listen has them before its
  // first accept: the journal's start is done when the fixture is made.
  static int OpenWithJournal(intake::PortListener& l) {
    const int p = l.Open().first;
    l.writer().Open();
    return p;
  }
  ~RunningPort() {
    listener->Stop();
    listen.join();
  }
  // The content of every message file, in spool order.
  std::vector<std::string> Spooled() {
    std::vector<std::string> out;
    for (const auto& b : Names(files)) {
      for (const auto& m : Names(files / b)) {
        if (m.starts_with("msg")) out.push_back(ReadFile(files / b / m));
      }
    }
    return out;
  }

  fs::path files;
  std::unique_ptr<intake::PortListener> listener;
  int port;
  std::thread listen;
};

// Both ends of one loopback TCP connection.
struct ConnPair {
  std::unique_ptr<platform::Conn> server;
  std::unique_ptr<platform::Conn> client;
};

inline ConnPair MakeConnPair() {
  auto [listener, err] = platform::Listener::Open(0);
  EXPECT_FALSE(err) << err.text();
  ConnPair p;
  p.client =
      platform::Dial("127.0.0.1", listener->Port(), platform::Clock::now() + 5s)
          .first;
  p.server = listener->Accept().first;
  return p;
}

inline std::unique_ptr<platform::Conn> DialPort(int port) {
  auto [c, err] =
      platform::Dial("127.0.0.1", port, platform::Clock::now() + 15s);
  EXPECT_FALSE(err) << err.text();
  return std::move(c);
}

// Everything the peer sends until it closes or nothing comes for limit.
inline std::string ReadAll(platform::Conn& c,
                           std::chrono::milliseconds limit = 2000ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [n, err] = c.Read(buf, sizeof buf, platform::Clock::now() + limit);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// Reads until count framed replies (each ending in 28, 13) came, or limit
// passed; returns the replies received.
inline std::vector<std::string> ReadReplies(
    platform::Conn& c, size_t count,
    std::chrono::milliseconds limit = 15000ms) {
  std::vector<std::string> replies;
  std::string pending;
  char buf[4096];
  auto end = platform::Clock::now() + limit;
  while (replies.size() < count) {
    auto [n, err] = c.Read(buf, sizeof buf, end);
    if (n == 0) break;
    pending.append(buf, n);
    for (size_t at; (at = pending.find("\x1c\r")) != std::string::npos;) {
      replies.push_back(pending.substr(0, at + 2));
      pending.erase(0, at + 2);
    }
  }
  return replies;
}

// A header line with control ID id; segments follow after sep.
inline std::string SampleMsg(const std::string& id, const std::string& sep) {
  return "MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|20240101120000||ADT^A01|" +
         id + "|P|2.5" + sep + "EVN|A01|20240101120000" + sep + "PID|1||" + id +
         "^^^HOSP||DOE^JOHN";
}

inline std::string Frame(const std::string& content) {
  return "\x0b" + content + "\x1c\r";
}

// MSA-2 of a framed or plain acknowledgement; empty when there is none.
inline std::string AckControlId(const std::string& ack) {
  size_t at = ack.find("MSA|AA|");
  if (at == std::string::npos) return "";
  at += 7;
  size_t end = ack.find_first_of("\n\r\x1c|", at);
  return ack.substr(at, end - at);
}

}  // namespace intake_test
