// Request and upload rate of one session against a running reference
// server, for the Linux build (libcurl) and the Windows build (WinHTTP, run
// under Wine) alike, so both can face the same server in the same run
// (bench/upload_rate.sh does that and prints them side by side).
//
// 1. Round trips: one small request (the first sign-in step) again and
//    again; requests per second.
// 2. Uploads: signed in, each message of about 1 KB costs what the uploader
//    spends on it: an empty document, one chunk, the save (three requests);
//    messages and requests per second.
//
//   upload_rate_bench <port> [round trips (500)] [messages (200)]
//
// Prints one line per figure: "<name> <value>" (for the script), then
// nothing else. Exits 1 when a request fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kv6api/document.h"
#include "kv6api/login.h"
#include "kv6api/request.h"
#include "kv6api/session.h"
#include "platform/env.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Fail(const std::string& what, const errs::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.text().c_str());
  std::exit(1);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double RoundTrips(kv6api::Session& s, int requests) {
  kv6api::Request pl("SS_GetCurrentAuthStepDoc");
  if (auto err = s.Call(pl).second) Fail("first request", err);  // connects
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    if (auto err = s.Call(pl).second) Fail("round trip", err);
  }
  return requests / Seconds(start);
}

double Uploads(kv6api::Session& s, const fs::path& dir, int messages) {
  fs::path file = dir / "message.hl7";
  std::string msg =
      "MSH|^~\\&|LAB|NORTH|KV|GW|20260101120000||ORU^R01|1|P|2.5\n";
  while (msg.size() < 1000)
    msg += "OBX|1|TX|NOTE||" + std::string(80, 'a') + "\n";
  std::ofstream(file, std::ios::binary) << msg;
  auto start = Clock::now();
  for (int i = 0; i < messages; ++i) {
    if (auto err = kv6api::SubmitDocument(s, platform::Env::Default(), file)) {
      Fail("upload", err);
    }
  }
  return messages / Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: upload_rate_bench <port> [round trips] [messages]\n");
    return 2;
  }
  std::string port = argv[1];
  int requests = argc > 2 ? std::atoi(argv[2]) : 500;
  int messages = argc > 3 ? std::atoi(argv[3]) : 200;
  fs::path dir = fs::temp_directory_path() / "kv_upload_rate_bench";
  fs::create_directories(dir);

  auto s = kv6api::NewSession(false, "127.0.0.1", port, "");
  std::printf("round_trips_per_s %.1f\n", RoundTrips(*s, requests));
  auto [who, err] = kv6api::Login(*s, "gateway", "Start-123!", "", "");
  if (err) Fail("sign-in", err);
  double rate = Uploads(*s, dir, messages);
  std::printf("messages_per_s %.1f\n", rate);
  std::printf("upload_requests_per_s %.1f\n", 3 * rate);
  s->Logout();
  fs::remove_all(dir);
  return 0;
}
