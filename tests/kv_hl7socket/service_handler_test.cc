// The service handler and runner against the in-memory service host: the
// statuses reported, the requests served, the events logged.
#include "kv_hl7socket/service_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "kv_hl7socket/command_line.h"
#include "kv_hl7socket/manage.h"
#include "test_util/fake_service_host.h"

namespace kv_hl7socket {
namespace {

using platform::ChangeRequest;
using platform::FakeServiceHost;
using platform::State;
using platform::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Event = FakeServiceHost::Event;

const Status kStartPending{State::kStartPending, 0, 1, kStartWaitHintMs};
const Status kRunning{State::kRunning, platform::kAcceptStop |
                                           platform::kAcceptPauseAndContinue |
                                           platform::kAcceptShutdown |
                                           platform::kAcceptPreshutdown};
const Status kPaused{State::kPaused, kRunning.accepts};
const Status kPausePending{State::kPausePending, 0, 1, kPauseWaitHintMs};
const Status kContinuePending{State::kContinuePending, 0, 1, kPauseWaitHintMs};
const Status kStopPending{State::kStopPending, 0, 1, 3000};
const Status kStopped{State::kStopped};

// Records what the handler does with the gateway. Start can be held until
// the test releases it.
class RecordingGateway : public Gateway {
 public:
  explicit RecordingGateway(bool hold_start = false) {
    if (!hold_start) release_.set_value();
  }
  void Start() override {
    release_future_.wait();
    Note("start");
  }
  void Stop() override {
    Note("stop");
    stopped_.set_value();
  }
  // Pauses as told, or refuses with refuse_pause; starts paused when
  // paused_at_start.
  errs::Error SetPaused(bool paused) override {
    Note(paused ? "pause" : "continue");
    if (refuse_pause) return errs::Error("no pause file");
    paused_ = paused;
    return {};
  }
  bool Paused() override { return paused_; }
  void Release() { release_.set_value(); }
  std::atomic<bool> paused_{false};
  bool refuse_pause = false;
  bool WaitStopped() {
    return stopped_future_.wait_for(std::chrono::seconds(10)) ==
           std::future_status::ready;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Note(const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
  std::promise<void> stopped_;
  std::future<void> stopped_future_ = stopped_.get_future();
};

// Runs Execute on a thread of its own with a queue the test feeds.
class HandlerRun {
 public:
  HandlerRun(
      platform::EventLog& elog, std::shared_ptr<Gateway> gateway,
      std::chrono::milliseconds progress_every = KvMllpSrv::kProgressEvery)
      : HandlerRun(
            elog, [gateway] { return gateway; }, progress_every) {}
  HandlerRun(platform::EventLog& elog, GatewayFactory factory,
             std::chrono::milliseconds progress_every)
      : handler_(elog, kServiceName, std::move(factory), progress_every) {
    thread_ = std::thread([this] {
      result_ =
          handler_.Execute({kServiceName}, &queue_, [this](const Status& s) {
            std::lock_guard lock(mu_);
            reported_.push_back(s);
          });
    });
  }
  ~HandlerRun() {
    if (thread_.joinable()) Join();
  }
  void Put(uint32_t cmd, Status current = kRunning) {
    queue_.Put(ChangeRequest{cmd, 0, 0, current});
  }
  platform::Handler::Result Join() {
    thread_.join();
    return result_;
  }
  std::vector<Status> Reported() {
    std::lock_guard lock(mu_);
    return reported_;
  }

 private:
  KvMllpSrv handler_;
  platform::RequestQueue queue_;
  std::mutex mu_;
  std::vector<Status> reported_;
  platform::Handler::Result result_;
  std::thread thread_;
};

class ServiceHandlerTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::EventLog> OpenLog() {
    return host_.OpenEventLog(kServiceName).first;
  }
  FakeServiceHost host_;
};

TEST_F(ServiceHandlerTest, StopAndShutdownReportStatesInOrder) {
  for (uint32_t cmd :
       {platform::kStop, platform::kPreshutdown, platform::kShutdown}) {
    auto elog = OpenLog();
    auto gateway = std::make_shared<RecordingGateway>();
    HandlerRun run(*elog, gateway);
    run.Put(cmd);
    auto res = run.Join();
    EXPECT_FALSE(res.ssec);
    EXPECT_EQ(res.errno_, 0u);
    EXPECT_THAT(run.Reported(),
                ElementsAre(kStartPending, kRunning, kStopPending, kStopped));
    ASSERT_TRUE(gateway->WaitStopped());
    EXPECT_THAT(gateway->Calls(), ElementsAre("start", "stop"));
  }
  const Event starting{kServiceName, false, 1, "starting kv_hl7socket service"};
  EXPECT_THAT(host_.Events(), ElementsAre(starting, starting, starting));
}

// At a shutdown the process ends once stopped is reported: the gateway's
// destruction (which joins its threads) is part of the stop, with stop
// pending reported while it lasts.
TEST_F(ServiceHandlerTest, StoppedComesOnlyAfterTheGatewayIsDestroyed) {
  struct SlowEnd : Gateway {
    explicit SlowEnd(std::atomic<bool>* gone) : gone(gone) {}
    ~SlowEnd() override {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      *gone = true;
    }
    void Start() override {}
    void Stop() override {}
    std::atomic<bool>* gone;
  };
  std::atomic<bool> gone{false};
  std::atomic<bool> gone_at_stopped{false};
  auto elog = OpenLog();
  KvMllpSrv handler(
      *elog, kServiceName, [&] { return std::make_shared<SlowEnd>(&gone); },
      std::chrono::milliseconds(10));
  platform::RequestQueue queue;
  queue.Put(ChangeRequest{platform::kPreshutdown, 0, 0, kRunning});
  std::vector<Status> got;
  handler.Execute({kServiceName}, &queue, [&](const Status& st) {
    if (st.state == State::kStopped) gone_at_stopped = gone.load();
    got.push_back(st);
  });
  EXPECT_TRUE(gone_at_stopped);
  ASSERT_GE(got.size(), 6u);  // start, running, several pending, stopped
  EXPECT_EQ(got[2].state, State::kStopPending);
  EXPECT_EQ(got[got.size() - 2].state, State::kStopPending);
  EXPECT_GT(got[got.size() - 2].check_point, 2u);
}

// The process ends as soon as the handler returns: the gateway's Stop,
// which lets the upload in flight finish, has returned by then.
TEST_F(ServiceHandlerTest, HandlerReturnsOnlyAfterTheGatewaysStop) {
  struct SlowStop : Gateway {
    void Start() override {}
    void Stop() override {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stopped = true;
    }
    std::atomic<bool> stopped{false};
  };
  auto elog = OpenLog();
  auto gateway = std::make_shared<SlowStop>();
  HandlerRun run(*elog, gateway);
  run.Put(platform::kStop);
  run.Join();
  EXPECT_TRUE(gateway->stopped);
  EXPECT_THAT(run.Reported(),
              ElementsAre(kStartPending, kRunning, kStopPending, kStopped));
}

// Start pending comes first, before the gateway is made (which reads the
// settings) and while it starts; running only once its Start has returned.
TEST_F(ServiceHandlerTest, StartPendingLastsUntilTheGatewayHasStarted) {
  auto elog = OpenLog();
  auto gateway = std::make_shared<RecordingGateway>(/*hold_start=*/true);
  std::vector<Status> before_made;
  HandlerRun* self = nullptr;
  std::promise<void> made;
  HandlerRun run(
      *elog,
      [&] {
        made.get_future().wait();
        before_made = self->Reported();
        return std::shared_ptr<Gateway>(gateway);
      },
      KvMllpSrv::kProgressEvery);
  self = &run;
  made.set_value();
  run.Put(platform::kStop);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(run.Reported(), ElementsAre(kStartPending));
  EXPECT_THAT(gateway->Calls(), IsEmpty());
  gateway->Release();
  run.Join();
  ASSERT_TRUE(gateway->WaitStopped());
  EXPECT_THAT(gateway->Calls(), ElementsAre("start", "stop"));
  EXPECT_THAT(run.Reported(),
              ElementsAre(kStartPending, kRunning, kStopPending, kStopped));
  EXPECT_THAT(before_made, ElementsAre(kStartPending));
}

// A stop that takes a while reports stop pending again and again, each with
// a higher check point and a wait hint longer than the period; stopped comes
// only after the gateway's Stop has returned.
TEST_F(ServiceHandlerTest, StopPendingRisesWhileTheGatewayStops) {
  struct SlowStop : Gateway {
    void Start() override {}
    void Stop() override {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stopped = true;
    }
    std::atomic<bool> stopped{false};
  };
  auto elog = OpenLog();
  auto gateway = std::make_shared<SlowStop>();
  HandlerRun run(*elog, gateway, std::chrono::milliseconds(10));
  run.Put(platform::kStop);
  run.Join();
  EXPECT_TRUE(gateway->stopped);
  std::vector<Status> got = run.Reported();
  ASSERT_GE(got.size(), 6u);  // start, running, several pending, stopped
  EXPECT_EQ(got.back(), kStopped);
  uint32_t last_check_point = 0;
  for (size_t i = 2; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].state, State::kStopPending);
    EXPECT_EQ(got[i].check_point, last_check_point + 1);
    EXPECT_EQ(got[i].wait_hint, 30u);
    last_check_point = got[i].check_point;
  }
}

TEST_F(ServiceHandlerTest, InterrogateAnswersWithTheCarriedStatusOnce) {
  auto elog = OpenLog();
  auto gateway = std::make_shared<RecordingGateway>();
  HandlerRun run(*elog, gateway);
  const Status carried{State::kRunning, 5, 7, 9};
  run.Put(platform::kInterrogate, carried);
  run.Put(platform::kStop);
  run.Join();
  EXPECT_THAT(run.Reported(), ElementsAre(kStartPending, kRunning, carried,
                                          kStopPending, kStopped));
}

TEST_F(ServiceHandlerTest, UnexpectedControlIsLoggedAndChangesNothing) {
  auto elog = OpenLog();
  auto gateway = std::make_shared<RecordingGateway>();
  HandlerRun run(*elog, gateway);
  run.Put(200);
  run.Put(platform::kStop);
  run.Join();
  EXPECT_THAT(run.Reported(),
              ElementsAre(kStartPending, kRunning, kStopPending, kStopped));
  EXPECT_THAT(
      host_.Events(),
      ElementsAre(
          Event{kServiceName, false, 1, "starting kv_hl7socket service"},
          Event{kServiceName, true, 1, "unexpected control request #200"}));
}

// Pause and continue each report their pending state while the gateway
// acts, then the state it reached; a stop from paused stops as usual.
TEST_F(ServiceHandlerTest, PauseAndContinueReachTheGateway) {
  auto elog = OpenLog();
  auto gateway = std::make_shared<RecordingGateway>();
  HandlerRun run(*elog, gateway);
  run.Put(platform::kPause);
  run.Put(platform::kContinue);
  run.Put(platform::kPause);
  run.Put(platform::kStop, kPaused);
  run.Join();
  EXPECT_THAT(run.Reported(),
              ElementsAre(kStartPending, kRunning, kPausePending, kPaused,
                          kContinuePending, kRunning, kPausePending, kPaused,
                          kStopPending, kStopped));
  ASSERT_TRUE(gateway->WaitStopped());
  EXPECT_THAT(gateway->Calls(),
              ElementsAre("start", "pause", "continue", "pause", "stop"));
}

// A pause the gateway cannot make is an error event, and the state stays
// what it was: the manager must not show a paused gateway that takes
// messages. A pause that outlived a restart shows as paused once running.
TEST_F(ServiceHandlerTest, RefusedPauseKeepsTheStateAndPausedStartShows) {
  auto elog = OpenLog();
  auto refusing = std::make_shared<RecordingGateway>();
  refusing->refuse_pause = true;
  {
    HandlerRun run(*elog, refusing);
    run.Put(platform::kPause);
    run.Put(platform::kStop);
    run.Join();
    EXPECT_THAT(run.Reported(),
                ElementsAre(kStartPending, kRunning, kPausePending, kRunning,
                            kStopPending, kStopped));
  }
  EXPECT_THAT(
      host_.Events(),
      ElementsAre(
          Event{kServiceName, false, 1, "starting kv_hl7socket service"},
          Event{kServiceName, true, 1,
                "could not pause kv_hl7socket: no pause file"}));
  auto paused = std::make_shared<RecordingGateway>();
  paused->paused_ = true;
  HandlerRun run(*elog, paused);
  run.Put(platform::kContinue, kPaused);
  run.Put(platform::kStop);
  run.Join();
  EXPECT_THAT(run.Reported(),
              ElementsAre(kStartPending, kRunning, kPaused, kContinuePending,
                          kRunning, kStopPending, kStopped));
}

TEST_F(ServiceHandlerTest, ConsoleInterruptStopsTheGatewayAndLogsTwoEvents) {
  auto gateway = std::make_shared<RecordingGateway>();
  std::thread console([&] {
    runService(host_, kServiceName, true, [gateway] { return gateway; });
  });
  while (!host_.Interrupt()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  console.join();
  ASSERT_TRUE(gateway->WaitStopped());
  EXPECT_THAT(host_.ConsoleReported(),
              ElementsAre(kStartPending, kRunning, kStopPending, kStopped));
  EXPECT_THAT(
      host_.Events(),
      ElementsAre(
          Event{kServiceName, false, 1, "starting kv_hl7socket service"},
          Event{kServiceName, false, 1, "kv_hl7socket service stopped"}));
  EXPECT_EQ(host_.OpenHandles(), 0);
}

// A process the manager did not start returns the dispatcher's error for the
// command line to answer, and leaves no event.
TEST_F(ServiceHandlerTest, NotStartedByTheManagerReturnsTheErrorSilently) {
  bool created = false;
  errs::Error err = runService(host_, kServiceName, false, [&] {
    created = true;
    return std::make_shared<RecordingGateway>();
  });
  EXPECT_FALSE(created);
  EXPECT_EQ(err.kind(), errs::Kind::kNotAService);
  EXPECT_EQ(err.text(),
            "The service process could not connect to the service controller.");
  EXPECT_THAT(host_.Events(), IsEmpty());
}

TEST_F(ServiceHandlerTest, WithoutEventLogNothingRuns) {
  host_.Fail(FakeServiceHost::Op::kOpenEventLog, errs::Error("no log"));
  bool created = false;
  for (bool isDebug : {true, false}) {
    errs::Error err = runService(host_, kServiceName, isDebug, [&] {
      created = true;
      return std::make_shared<RecordingGateway>();
    });
    EXPECT_EQ(err.text(), "no log");
  }
  EXPECT_FALSE(created);
  EXPECT_THAT(host_.Events(), IsEmpty());
}

TEST_F(ServiceHandlerTest, UnderTheManagerStartStopRoundTrip) {
  auto gateway = std::make_shared<RecordingGateway>();
  // The last event is logged after the dispatcher returned, so the test
  // waits for the whole program rather than for its exit code.
  std::promise<void> ended;
  host_.SetProgram(kServiceName, [&] {
    runService(host_, kServiceName, false, [gateway] { return gateway; });
    ended.set_value();
  });
  auto [m, err] = host_.Connect();
  ASSERT_FALSE(err);
  ASSERT_FALSE(
      m->CreateService(kServiceName, "/opt/kv/kv_hl7socket", {}).second);
  auto [s, open_err] = m->OpenService(kServiceName);
  ASSERT_FALSE(s->Start());
  while (s->Query().first.state != State::kRunning) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The commands "pause" and "continue": the manager passes them on only
  // to a service that accepts them, and they return once it got there.
  EXPECT_FALSE(
      controlService(host_, kServiceName, platform::kPause, State::kPaused));
  EXPECT_EQ(s->Query().first, kPaused);
  EXPECT_FALSE(controlService(host_, kServiceName, platform::kContinue,
                              State::kRunning));
  auto [status, control_err] = s->Control(platform::kStop);
  EXPECT_FALSE(control_err);
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  auto info = host_.Info(kServiceName);
  EXPECT_EQ(info->exit_code, 0u);
  EXPECT_EQ(info->status, kStopped);
  EXPECT_THAT(info->reported,
              ElementsAre(kStartPending, kRunning, kPausePending, kPaused,
                          kContinuePending, kRunning, kStopPending, kStopped));
  ASSERT_TRUE(gateway->WaitStopped());
  EXPECT_THAT(
      host_.Events(),
      ElementsAre(
          Event{kServiceName, false, 1, "starting kv_hl7socket service"},
          Event{kServiceName, false, 1, "kv_hl7socket service stopped"}));
}

}  // namespace
}  // namespace kv_hl7socket
