// Small helpers the tests share for reading and writing whole files, looking
// at directories and running client programs.
#pragma once

#include <stdio.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace test_util {

// The whole content of p; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the content of p, creating its missing parent directories.
inline void WriteFile(const std::filesystem::path& p,
                      const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The names in dir, sorted; empty when dir is missing.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs command through the shell (cmd.exe on Windows); its standard output
// and exit status, -1 when it did not exit normally.
inline std::pair<std::string, int> RunCommand(const std::string& command) {
#ifdef _WIN32
  FILE* p = _popen(command.c_str(), "rb");
#else
  FILE* p = popen(command.c_str(), "r");
#endif
  if (p == nullptr) return {"", -1};
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
#ifdef _WIN32
  // The exit code itself.
  return {out, _pclose(p)};
#else
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
#endif
}

}  // namespace test_util
