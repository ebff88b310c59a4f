// The port listener and the connection task of every client.
#include <cctype>
#include <cstdio>
#include <system_error>

#include "cloud/key/key.h"
#include "cloud/logwriter/log.h"
#include "mllp/batcher.h"
#include "mllp/int_literal.h"

namespace mllp {

// Takes the port from a final path part named "port" in any case plus a literal: "Port2575" gives
// 2575. A trailing separator leaves the filename empty, so the parent's name is used. Any other
// name gives 0.
int64_t MessageBatcher::PortFromName() const {
  auto last = batchPath_.filename();
  if (last.empty()) last = batchPath_.parent_path().filename();
  std::string name = last.string();
  if (name.size() < 4) return 0;
  for (size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != "port"[i]) {
      return 0;
    }
  }
  return ParseIntLiteral(std::string_view(name).substr(4)).value_or(0);
}

// Opens the listener once; later calls, such as those from Listening, only return its port. A port
// in the options takes precedence over the directory name.
std::pair<int, errs::Error> MessageBatcher::Open() {
  std::lock_guard lock(listenMu_);
  if (!listener_) {
    auto [l, err] =
        platform::Listener::Open(opts_.port.value_or(PortFromName()));
    if (err) return {0, err};
    listener_ = std::move(l);
  }
  return {listener_->Port(), {}};
}

// A missing or non-boolean key is written back as false through Update, so other keys survive and
// the key appears in the file.
bool MessageBatcher::boolSetting(const ezjson::Map& config,
                                 std::string_view key) {
  auto [value, err] = ezjson::GetBool(config, {key});
  if (!err) return value;
  settings_.Update([&](const ezjson::Map& current) {
    ezjson::SetInterface(current, false, {key});
  });
  return false;
}

void MessageBatcher::Listen() {
  auto [port, err] = Open();
  if (err) errs::Fatal("hendk: " + err.text());
  boolSetting(settings_.Get(), "skipAck");
  // stopping_ is checked again after Accept returns, so a connection accepted while Stop runs is
  // not started. Finished tasks are joined before each new one, so conns_ holds only live or
  // just-ended connections.
  while (!stopping_) {
    auto [bc, err] = listener_->Accept();
    if (stopping_) break;
    if (err) {
      logwriter::Log("hebxkj:", "port:", port, err);
      continue;
    }
    reapConnections(false);
    try {
      startConnection(std::move(bc));
    } catch (const std::system_error& e) {
      // No thread could be started for it: the client is dropped.
      logwriter::Log("hebxkj:", "port:", port, e.what());
    }
  }
}

void MessageBatcher::startConnection(std::unique_ptr<platform::Conn> bc) {
  std::lock_guard lock(connMu_);
  if (stopping_) return;  // Stop has already taken the list.
  uint64_t id = nextConn_++;
  Connection& c = conns_[id];
  c.conn = bc.get();
  // The task owns the socket. The entry keeps a raw pointer only so Stop can shut the socket down,
  // and reapConnections does that only while done is unset.
  c.task = std::thread([this, id, bc = std::move(bc)] {
    acceptMsg(*bc);
    std::lock_guard lock(connMu_);
    // Stop may have taken the entry already, to join this task.
    if (auto it = conns_.find(id); it != conns_.end()) it->second.done = true;
  });
}

// Joins the tasks of closed connections (all of them when all is set, after
// their sockets were shut down).
void MessageBatcher::reapConnections(bool all) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(connMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      // A finished task may already have freed its connection.
      if (all && !it->second.done) it->second.conn->Shutdown();
      if (all || it->second.done) {
        finished.push_back(std::move(it->second.task));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The threads are joined after the lock is released because each task takes connMu_ as it ends,
  // so joining under the lock could deadlock.
  for (auto& t : finished) t.join();
}

void MessageBatcher::acceptMsg(platform::Conn& bc) {
  PoolCom pc{key::New(6), {}};
  struct Closing {
    const std::string& id;
    ~Closing() { logwriter::Log("iresof", "Closing socket", id); }
  } closing{pc.id};

  logwriter::Log("jlsfff", "Creating socket", pc.id);
  pool_.ActivityC(pc);
  MsgReader reader(bc, pc, settings_, pool_, opts_.read);
  int64_t count = 0;
  auto logReceived = [&](std::string_view tag) {
    if (count > 0) {
      logwriter::Log(tag, "Received", count, "messages from socket id", pc.id);
    }
    count = 0;
  };
  // Both fields empty means broken framing or no content, so the socket is dropped. A "timeout"
  // reply asks the pool whether to go on. Anything else is submitted and then acknowledged.
  for (;;) {
    auto [msg, reply, readErr] = reader.readMsgAndMakeReply();
    if (msg.empty() && reply.empty()) {
      logReceived("kjhytj");
      logwriter::Log("kdjajc", "Droping socket", pc.id);
      return;
    }
    if (msg.empty() && reply == "timeout") {
      if (stopping_) return;
      pc.err = readErr;
      std::fputs(">Pool.InactivityC\n", stderr);
      PcReply answer = pool_.InactivityC(pc);
      std::fputs("<Pool.InactivityC\n", stderr);
      if (answer.endCom) {
        logwriter::Log("wjdksf", answer.message, pc.id);
        return;
      }
      logReceived("ekrkjg");
      continue;
    }
    std::string answer = Submit(msg);
    if (answer != "Okay") {
      logwriter::Log("8iejdk", "Reply not Okay", answer);
      logReceived("ekrkjg");
      continue;
    }
    // Settings are read for each message, so a hand edit of skipAck or logAck applies to the next
    // acknowledgement.
    ezjson::Map config = settings_.Get();
    bool skipAck = boolSetting(config, "skipAck");
    bool logAck = boolSetting(config, "logAck");
    if (!skipAck) {
      // A failed write is not acted on: the message is spooled, and a broken
      // connection shows up in the next read.
      bc.Write(reply, platform::Clock::now() + opts_.ackWriteDeadline);
      if (logAck) logwriter::Log("djslpa", "ACK", pc.id, reply);
    }
    pool_.MessageC(pc);
    ++count;
  }
}

void MessageBatcher::Stop() {
  // The flag is set before the listener closes and tasks are reaped, so neither Listen nor
  // startConnection starts another task afterwards.
  stopping_ = true;
  {
    std::lock_guard lock(listenMu_);
    if (listener_) listener_->Close();
  }
  reapConnections(true);
}

MessageBatcher::~MessageBatcher() { Stop(); }

}  // namespace mllp
