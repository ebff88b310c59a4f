// The batch writer of one port: owns the port's spool and writes every
// message handed in by the port's connections to a file of its own,
//   <port directory>/files/batchNNNNNNNNN/msgNNNNNNNNN
// (names in mllp/spool_layout.h), and answers each connection once its
// message is on disk. The same object runs the port's listener (Listen) and
// its connection tasks (serveConnection); they live in listener.cc. All file
// work goes through the Env of its options.
//
// The service creates one per port directory and runs Listen() on a thread
// until it closes the listener:
//   auto batcher = mllp::NewMsgBatcher(dir, settings, pool);
//   std::thread listening([&] { batcher->Listen(); });
//   ...
//   batcher->CloseListener();  // Listen returns; connections go on
//   listening.join();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "intake/incoming.h"
#include "intake/pool.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "settings/filesettings.h"
#include "support/errs/errs.h"

namespace mllp {

struct IntakeOptions {
  ReadOptions read;
  // Deadline for writing one acknowledgement.
  std::chrono::milliseconds ackWriteDeadline{20000};
  // The TCP port; by default the number in the port directory's name
  // (PortFromName). 0 lets the system choose a free one (tests).
  std::optional<int64_t> port;
  // Every file operation of the spool.
  platform::Env* env = platform::Env::Default();
  // At most this many flushed messages are renamed under one directory
  // flush.
  size_t maxGroup = 64;
  // After a failed accept the listener waits acceptRetryFirst, twice as
  // long after each further failure up to acceptRetryMax, and logs at most
  // one line per acceptLogEvery.
  std::chrono::milliseconds acceptRetryFirst{100};
  std::chrono::milliseconds acceptRetryMax{1000};
  std::chrono::milliseconds acceptLogEvery{1000};
  // How long the listener tries again to bind a port that is in use, so a
  // restarted gateway gets it once the stopping one lets go.
  std::chrono::milliseconds bindWait{10000};
  // Starts the task of a connection; empty: a thread with a small stack.
  // Tests make it fail.
  std::function<std::pair<platform::Thread, errs::Error>(std::function<void()>)>
      startThread;
};

// One message handed in by a connection, with its answer. The text stays
// the connection's; it waits for the answer before touching it again.
struct SocketMsg {
  std::string_view Msg;
  errs::Error err;    // why it was not stored; none: it is durable
  bool done = false;  // err is final
  std::condition_variable cv;
  // Set while the message goes through the writer.
  std::filesystem::path dir;  // its batch directory
  int64_t num = 0;            // its number in dir
  bool staged = false;        // written and flushed under its temporary name
  bool ready = false;         // staged or failed: it may be renamed
  int64_t run = 0;            // the rename run it went through, from 1
};

// The highest batch number below batchPath/files (created when missing), at
// least 1. Names are read as the uploader reads them (spool::BatchNumber).
std::pair<int64_t, errs::Error> lastDirNum(
    platform::Env* env, const std::filesystem::path& batchPath);
// The highest message number in batch directory dir, at least 0.
std::pair<int64_t, errs::Error> lastFileNum(platform::Env* env,
                                            const std::filesystem::path& dir);

class MessageBatcher {
 public:
  // Stops the listener and its connections (see Stop).
  ~MessageBatcher();
  MessageBatcher(const MessageBatcher&) = delete;
  MessageBatcher& operator=(const MessageBatcher&) = delete;

  const std::filesystem::path& batchPath() const { return batchPath_; }

  // Hands a message in and waits until it is durable (its file flushed,
  // renamed to its msg name and that name flushed: no error) or refused: the
  // error text begins with "ksajfh: ", "jhrin: " or "sreygx: ". A refused
  // message leaves no file behind. Callable from many threads.
  errs::Error Submit(std::string_view msg);

  // The port named by the last element of batchPath ("port5932" is 5932;
  // see spool::PortOfDirName); 0 when it names none.
  int PortFromName() const;

  // Opens the listening socket if not yet open; returns its port. An error
  // once the listener has been closed.
  std::pair<int, errs::Error> Open();
  // Listens on all local addresses and serves every client on a thread of
  // its own. Ends the process ("hendk: ...") when the port cannot be
  // opened. Returns once the listener is closed (CloseListener or Stop).
  void Listen();
  // Closes the listening socket, so the port is free at once for a gateway
  // started next; connections already accepted go on being served.
  void CloseListener();
  // Closes the listener and every connection and waits for their tasks (a
  // message being written is answered first).
  void Stop();
  // The connection tasks started and not yet joined (tests).
  size_t Connections();

 private:
  friend std::unique_ptr<MessageBatcher> NewMsgBatcher(std::filesystem::path,
                                                       Settings&, Pool&,
                                                       IntakeOptions);
  MessageBatcher(std::filesystem::path path, Settings& settings, Pool& pool,
                 IntakeOptions opts);

  // --- writer (batcher.cc)
  // Gives m the next number, opening the batch directory first when
  // needed; sets m.err on a scan failure. Called with chanMu_ held.
  void numberMsg(SocketMsg& m, std::unique_lock<std::mutex>& lock);
  // Writes and flushes m under its temporary name (no lock held).
  void stageMsg(SocketMsg& m);
  // Renames the ready messages at the head of renameQ_ in order, then
  // flushes their directory and answers what that flush made durable.
  // Called with chanMu_ held by the one connection that is renaming; the
  // next run may be renamed while this flush runs.
  void commitReady(std::unique_lock<std::mutex>& lock);
  // Flushes dir, which holds the renames of every run up to run, and the
  // directories above it when a batch directory was made since their last
  // flush. Called with chanMu_ held; unlocks it meanwhile.
  void flushRun(std::unique_lock<std::mutex>& lock, int64_t run,
                std::filesystem::path dir);
  // Answers the messages at the head of flushQ_ that are durable or
  // refused. Called with chanMu_ held.
  void answerSettled();

  // --- listener and connections (listener.cc)
  void serveConnection(platform::Conn& bc);
  errs::Error startConnection(std::unique_ptr<platform::Conn> bc);
  // Waits for the next accept after a failed one, or until Stop.
  void pauseAccepting(std::chrono::milliseconds wait);
  void reapConnections(bool all);
  bool boolSetting(const std::optional<bool>& value, std::string_view key);

  const std::filesystem::path batchPath_;
  Settings& settings_;
  Pool& pool_;
  IntakeOptions opts_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listenerClosed_{false};

  // The numbered messages not yet answered, in number order: renameQ_
  // holds those not renamed yet, flushQ_ those renamed (or refused) whose
  // answer waits for a directory flush. Each connection writes and flushes
  // its own message; whichever finds the head of renameQ_ flushed renames
  // the flushed run and flushes the directory, so flushes of several
  // connections run at once while names appear in order. A directory flush
  // covers every rename made before it began, so the next run is renamed
  // while it runs, and several may be under way at once.
  std::mutex chanMu_;
  std::deque<SocketMsg*> renameQ_;
  std::deque<SocketMsg*> flushQ_;
  bool renaming_ = false;    // a connection is renaming a run
  int64_t runsRenamed_ = 0;  // runs whose renames are done
  // Every run up to this one had a directory flush succeed that began
  // after its renames.
  int64_t runsDurable_ = 0;
  // Set while a message waits for both queues to empty before opening a
  // new batch directory: the uploader clears out every batch but the
  // newest, so a new one must not appear while the one before still has
  // messages on the way. Others wait on openCv_ meanwhile.
  bool opening_ = false;
  std::condition_variable openCv_;
  // The batch being filled and the last message number given in it; -1
  // until found by the first scan. dirReady_: its directory exists.
  int64_t ldn_ = -1;
  int64_t lfn_ = -1;
  bool dirReady_ = false;
  // Counts the batch directories made; the entries above them (the batch
  // directory in files, files in the port directory, the port directory in
  // the data directory) were last flushed for parentsSynced_. One made
  // already at the start: an earlier process may have made them and ended
  // before their flush.
  int64_t parentsMade_ = 1;
  int64_t parentsSynced_ = 0;
  // The batch directory of the last flush kept open, made for parentsMade_
  // syncDirMade_; flushes of overlapping runs share it.
  std::shared_ptr<platform::SyncableDir> syncDir_;
  std::filesystem::path syncDirPath_;
  int64_t syncDirMade_ = 0;

  std::mutex listenMu_;
  std::unique_ptr<platform::Listener> listener_;

  struct Connection {
    platform::Thread task;
    platform::Conn* conn;
    bool done = false;
  };
  std::mutex connMu_;
  std::map<uint64_t, Connection> conns_;
  uint64_t nextConn_ = 0;
};

// Makes the batch writer of port directory path. Touches no file.
std::unique_ptr<MessageBatcher> NewMsgBatcher(std::filesystem::path path,
                                              Settings& settings, Pool& pool,
                                              IntakeOptions opts = {});

}  // namespace mllp
