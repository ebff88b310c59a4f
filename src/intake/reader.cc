// MLLP message reading.
#include "intake/reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "intake/trace_lines.h"
#include "runtime/logwriter/log.h"
#include "support/tags/tags.h"

namespace intake {
namespace {

// A connection's receive buffer starts small, since most connections are
// idle or carry small messages, and grows once to the full size when a read
// fills it: thousands of idle connections must not hold 64 KiB each.
constexpr size_t kFirstBufferSize = 4 * 1024;
constexpr size_t kBufferSize = 64 * 1024;
// The least a frame's memory grows by at a time.
constexpr size_t kGrowStep = 64 * 1024;
// What a busy connection keeps of its frame's memory from one frame to the
// next, still charged to the budget: one step, all a small message needs.
// Giving it back and taking it again per frame (unmapping, then faulting
// the pages in again, on every thread of the process) cost more than the
// message's own work. It goes back once the connection is idle or ends.
// Never more than a 64th of the budget: what is kept is not evicted, so a
// small budget must not fill up with it.
constexpr size_t kKeptBetweenFrames = kGrowStep;
constexpr size_t kKeptBudgetShare = 64;

ezjson::IntList bytesToInts(std::string_view s) {
  ezjson::IntList out;
  for (char c : s) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// A limit from the settings, when it holds a positive integer; an operator
// may set it there, the gateway does not write it.
int64_t limitSetting(const std::optional<int64_t>& value, int64_t fallback) {
  return value && *value > 0 ? *value : fallback;
}

// At most the first three bytes of s, in quotes, each byte outside printable
// ASCII (and the quote and backslash) as \xHH: enough to tell a batch
// header or a byte-order mark from a stray segment, too little to be patient
// data, and nothing that can break the log line.
std::string firstBytes(std::string_view s) { return Quoted(s.substr(0, 3)); }

}  // namespace

void FrameBudget::Join(Share& s) {
  std::lock_guard lock(mu_);
  shares_.insert(&s);
}

void FrameBudget::Leave(Share& s) {
  Shrink(s, 0, false);
  std::lock_guard lock(mu_);
  shares_.erase(&s);
}

bool FrameBudget::Grow(Share& s, size_t want, size_t limit,
                       std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (want <= s.held) {
    s.inFrame = true;
    return !s.evicted;
  }
  const size_t more = want - s.held;
  if (more > limit) return false;
  const auto giveUp = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (s.evicted) return false;
    if (used_ <= limit - more) {
      used_ += more;
      s.held = want;
      s.inFrame = true;
      return true;
    }
    // What evicted shares still hold is on its way back; beyond that, one
    // more bigger share must go, or this one cannot grow.
    const size_t room = limit > used_ ? limit - used_ : 0;
    if (room + evicting_ < more && !evictOne(s, want)) return false;
    if (freed_.wait_until(lock, giveUp) == std::cv_status::timeout &&
        used_ > limit - more) {
      return false;
    }
  }
}

bool FrameBudget::evictOne(const Share& s, size_t bar) {
  Share* biggest = nullptr;
  for (Share* p : shares_) {
    if (p != &s && p->inFrame && !p->evicted && p->held > bar &&
        (!biggest || p->held > biggest->held)) {
      biggest = p;
    }
  }
  if (!biggest) return false;
  biggest->evicted = true;
  evicting_ += biggest->held;
  if (biggest->conn) biggest->conn->Shutdown();
  freed_.notify_all();  // it may be waiting to grow itself
  return true;
}

bool FrameBudget::Shrink(Share& s, size_t keep, bool inFrame) {
  std::lock_guard lock(mu_);
  if (keep < s.held) {
    const size_t freed = s.held - keep;
    used_ -= freed;
    if (s.evicted) evicting_ -= std::min(evicting_, freed);
    s.held = keep;
    freed_.notify_all();
  }
  s.inFrame = inFrame;
  return !s.evicted;
}

size_t FrameBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

FrameBudget& FrameBudget::Process() {
  static FrameBudget budget;
  return budget;
}

MsgReader::MsgReader(platform::Stream& stream, ConnHandle& conn,
                     settings::Settings& settings, Pool& pool, ReadOptions opts)
    : stream_(stream),
      conn_(conn),
      settings_(settings),
      pool_(pool),
      opts_(std::move(opts)),
      budget_(opts_.budget ? *opts_.budget : FrameBudget::Process()),
      share_(&stream),
      buf_(kFirstBufferSize) {
  budget_.Join(share_);
}

MsgReader::~MsgReader() {
  giveBudget();
  budget_.Leave(share_);
}

std::pair<size_t, errs::Error> MsgReader::readSome() {
  if (end_ == buf_.size() && buf_.size() < kBufferSize) {
    buf_.resize(kBufferSize);
  }
  // A failure other than a time-out (end of stream, reset) is final: the
  // connection is closed at once rather than holding its descriptor.
  auto [n, err] = stream_.Read(buf_.data(), buf_.size(),
                               platform::Clock::now() + opts_.peek);
  if (n > 0) {
    pos_ = 0;
    end_ = n;
    activityDue_ = true;
  }
  return {n, err};
}

bool MsgReader::holdBudget(size_t more, size_t limit) {
  // One byte more for the line feed that finish may add to the last line.
  const size_t need = framer_.content().size() + more + 1;
  const size_t have = framer_.committed();
  if (need <= have) return true;
  // Steps of an eighth of what is held, at least kGrowStep: a large frame
  // takes few steps and never much more than it needs.
  size_t want = std::max(need, have + std::max(kGrowStep, have / 8));
  want = (want + kGrowStep - 1) / kGrowStep * kGrowStep;
  if (want > limit) want = need;
  if (!budget_.Grow(share_, want, limit, opts_.budgetWait)) return false;
  const bool reserved = framer_.Reserve(want);
  // The content commits no more than its cap allows; only that is held.
  budget_.Shrink(share_, framer_.committed(), true);
  return reserved;
}

void MsgReader::giveBudget() {
  framer_.contentBuffer().Reset(0);  // the pages go back to the system
  budget_.Shrink(share_, 0, false);
}

void MsgReader::logBudgetDrop(size_t limit) {
  logwriter::Log(tags::kFrameBudgetExceeded,
                 "Unfinished frames of all connections over", limit,
                 "bytes, dropping socket id", conn_.id);
}

MsgReader::FramePlan MsgReader::planFrame(
    const settings::Config& config) const {
  FramePlan p;
  // A framing key that is missing (or an empty start or end list) is taken
  // from this frame; the caller saves it once the message is stored: a junk
  // frame must not settle the framing of every later sender.
  MessageFraming& f = p.framing;
  f.end = config.mllpEndBytes.value_or(ezjson::IntList{});
  f.learnedEnd = f.end.empty();
  if (f.learnedEnd) f.end = {28, 13};
  f.start = config.mllpStartBytes.value_or(ezjson::IntList{});
  f.learnedStart = f.start.empty();
  f.learnedReplyEnd = !config.mllpReplyBytes;
  f.replyEnd = config.mllpReplyBytes.value_or(ezjson::IntList{});

  p.maxFrame = static_cast<size_t>(limitSetting(
      config.mllpMaxFrameBytes, static_cast<int64_t>(opts_.maxFrameBytes)));
  p.budgetLimit = static_cast<size_t>(
      limitSetting(config.mllpFrameBudgetBytes,
                   static_cast<int64_t>(opts_.frameBudgetBytes)));
  const int64_t timeoutSetting =
      limitSetting(config.mllpFrameTimeoutSeconds, 0);
  p.frameTimeout = timeoutSetting > 0 ? std::chrono::seconds(timeoutSetting)
                                      : opts_.frameTimeout;
  return p;
}

ReadResult MsgReader::Read() {
  conn_.err = {};
  FramePlan plan = planFrame(*settings_.Current());
  // The previous message's memory goes back here, once it has been handed
  // on, but for what the next frame begins with. No frame can hold more
  // than the budget.
  const MessageFraming& f = plan.framing;
  const size_t limit = std::min(plan.maxFrame, plan.budgetLimit);
  framer_.Begin(
      {f.learnedStart ? "" : arrayOfIntsToBytes(f.start),
       arrayOfIntsToBytes(f.end), f.learnedEnd},
      limit, std::min(kKeptBetweenFrames, plan.budgetLimit / kKeptBudgetShare));
  budget_.Shrink(share_, framer_.committed(), false);
  if (std::optional<ReadResult> ended = receiveFrame(plan)) return *ended;
  return takeMessage(std::move(plan));
}

std::optional<ReadResult> MsgReader::receiveFrame(const FramePlan& p) {
  frameStart_ = {};
  // Activity is reported once per socket read that brought bytes, and for
  // the first byte of every message, not once per byte.
  activityDue_ = true;
  ReadResult ended;
  for (;;) {
    Step s = pos_ == end_ ? awaitBytes(p, ended) : feedBytes(p, ended);
    if (s == Step::kFrame) return std::nullopt;
    if (s == Step::kEnded) return ended;
  }
}

MsgReader::Step MsgReader::awaitBytes(const FramePlan& p, ReadResult& ended) {
  auto [n, err] = readSome();
  if (share_.evicted) {
    ended = dropForBudget(p.budgetLimit);
    return Step::kEnded;
  }
  if (n > 0) return Step::kMore;
  // Only a frame that waits for a learned end byte ends at a pause.
  if (framer_.Pause()) return Step::kFrame;
  if (!platform::IsTimeout(err)) {
    giveBudget();
    ended = {ReadOutcome::kClosed, {}, {}, 0, err};
    return Step::kEnded;
  }
  if (!framer_.inFrame() || (opts_.cancel && *opts_.cancel)) {
    giveBudget();
    ended = {ReadOutcome::kIdle, {}, {}, 0, err};
    return Step::kEnded;
  }
  // A frame in progress outlasts pauses (a slow link may stall for
  // seconds) until its deadline; the pool is not asked meanwhile.
  if (late(p)) {
    ended = dropLate(p);
    return Step::kEnded;
  }
  return Step::kMore;
}

MsgReader::Step MsgReader::feedBytes(const FramePlan& p, ReadResult& ended) {
  if (activityDue_) {
    pool_.Activity(conn_);
    activityDue_ = false;
  }
  // Checked as bytes arrive too: a trickle never pauses.
  if (late(p)) {
    ended = dropLate(p);
    return Step::kEnded;
  }
  if (!holdBudget(end_ - pos_, p.budgetLimit)) {
    ended = dropForBudget(p.budgetLimit);
    return Step::kEnded;
  }
  const bool wasInFrame = framer_.inFrame();
  auto [status, used] =
      framer_.Feed(std::string_view(buf_.data() + pos_, end_ - pos_));
  pos_ += used;
  if (!wasInFrame && framer_.inFrame()) frameStart_ = opts_.env->SteadyNow();
  switch (status) {
    case FrameStatus::kFrame:
      return Step::kFrame;
    case FrameStatus::kBadStart:
      logwriter::Log(tags::kNoStartByte, "mllp msg must start with char 11");
      ended = Dropped(kDropFraming);
      return Step::kEnded;
    case FrameStatus::kTooLarge:
      giveBudget();
      logwriter::Log(tags::kFrameTooLarge, "Frame larger than", p.maxFrame,
                     "bytes without end byte from socket id", conn_.id);
      ended = Dropped(kDropTooLarge);
      return Step::kEnded;
    case FrameStatus::kNeedMore:
      break;
  }
  return Step::kMore;
}

bool MsgReader::late(const FramePlan& p) {
  return framer_.inFrame() &&
         opts_.env->SteadyNow() - frameStart_ > p.frameTimeout;
}

ReadResult MsgReader::dropLate(const FramePlan& p) {
  giveBudget();
  logwriter::Log(tags::kFrameTimedOut, "Frame not complete within",
                 static_cast<int64_t>(p.frameTimeout.count()),
                 "ms, dropping socket id", conn_.id);
  return Dropped(kDropTimeout);
}

ReadResult MsgReader::dropForBudget(size_t limit) {
  giveBudget();
  logBudgetDrop(limit);
  return Dropped(kDropBudget);
}

ReadResult MsgReader::takeMessage(FramePlan p) {
  // The complete frame stays charged until the next call, while its message
  // is handed on; a frame evicted meanwhile is not.
  if (!budget_.Shrink(share_, framer_.committed(), false)) {
    return dropForBudget(p.budgetLimit);
  }
  MessageFraming& f = p.framing;
  const Framing& learned = framer_.framing();
  if (f.learnedStart) f.start = bytesToInts(learned.start);
  if (f.learnedEnd) f.end = bytesToInts(learned.end);
  if (f.learnedReplyEnd) f.replyEnd = f.end;
  const size_t received = framer_.content().size();
  ReadResult r = finish(f.start, f.replyEnd);
  if (r.outcome != ReadOutcome::kMessage) return r;
  r.framing = std::move(f);
  r.frameBytes = received;
  return r;
}

// Lines end at each line feed, with a carriage return right before it
// removed; text after the last line feed is a final line, without a
// trailing carriage return. Empty lines are left out. The first line loses
// its leading framing bytes and must begin with "MSH" and a field
// separator. The message text (each line followed by a line feed) is built
// in place in the frame's content: no line grows, so the text never
// overtakes the content still to be read.
ReadResult MsgReader::finish(const ezjson::IntList& start,
                             const ezjson::IntList& end) {
  FrameContent& b = framer_.contentBuffer();
  size_t r = 0, w = 0;
  for (bool first = true; r < b.size();) {
    size_t nl = b.view().find('\n', r);
    size_t stop = nl == std::string::npos ? b.size() : nl;
    std::string_view line(b.data() + r, stop - r);
    if (line.ends_with('\r')) line.remove_suffix(1);
    r = nl == std::string::npos ? b.size() : nl + 1;
    if (first) {
      first = false;
      std::string framing = arrayOfIntsToBytes(start) + arrayOfIntsToBytes(end);
      line.remove_prefix(
          std::min(line.find_first_not_of(framing), line.size()));
      if (!line.starts_with("MSH") || line.size() < 4 || line[3] == '\r') {
        // The line may be the whole message (segments ended by carriage
        // returns): its size and first bytes only.
        logwriter::Log(std::string(tags::kNoMshHeader) + ":",
                       "First line must start with MSH:", line.size(),
                       "bytes, beginning", firstBytes(line));
        return Dropped(kDropNotHl7);
      }
    } else if (line.empty()) {
      continue;
    }
    std::memmove(b.data() + w, line.data(), line.size());
    w += line.size();
    if (w < b.size()) {
      b.data()[w] = '\n';
    } else if (!b.PushBack('\n')) {
      return Dropped(kDropBudget);  // no memory for it (never: the reader
                                    // reserved the byte)
    }
    ++w;
    if (nl == std::string::npos) break;
  }
  if (w == 0) return Dropped(kDropNotHl7);
  b.Truncate(w);
  ReadResult out;
  out.outcome = ReadOutcome::kMessage;
  out.msg = b.view();
  return out;
}

}  // namespace intake
