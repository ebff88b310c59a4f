// Upload scheduler and pass.
#include "upload/uploader.h"

#include <exception>
#include <vector>

#include "runtime/logwriter/log.h"
#include "runtime/metrics/metrics.h"
#include "support/tags/tags.h"

namespace upload {

Uploader::Uploader(std::filesystem::path path, settings::Settings& settings,
                   UploaderOptions opts)
    : path_(std::move(path)),
      settings_(settings),
      opts_(std::move(opts)),
      account_(settings, opts_.account),
      spoolEnv_(opts_.env, opts_.inUse),
      rejects_(&spoolEnv_, opts_.onRejected),
      // Failures in a row go on across a restart.
      state_(ReadPassState(opts_.env, path_).first.value_or(PassState{})),
      scheduler_([this] { spin(); }) {}

Uploader::~Uploader() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  scheduler_.join();
  if (pass_.joinable()) pass_.join();
}

bool Uploader::Stop(std::chrono::milliseconds limit) {
  stopping_ = true;
  std::unique_lock lock(mu_);
  stop_ = true;
  cv_.notify_all();
  return passDone_.wait_for(lock, limit, [this] { return !running_; });
}

std::unique_ptr<Uploader> NewUploader(std::filesystem::path path,
                                      settings::Settings& settings,
                                      UploaderOptions opts) {
  return std::make_unique<Uploader>(std::move(path), settings, std::move(opts));
}

void Uploader::spin() {
  try {
    schedule();
  } catch (const std::exception& e) {
    logwriter::Log(tags::kUploaderRecovered, "Recovered", e.what());
  }
}

void Uploader::schedule() {
  using Steady = std::chrono::steady_clock;
  auto next = Steady::now() + opts_.period;
  std::unique_lock lock(mu_);
  while (!cv_.wait_until(lock, next, [this] { return stop_; })) {
    // Ticks missed while the clock jumped or the machine slept are dropped.
    while (next <= Steady::now()) next += opts_.period;
    if (running_) continue;  // ticks never pile up behind a long pass
    if (pass_.joinable()) pass_.join();  // it has sent its done signal
    auto [pass, err] = start([this] {
      RunPass();
      {
        std::lock_guard done(mu_);
        running_ = false;
      }
      passDone_.notify_all();
    });
    if (err) {
      // Out of threads or memory for now: the next tick tries again.
      logwriter::Log(tags::kPassNotStarted,
                     "the upload pass did not start:", err);
      continue;
    }
    running_ = true;
    pass_ = std::move(pass);
  }
}

std::pair<platform::Thread, errs::Error> Uploader::start(
    std::function<void()> fn) {
  if (opts_.startThread) return opts_.startThread(std::move(fn));
  return platform::Thread::Start(std::move(fn), 0);
}

void Uploader::RunPass() {
  if (stopping_) return;
  Outcome o = pass();
  metrics::UploadCounters& counts = metrics::Upload();
  (o.result == kPassIdle       ? counts.passesIdle
   : o.result == kPassUploaded ? counts.passesUploaded
                               : counts.passesFailed)
      .fetch_add(1, std::memory_order_relaxed);
  counts.documentsUploaded.fetch_add(o.uploaded, std::memory_order_relaxed);
  if (o.signInError) {
    counts.signInFailures.fetch_add(1, std::memory_order_relaxed);
  }
  PassState& st = state_;
  st.time = opts_.env->Now();
  st.result = o.result;
  st.uploaded = o.uploaded;
  if (o.result == kPassUploaded) st.failedInARow = 0;
  if (o.result == kPassFailed) ++st.failedInARow;
  if (o.signedIn) {
    st.signInError.clear();
    st.signInErrorTime.reset();
  }
  if (o.signInError) {
    st.signInError = o.signInError.text();
    st.signInErrorTime = st.time;
  }
  st.passwordChanged = account_.lastKnownPwdChange();
  // Only for the view from outside: a failure here costs no message.
  WritePassState(opts_.env, path_, st);
}

Uploader::Outcome Uploader::pass() {
  const bool debug = settings_.Current()->debugLog.value_or(false);
  logwriter::DebugIf(debug, tags::kDebugPass, "checking files");
  account_.SavePending();
  retryDeletes(&spoolEnv_, saved_);

  // One listing of the ports and of each port a round: the look for
  // waiting messages is the drain's first round.
  auto [ports, portsErr] = spool::PortDirs(opts_.env, path_);
  if (portsErr) {
    logwriter::LogText(
        tags::Tagged(tags::kWaitingNotScanned,
                     tags::Tagged(tags::kWaitingNoPorts, portsErr.text())));
    return {kPassFailed};
  }
  Drain drain(&spoolEnv_, ports, saved_, &stopping_, &rejects_);
  auto [waiting, err] = drain.Waiting();
  if (err) {
    logwriter::LogText(tags::Tagged(tags::kWaitingNotScanned, err.text()));
    return {kPassFailed};
  }
  if (!waiting) return {kPassIdle};
  logwriter::DebugIf(debug, tags::kDebugPass, "has files");

  auto config = settings_.Current();
  auto [sessions, sessionsErr] = uploadSessionsSetting(*config);
  if (sessionsErr) logwriter::Log(tags::kBadUploadSessions, sessionsErr);
  auto [rejectAfter, rejectErr] = rejectAfterPassesSetting(*config);
  if (rejectErr) logwriter::Log(tags::kBadRejectAfter, rejectErr);
  rejects_.SetLimit(rejectAfter);

  auto [sess, loginErr] = account_.Login();
  if (loginErr) {
    logwriter::Log(tags::kPassSignInFailed, loginErr);
    return {kPassFailed, 0, false, loginErr};
  }
  // Rotation check and sign-out on every way out from here.
  struct RotateAtEnd {
    Account& account;
    kv6api::Session& sess;
    ~RotateAtEnd() { account.rotatePassword(sess); }
  } rotate{account_, *sess};

  const int total = drainWith(*sess, sessions, drain);
  const bool failed = !drain.Errors().empty();
  if (total >= 1) {
    logwriter::Log(tags::kUploaded, "Uploaded", total, "messages to kelvora");
  }
  return {failed ? kPassFailed : kPassUploaded, total, true};
}

int Uploader::drainWith(kv6api::Session& first, int sessions, Drain& drain) {
  std::vector<platform::Thread> more;
  more.reserve(sessions - 1);  // no throw once a thread runs
  for (int i = 1; i < sessions; ++i) {
    auto [t, err] = start([this, &drain] {
      // The pass's own session already signed in with these credentials:
      // a failure here leaves the work to the others.
      auto [sess, err] = account_.LoginAgain();
      if (err) {
        logwriter::Log(tags::kExtraSessionNoSignIn,
                       "an extra upload session did not sign in:", err);
        return;
      }
      drain.Work(*sess);
      sess->Logout();
    });
    if (err) {
      // The sessions that did start share the work.
      logwriter::Log(tags::kExtraSessionNotStarted,
                     "an extra upload session did not start:", err);
      break;
    }
    more.push_back(std::move(t));
  }
  drain.Work(first);
  for (auto& t : more) t.join();
  return drain.Saved();
}

}  // namespace upload
