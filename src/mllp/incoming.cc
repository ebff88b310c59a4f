// MLLP message reading.
#include "mllp/incoming.h"

#include <cstring>
#include <thread>

#include "cloud/logwriter/log.h"
#include "mllp/ack.h"

namespace mllp {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kKeepBytes = 4 << 20;

unsigned char low8(int64_t v) { return static_cast<unsigned char>(v & 0xFF); }

// For log lines: the bytes as a list of decimal numbers.
std::vector<uint8_t> asByteList(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

std::string arrayOfIntsToBytes(const ezjson::IntList& arr) {
  std::string out;
  out.reserve(arr.size());
  for (int64_t v : arr) out.push_back(static_cast<char>(low8(v)));
  return out;
}

std::string toMllpReply(const ezjson::IntList& sb, const ezjson::IntList& eb,
                        std::string_view msg) {
  std::string out = arrayOfIntsToBytes(sb);
  out += msg;
  out += arrayOfIntsToBytes(eb);
  return out;
}

MsgReader::MsgReader(platform::Conn& bc, PoolCom& pc, Settings& settings,
                     Pool& pool, ReadOptions opts)
    : bc_(bc),
      pc_(pc),
      settings_(settings),
      pool_(pool),
      opts_(opts),
      buf_(kBufferSize) {}

std::pair<size_t, errs::Error> MsgReader::liteRead(
    platform::Deadline deadline) {
  for (;;) {
    auto [n, err] =
        bc_.Read(buf_.data(), buf_.size(), platform::Clock::now() + opts_.peek);
    if (n > 0) {
      pos_ = 0;
      end_ = n;
      activityDue_ = true;
      return {n, {}};
    }
    if (platform::Clock::now() > deadline || platform::IsTimeout(err) ||
        (opts_.cancel && *opts_.cancel)) {
      return {0, err};
    }
    std::this_thread::sleep_for(opts_.retryPause);
  }
}

bool MsgReader::peekByte(unsigned char& out) {
  if (pos_ == end_) {
    auto [n, err] =
        bc_.Read(buf_.data(), buf_.size(), platform::Clock::now() + opts_.peek);
    if (n == 0) return false;
    pos_ = 0;
    end_ = n;
  }
  out = static_cast<unsigned char>(buf_[pos_]);
  return true;
}

void MsgReader::saveKey(const ezjson::Map& config, std::string_view key,
                        const ezjson::IntList& value) {
  ezjson::SetInterface(config, value, {key});
  // Only this key is written, onto the current settings, so changes other
  // tasks made meanwhile are kept. A failed save is ignored: the value is
  // used for this call all the same.
  settings_.Update([&](const ezjson::Map& current) {
    ezjson::SetInterface(current, value, {key});
  });
}

ReadResult MsgReader::readMsgAndMakeReply() {
  pc_.err = {};
  ezjson::Map config = settings_.Get();

  auto [endBytes, endErr] = ezjson::GetArrayOfInts(config, {"mllpEndBytes"});
  bool knowsEndBytes = !endErr && !endBytes.empty();
  if (!knowsEndBytes) {
    endBytes = {28, 13};
    saveKey(config, "mllpEndBytes", endBytes);
  }
  const char endByte = static_cast<char>(low8(endBytes[0]));
  // An operator may set the cap in the settings; it is not written there.
  size_t maxFrameBytes = opts_.maxFrameBytes;
  if (auto [cap, capErr] = ezjson::GetInt(config, {"mllpMaxFrameBytes"});
      !capErr && cap > 0) {
    maxFrameBytes = static_cast<size_t>(cap);
  }

  ezjson::IntList startBytes;
  // The content of the frame; a large buffer left by an earlier message is
  // given back rather than kept for the life of the connection.
  if (b_.capacity() > kKeepBytes) std::string().swap(b_);
  b_.clear();
  std::string examlpleMsg;  // learning mode: the bytes as received
  bool first = true;
  // Activity is reported once per socket read that brought bytes, and for
  // the first byte of every message, not once per byte.
  activityDue_ = true;
  for (;;) {
    if (pos_ == end_) {
      auto [n, err] = liteRead(platform::Clock::now() + opts_.deadline);
      if (n == 0) return {"", "timeout", err};
    }
    if (activityDue_) {
      pool_.ActivityC(pc_);
      activityDue_ = false;
    }
    if (first) {
      unsigned char c = static_cast<unsigned char>(buf_[pos_++]);
      if (!knowsEndBytes) examlpleMsg.push_back(static_cast<char>(c));
      auto [sb, sbErr] = ezjson::GetArrayOfInts(config, {"mllpStartBytes"});
      if (sbErr || sb.empty()) {
        sb = {c};
        saveKey(config, "mllpStartBytes", sb);
      }
      startBytes = sb;
      if (c != low8(startBytes[0])) {
        logwriter::Log("cjjfd6", "mllp msg must start with char 11");
        return {};
      }
      first = false;
      continue;
    }
    // The content bytes up to the end byte, in one piece.
    const char* from = buf_.data() + pos_;
    size_t avail = end_ - pos_;
    const void* hit = std::memchr(from, endByte, avail);
    size_t n =
        hit ? static_cast<size_t>(static_cast<const char*>(hit) - from) : avail;
    b_.append(from, n);
    if (!knowsEndBytes) examlpleMsg.append(from, hit ? n + 1 : n);
    pos_ += hit ? n + 1 : n;
    if (hit) break;
    if (b_.size() > maxFrameBytes) {
      logwriter::Log("mlfrsz", "Frame larger than", maxFrameBytes,
                     "bytes without end byte from socket id", pc_.id);
      return {};
    }
  }

  // The rest of the end sequence.
  unsigned char c;
  if (knowsEndBytes) {
    for (size_t i = 1; i < endBytes.size(); ++i) {
      if (peekByte(c)) ++pos_;
    }
  } else if (peekByte(c)) {
    ++pos_;
    if (c != 13) {
      logwriter::Log("whjjdf", "Invalid mllp envelope:", static_cast<int>(c),
                     std::string(1, static_cast<char>(c)));
      return {};
    }
    // A byte right after 28, 13 is a third end byte, unless it is the start
    // byte of the client's next frame: that one stays for the next call.
    if (peekByte(c) && c != low8(startBytes[0])) {
      ++pos_;
      endBytes.push_back(c);
      saveKey(config, "mllpEndBytes", endBytes);
    }
  }

  auto [replyEndBytes, replyErr] =
      ezjson::GetArrayOfInts(config, {"mllpReplyBytes"});
  if (replyErr) {
    replyEndBytes = endBytes;
    saveKey(config, "mllpReplyBytes", replyEndBytes);
  }

  if (!knowsEndBytes) {
    logwriter::Log("ouefki", "First Message: ", b_);
    logwriter::Log("wkdgvc", "As Bytes: ", asByteList(examlpleMsg));
  }
  return finish(startBytes, replyEndBytes, !knowsEndBytes);
}

// Lines end at each line feed, with a carriage return right before it
// removed; text after the last line feed is a final line, without a
// trailing carriage return. An empty remainder gives no line. The first
// line loses its leading framing bytes and must begin with "MSH"; an empty
// later line ends the message. The message text (each line followed by a
// line feed) is built in place in b_: no line grows, so the text never
// overtakes the content still to be read.
ReadResult MsgReader::finish(const ezjson::IntList& start,
                             const ezjson::IntList& end, bool learning) {
  std::string reply;
  size_t r = 0, w = 0;
  for (bool first = true; r < b_.size(); first = false) {
    size_t nl = b_.find('\n', r);
    size_t stop = nl == std::string::npos ? b_.size() : nl;
    std::string_view line(b_.data() + r, stop - r);
    if (line.ends_with('\r')) line.remove_suffix(1);
    r = nl == std::string::npos ? b_.size() : nl + 1;
    if (first) {
      std::string framing = arrayOfIntsToBytes(start) + arrayOfIntsToBytes(end);
      line.remove_prefix(
          std::min(line.find_first_not_of(framing), line.size()));
      if (!line.starts_with("MSH")) {
        logwriter::Log("hjrhn:", "First line must start with MSH:", line);
        return {};
      }
      reply = toMllpReply(start, end, respMsg(line));
      if (learning) {
        logwriter::Log("jfdkfj", "First Response", reply);
        logwriter::Log("dkjjrl", "As Bytes: ", asByteList(reply));
      }
      if (reply.empty()) return {};
    } else if (line.empty()) {
      break;
    }
    std::memmove(b_.data() + w, line.data(), line.size());
    w += line.size();
    if (w == b_.size()) {
      b_.push_back('\n');
    } else {
      b_[w] = '\n';
    }
    ++w;
    if (nl == std::string::npos) break;
  }
  if (w == 0) return {};
  b_.resize(w);
  return {b_, std::move(reply), {}};
}

}  // namespace mllp
