// MLLP framing.
#include "intake/framer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace intake {

std::string arrayOfIntsToBytes(const ezjson::IntList& arr) {
  std::string out;
  out.reserve(arr.size());
  for (int64_t v : arr) out.push_back(static_cast<char>(v & 0xFF));
  return out;
}

std::string toMllpReply(const ezjson::IntList& sb, const ezjson::IntList& eb,
                        std::string_view msg) {
  std::string out = arrayOfIntsToBytes(sb);
  out += msg;
  out += arrayOfIntsToBytes(eb);
  return out;
}

void Framer::Begin(Framing f, size_t maxContent, size_t keep) {
  framing_ = std::move(f);
  maxContent_ = maxContent;
  state_ = State::kStart;
  // Room for the cap, an end sequence cut off past it, and the line feed
  // the reader may add to the last line; the previous frame's pages go back
  // but for those of its first keep bytes.
  const size_t slack = framing_.end.size() + 1;
  content_.Reset(maxContent > SIZE_MAX - slack ? SIZE_MAX : maxContent + slack,
                 keep);
}

FeedResult Framer::Feed(std::string_view data) {
  size_t used = 0;
  if (state_ == State::kStart && !data.empty()) {
    char c = data[0];
    used = 1;
    if (framing_.start.empty()) framing_.start = std::string(1, c);
    if (c != framing_.start[0]) {
      state_ = State::kDone;
      return {FrameStatus::kBadStart, used};
    }
    state_ = State::kContent;
  }
  if (state_ == State::kContent) {
    FeedResult r = scanContent(data.substr(used));
    used += r.used;
    if (r.status != FrameStatus::kNeedMore) return {r.status, used};
  }
  if (state_ == State::kAfterEnd && used < data.size()) {
    char c = data[used];
    // The start byte of the sender's next frame is never an end byte.
    if (c != framing_.start[0]) {
      framing_.end.push_back(c);
      ++used;
    }
    state_ = State::kDone;
    return {FrameStatus::kFrame, used};
  }
  return {FrameStatus::kNeedMore, used};
}

// Finds the first whole end sequence, which may begin in the content taken
// earlier, and takes the bytes up to it and it.
FeedResult Framer::scanContent(std::string_view data) {
  const std::string_view end = framing_.end;
  // The content ends with the first j bytes of the sequence and data begins
  // with the rest; the largest j begins first.
  for (size_t j = std::min(end.size() - 1, content_.size()); j > 0; --j) {
    if (content_.view().ends_with(end.substr(0, j)) &&
        data.starts_with(end.substr(j))) {
      content_.Truncate(content_.size() - j);
      return endFound(end.size() - j);
    }
  }
  for (size_t from = 0; from < data.size();) {
    const void* hit =
        std::memchr(data.data() + from, end[0], data.size() - from);
    if (!hit) break;
    size_t p = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    if (data.substr(p).starts_with(end)) {
      if (content_.size() + p > maxContent_ ||
          !content_.Append(data.substr(0, p))) {
        return tooLarge(p + end.size());
      }
      return endFound(p + end.size());
    }
    from = p + 1;
  }
  // A sequence cut off at the end of data is completed by a later call;
  // until then its bytes do not count against the cap, so where the reads
  // happen to split the stream does not decide whether a frame fits. Bytes
  // that pass the cap even so are refused before they are held.
  const size_t total = content_.size() + data.size();
  if ((total > maxContent_ && total - maxContent_ > end.size() - 1) ||
      !content_.Append(data) || content_.size() - partialEnd() > maxContent_) {
    return tooLarge(data.size());
  }
  return {FrameStatus::kNeedMore, data.size()};
}

FeedResult Framer::tooLarge(size_t used) {
  state_ = State::kDone;
  return {FrameStatus::kTooLarge, used};
}

FeedResult Framer::endFound(size_t used) {
  // The cap holds for a frame that arrives in one read as well.
  if (content_.size() > maxContent_) return tooLarge(used);
  if (framing_.learnEnd) {
    state_ = State::kAfterEnd;
    return {FrameStatus::kNeedMore, used};
  }
  state_ = State::kDone;
  return {FrameStatus::kFrame, used};
}

bool Framer::Pause() {
  if (state_ != State::kAfterEnd) return false;
  state_ = State::kDone;
  return true;
}

size_t Framer::partialEnd() const {
  const std::string_view end = framing_.end;
  for (size_t j = std::min(end.size() - 1, content_.size()); j > 0; --j) {
    if (content_.view().ends_with(end.substr(0, j))) return j;
  }
  return 0;
}

}  // namespace intake
