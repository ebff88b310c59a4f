// The MLLP framer against a model of the framing rules that reads the whole
// stream at once. The input is the byte stream followed by a few bytes that
// choose the framing, the cap, and where the stream is cut into reads and
// where the sender pauses. The same stream is fed whole, cut without
// pauses, and cut with pauses; each run must give what the model gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "intake/framer.h"

namespace {

using intake::FrameStatus;
using intake::Framing;

// One frame or fault, and where in the stream it ended.
struct Event {
  FrameStatus status;  // kFrame, kBadStart or kTooLarge
  std::string content;
  Framing framing;
  size_t end;  // stream bytes taken up to here (not compared for kTooLarge)
  bool operator==(const Event& o) const {
    if (status != o.status) return false;
    if (status == FrameStatus::kTooLarge) return true;
    return content == o.content && framing == o.framing && end == o.end;
  }
};

struct Run {
  std::vector<Event> events;
  bool inFrame = false;  // the stream ended inside a frame
  bool operator==(const Run&) const = default;
};

// ---- The model ------------------------------------------------------------
// A frame is the start byte, then content up to the first whole end
// sequence, whatever pauses fall before it. A pause completes only a frame
// that waits for a learned end byte. Content is too large once the bytes
// that can no longer be the end sequence outnumber the cap.

// The longest proper prefix of end that s ends with.
size_t PartialEnd(std::string_view s, std::string_view end) {
  for (size_t k = std::min(end.size() - 1, s.size()); k > 0; --k) {
    if (s.ends_with(end.substr(0, k))) return k;
  }
  return 0;
}

Run Model(const Framing& f, size_t cap, std::string_view s,
          const std::set<size_t>& pauses) {
  Run run;
  size_t at = 0;
  while (at < s.size()) {
    Framing framing = f;
    if (framing.start.empty()) framing.start = std::string(1, s[at]);
    if (s[at] != framing.start[0]) {
      run.events.push_back({FrameStatus::kBadStart, "", framing, at + 1});
      return run;
    }
    const size_t c = at + 1;  // the content begins here
    const std::string_view end = f.end;
    std::optional<Event> done;
    for (size_t x = c; x <= s.size(); ++x) {
      std::string_view seen = s.substr(c, x - c);
      if (seen.ends_with(end)) {
        std::string content(seen.substr(0, seen.size() - end.size()));
        if (content.size() > cap) {
          run.events.push_back({FrameStatus::kTooLarge, "", framing, x});
          return run;
        }
        if (!f.learnEnd) {
          done = Event{FrameStatus::kFrame, content, framing, x};
        } else if (pauses.count(x)) {
          done = Event{FrameStatus::kFrame, content, framing, x};
        } else if (x < s.size()) {
          size_t taken = x;
          if (s[x] != framing.start[0]) framing.end.push_back(s[taken++]);
          done = Event{FrameStatus::kFrame, content, framing, taken};
        }
        break;  // without a pause or a next byte the frame stays open
      }
      const size_t partial = PartialEnd(seen, end);
      if (seen.size() - partial > cap) {
        run.events.push_back({FrameStatus::kTooLarge, "", framing, x});
        return run;
      }
    }
    if (!done) {  // the stream ended inside the frame
      run.inFrame = true;
      return run;
    }
    run.events.push_back(*done);
    at = done->end;
  }
  return run;
}

// ---- The framer -------------------------------------------------------------

// Feeds the stream in reads of the given sizes (the last read takes the
// rest); the sender pauses after the reads whose index is in pauses.
Run Feed(const Framing& f, size_t cap, std::string_view s,
         const std::vector<size_t>& cuts, const std::set<size_t>& pauseAfter) {
  Run run;
  intake::Framer framer;
  framer.Begin(f, cap);
  size_t offset = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t n = i < cuts.size() ? std::min(cuts[i], s.size() - offset)
                               : s.size() - offset;
    std::string_view data = s.substr(offset, n);
    while (!data.empty()) {
      auto [status, used] = framer.Feed(data);
      fuzz::Check(used <= data.size(), "used more bytes than given");
      data.remove_prefix(used);
      offset += used;
      if (status == FrameStatus::kNeedMore) {
        fuzz::Check(data.empty(), "need more, but bytes were left");
        continue;
      }
      if (status != FrameStatus::kFrame) {
        run.events.push_back({status, "", framer.framing(), offset});
        return run;
      }
      fuzz::Check(framer.held() == 0, "a complete frame still holds bytes");
      run.events.push_back(
          {status, std::string(framer.content()), framer.framing(), offset});
      framer.Begin(f, cap);
    }
    if (pauseAfter.count(i) && framer.Pause()) {
      run.events.push_back({FrameStatus::kFrame, std::string(framer.content()),
                            framer.framing(), offset});
      framer.Begin(f, cap);
    }
  }
  run.inFrame = framer.inFrame();
  return run;
}

// A run as text, for the report of a mismatch.
std::string Describe(const Run& run) {
  static const char* kNames[] = {"need more", "frame", "bad start",
                                 "too large"};
  std::string out;
  for (const Event& e : run.events) {
    out += std::string("  ") + kNames[static_cast<int>(e.status)] +
           " ending at " + std::to_string(e.end) + ", " +
           std::to_string(e.content.size()) + " content bytes, start " +
           std::to_string(e.framing.start.size()) + " bytes, end " +
           std::to_string(e.framing.end.size()) + " bytes\n";
  }
  return out +
         (run.inFrame ? "  ends inside a frame\n" : "  ends between frames\n");
}

void CheckSame(const Run& got, const Run& want, const char* what) {
  if (got == want) return;
  std::fprintf(stderr, "got:\n%swant:\n%s", Describe(got).c_str(),
               Describe(want).c_str());
  fuzz::Check(false, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The choices come from the end of the input, the stream is the front.
  Framing f;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      f.start = "\x0b";
      break;
    case 1:
      f.start = "";
      break;  // learned from the first byte
    case 2:
      f.start = "\x0b\x0b";
      break;
    default:
      f.start = std::string(1, in.ConsumeIntegral<char>());
  }
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      f.end = "\x1c\r";
      break;
    case 1:
      f.end = std::string(1, in.ConsumeIntegral<char>());
      break;
    default:
      f.end = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(2, 4));
      if (f.end.empty()) f.end = "\x1c\r";
  }
  f.learnEnd = in.ConsumeBool();
  const size_t cap = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 64)
                                      : size_t{1} << 20;
  std::vector<size_t> cuts;
  std::set<size_t> pauseAfter;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 16); n > 0; --n) {
    uint8_t b = in.ConsumeIntegral<uint8_t>();
    if (b & 0x80) pauseAfter.insert(cuts.size());
    cuts.push_back(b & 0x7f);
  }
  const std::string stream = in.ConsumeRemainingBytesAsString();

  // Where the pauses fall in the stream.
  std::set<size_t> pauses;
  for (size_t i = 0, at = 0; i <= cuts.size(); ++i) {
    at =
        i < cuts.size() ? std::min(at + cuts[i], stream.size()) : stream.size();
    if (pauseAfter.count(i)) pauses.insert(at);
  }

  const Run whole = Feed(f, cap, stream, {}, {});
  CheckSame(whole, Model(f, cap, stream, {}), "whole stream != model");
  CheckSame(Feed(f, cap, stream, cuts, {}), whole,
            "cut stream != whole stream");
  const Run paused = Feed(f, cap, stream, cuts, pauseAfter);
  CheckSame(paused, Model(f, cap, stream, pauses),
            "cut stream with pauses != model");
  // Pauses only decide whether a learned end byte follows.
  if (!f.learnEnd) {
    CheckSame(paused, whole, "cut stream with pauses != whole stream");
  }
  return 0;
}
