// The load generator.
#include "hl7load.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/tls.h"

namespace hl7load {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// MSA-2 of a framed acknowledgement; empty when there is none.
std::string_view ackControlId(std::string_view ack) {
  // Only a positive acknowledgement yields an ID. A rejecting MSA such as AE or AR gives an empty
  // view, which never equals a generated ID, so Run reports it as a wrong acknowledgement.
  size_t at = ack.find("MSA|AA|");
  if (at == std::string::npos) return "";
  at += 7;
  // The ID ends at the next segment separator, frame end or field separator. When none follows,
  // npos makes substr read to the end of the view, so "MSA|AA|L0x3" gives "L0x3".
  size_t end = ack.find_first_of("\n\r\x1c|", at);
  return ack.substr(at, end == std::string_view::npos ? end : end - at);
}

// One connection's share of the load; returns latencies in microseconds.
// The generator shares the CPU with the server it loads, so it keeps its
// own cost per message small: one frame buffer and one receive buffer for
// the whole connection.
errs::Error runConnection(const LoadOptions& o, int conn,
                          Clock::time_point stop,
                          std::vector<double>& latencies) {
  std::unique_ptr<platform::Conn> socket;
  std::unique_ptr<platform::TlsStream> tls;
  platform::Stream* c = nullptr;
  // A new connection (TLS when asked); c is the stream to use.
  auto open = [&]() -> errs::Error {
    // The TLS stream was made over the current socket, so it is released before that socket is
    // replaced by the new dial.
    tls.reset();
    auto [dialed, err] = platform::Dial(o.host, o.port, Clock::now() + 5s);
    if (err) return err;
    socket = std::move(dialed);
    c = socket.get();
    if (o.tlsCaFile.empty()) return {};
    auto [t, terr] =
        platform::TlsConnect(*socket, o.tlsCaFile, Clock::now() + 5s);
    if (terr) return terr;
    tls = std::move(t);
    c = tls.get();
    return {};
  };
  if (auto err = open()) return err;
  // pending keeps bytes read past one acknowledgement for the next one, and frame and id are
  // reused every message, so their storage grows only once.
  std::string pending, frame, id;
  std::vector<char> buf(64 * 1024);
  // Control IDs are "L<conn>x<i>", for example L2x3 for connection 2's fourth message, so they are
  // distinct across connections.
  const std::string prefix = "L" + std::to_string(conn) + "x";
  // With a duration set, each connection sends until the shared stop time; otherwise it sends
  // messagesPerConnection messages.
  for (int i = 0; o.duration.count() > 0 ? Clock::now() < stop
                                         : i < o.messagesPerConnection;
       ++i) {
    id.assign(prefix).append(std::to_string(i));
    frame.assign("\x0b");
    AppendMessage(frame, id, o.messageBytes);
    frame.append("\x1c\r");
    // The clock starts before any reconnect, so with connectionPerMessage the latency includes
    // dialing and the TLS handshake. The first connection, opened before the loop, is not timed.
    auto start = Clock::now();
    if (o.connectionPerMessage && i > 0) {
      if (auto err = open()) return err;
    }
    auto deadline = start + o.ackTimeout;
    if (auto werr = c->Write(frame, deadline)) return werr;
    size_t end;
    // Reads until a whole frame end is buffered. A zero-byte read, whether closed, failed or past
    // the deadline, ends the connection with the read error's text.
    while ((end = pending.find("\x1c\r")) == std::string::npos) {
      auto [n, rerr] = c->Read(buf.data(), buf.size(), deadline);
      if (n == 0)
        return errs::Error("no acknowledgement for " + id + ": " + rerr.text());
      pending.append(buf.data(), n);
    }
    latencies.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start)
            .count());
    // The view runs through the two-byte terminator; erasing it afterwards leaves pending starting
    // at the next frame.
    std::string_view ack(pending.data(), end + 2);
    if (ackControlId(ack) != id) {
      return errs::Error("acknowledgement for " + id + " carries MSA-2 \"" +
                         std::string(ackControlId(ack)) + "\"");
    }
    pending.erase(0, end + 2);
  }
  return {};
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  // The rank is floor(p·(n−1)); with 1000 samples, p 0.99 gives index 989. nth_element reorders v
  // in place.
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

void AppendMessage(std::string& out, const std::string& id, size_t bytes) {
  size_t start = out.size();
  out.append("MSH|^~\\&|LOADGEN|LOADFAC|GATEWAY|HOSP|20240101120000||ADT^A01|")
      .append(id)
      .append("|P|2.5\rEVN|A01|20240101120000\rPID|1||")
      .append(id)
      .append("^^^HOSP^MR||DOE^JANE||19800101|F");
  // Filler observation segments up to the requested size.
  for (int n = 1; out.size() - start + 20 < bytes; ++n) {
    // Twenty bytes are left for each segment's header, and each segment holds at most 200 filler
    // letters, so the size is approximate. The letter follows n, so segment 1 is filled with 'b'.
    size_t room = bytes - (out.size() - start) - 20;
    out.append("\rOBX|").append(std::to_string(n)).append("|TX|||");
    out.append(std::min<size_t>(room, 200), static_cast<char>('a' + n % 26));
  }
}

std::pair<LoadResult, errs::Error> Run(const LoadOptions& opts) {
  // Each thread writes only its own slot c, so no lock is needed.
  std::vector<std::vector<double>> latencies(opts.connections);
  std::vector<errs::Error> errors(opts.connections);
  auto start = Clock::now();
  auto stop = start + opts.duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < opts.connections; ++c) {
    threads.emplace_back(
        [&, c] { errors[c] = runConnection(opts, c, stop, latencies[c]); });
  }
  for (auto& t : threads) t.join();
  LoadResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The first error in connection order wins even if other connections finished. The result then
  // carries only the elapsed seconds.
  for (auto& e : errors) {
    if (e) return {r, e};
  }
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  r.messages = static_cast<long>(all.size());
  r.messagesPerSecond = static_cast<double>(r.messages) / r.seconds;
  // This counts the requested size for each message, not the framed bytes actually sent.
  r.megabytesPerSecond =
      r.messagesPerSecond * static_cast<double>(opts.messageBytes) / 1e6;
  r.p50Ms = percentile(all, 0.50) / 1000;
  r.p99Ms = percentile(all, 0.99) / 1000;
  return {r, {}};
}

}  // namespace hl7load
