// The power-loss model. Nodes are the files and directories under root,
// like inodes: a directory maps names to nodes twice, as the program sees
// it (entries) and as last flushed (flushed), with the changes made since
// in order; a file holds its content as seen and as last flushed. A crash
// builds the kept tree from the flushed side plus what Keep allows, writes
// it over the real one, and snapshots it as the new, all-flushed model.
#include "test_util/fault_injection_env.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace test_util {

namespace fs = std::filesystem;

// One step in a directory's entries since its last flush. Under Keep::kSome a crash replays a
// random prefix of these over flushed.
struct FaultInjectionEnv::Change {
  std::string name;
  int node;          // -1: the entry is removed
  std::string from;  // a rename within the directory: removed with it
};

struct FaultInjectionEnv::Node {
  bool isDir = false;
  unsigned mode = 0644;
  // A file.
  std::string content, flushedContent;
  // Set by every change to content and cleared by a flush. For a file that is not a journal it
  // lets a crash keep part of the new content.
  bool dirty = false;
  // A journal file: the writes since its last flush, in order.
  bool journal = false;
  // Cleared at every flush, so this holds only the writes a crash may lose or tear.
  std::vector<std::pair<uint64_t, std::string>> writes;
  // A directory.
  std::map<std::string, int> entries, flushed;
  std::vector<Change> changes;
};

// What a crash leaves: a directory of named trees, or a file.
struct FaultInjectionEnv::Tree {
  bool isDir = false;
  unsigned mode = 0644;
  std::string content;
  std::map<std::string, Tree> children;
};

class FaultInjectionEnv::File : public platform::StagedFile {
 public:
  File(FaultInjectionEnv* env, std::unique_ptr<platform::StagedFile> real,
       uint64_t generation, int node, fs::path path)
      : env_(env),
        real_(std::move(real)),
        generation_(generation),
        node_(node),
        path_(std::move(path)) {}

  // real_ is released whatever the outcome, so this handle is finished after one Sync; a second
  // call returns the not-open error. SyncFile refuses a handle created before a crash, because its
  // generation_ is then stale.
  errs::Error Sync() override {
    if (!real_) return errs::Error("sync: file not open");
    errs::Error err = env_->SyncFile(generation_, node_, path_);
    // Under root the flush is only recorded; closing is enough.
    if (!err && node_ < 0) err = real_->Sync();
    real_.reset();
    return err;
  }

 private:
  FaultInjectionEnv* env_;
  std::unique_ptr<platform::StagedFile> real_;
  uint64_t generation_;
  int node_;  // -1: outside root
  fs::path path_;
};

class FaultInjectionEnv::JournalFile : public platform::JournalFile {
 public:
  JournalFile(FaultInjectionEnv* env,
              std::unique_ptr<platform::JournalFile> real, uint64_t generation,
              int node, fs::path path)
      : env_(env),
        real_(std::move(real)),
        generation_(generation),
        node_(node),
        path_(std::move(path)) {}

  // Writes go through the env, so each one is counted by Begin, checked against the crash
  // generation, and recorded in the model.
  errs::Error Write(uint64_t offset, std::string_view data) override {
    return env_->JournalWrite(generation_, node_, path_, *this, offset, data);
  }
  errs::Error Sync() override {
    errs::Error err = env_->SyncFile(generation_, node_, path_);
    // Under root real_ is null, so the flush is only recorded in the model.
    if (!err && real_) err = real_->Sync();
    return err;
  }
  // The write itself: under root a plain write (the model is the disk),
  // elsewhere the real file's.
  errs::Error WriteThrough(uint64_t offset, std::string_view data) {
    if (real_) return real_->Write(offset, data);
    // Under root OpenJournalFile has already created the file and grown it, so opening in in|out
    // mode, which does not create, finds it. A write past the end extends the file.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) return errs::Error("write " + path_.string() + ": failed");
    return {};
  }

 private:
  FaultInjectionEnv* env_;
  std::unique_ptr<platform::JournalFile> real_;
  uint64_t generation_;
  int node_;  // -1: outside root
  fs::path path_;
};

namespace {

errs::Error PowerLoss(std::string_view op, const fs::path& path) {
  return errs::Error(std::string(op) + " " + path.string() +
                     ": simulated power loss");
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned ModeOf(const fs::path& p) {
  std::error_code ec;
  return static_cast<unsigned>(fs::status(p, ec).permissions() &
                               fs::perms::mask);
}

void Write(const fs::path& path, const std::string& content, unsigned mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

}  // namespace

// root_ is made absolute and normalised, so Components can compare it element by element. The
// constructor then takes root's present contents as the model, all of it counted as flushed.
FaultInjectionEnv::FaultInjectionEnv(platform::Env* target, fs::path root)
    : EnvWrapper(target), root_(fs::absolute(root).lexically_normal()) {
  std::lock_guard lock(mu_);
  Snapshot();
}

FaultInjectionEnv::~FaultInjectionEnv() = default;

// Returns the path's elements below root: an empty vector for root itself, nullopt outside it.
// Example: with root /t/r, /t/r/a/../b/f normalises to /t/r/b/f and gives {"b","f"}, while /t/rx/f
// differs at "rx" and gives nullopt.
std::optional<std::vector<std::string>> FaultInjectionEnv::Components(
    const fs::path& path) const {
  fs::path p = fs::absolute(path).lexically_normal();
  auto [rootEnd, pathAt] =
      std::mismatch(root_.begin(), root_.end(), p.begin(), p.end());
  if (rootEnd != root_.end()) {
    // "root/" normalises with an empty last element.
    if (std::next(rootEnd) != root_.end() || !rootEnd->empty()) {
      return std::nullopt;
    }
  }
  std::vector<std::string> out;
  for (; pathAt != p.end(); ++pathAt) {
    if (!pathAt->empty()) out.push_back(pathAt->string());
  }
  return out;
}

// Walks the program's view (entries). It returns -1 when a component is missing or passes through
// a file, and 0, the root, for an empty list.
int FaultInjectionEnv::Lookup(const std::vector<std::string>& comps) const {
  int at = 0;
  for (const auto& c : comps) {
    if (!nodes_[at].isDir) return -1;
    auto it = nodes_[at].entries.find(c);
    if (it == nodes_[at].entries.end()) return -1;
    at = it->second;
  }
  return at;
}

void FaultInjectionEnv::SlowFlushes(std::chrono::microseconds max,
                                    uint64_t seed) {
  std::lock_guard lock(pauseMu_);
  pauseMax_ = max;
  pauseRng_.seed(seed);
}

// The pause is drawn under pauseMu_ and slept before mu_ is taken, so a slow flush does not block
// other operations. Example: a max of 100µs gives a pause anywhere from 0 to 100µs.
void FaultInjectionEnv::FlushPause() {
  std::chrono::microseconds d{0};
  {
    std::lock_guard lock(pauseMu_);
    if (pauseMax_.count() > 0) {
      d = std::chrono::microseconds(pauseRng_() % (pauseMax_.count() + 1));
    }
  }
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

// Requires mu_. Every operation is counted, refused ones included. Example: after FreezeAt(5) the
// fifth operation and all later ones fail until Thaw or Crash; after FailOnce(3) only the third
// fails.
errs::Error FaultInjectionEnv::Begin(std::string_view op,
                                     const fs::path& path) {
  ++ops_;
  if (ops_ >= freezeAt_) frozen_ = true;
  if (frozen_ || ops_ == failOnce_) return PowerLoss(op, path);
  return {};
}

// A node's index is its place in nodes_, kept until Snapshot clears them all. The push_back can
// move the vector, so no Node& may be held across this call.
int FaultInjectionEnv::NewNode(bool isDir, unsigned mode) {
  Node n;
  n.isDir = isDir;
  n.mode = mode;
  nodes_.push_back(std::move(n));
  return static_cast<int>(nodes_.size() - 1);
}

// Updates the program's view and queues the same step for a crash to replay. A node of -1 removes
// the entry.
void FaultInjectionEnv::SetEntry(int dir, const std::string& name, int node) {
  if (node < 0) {
    nodes_[dir].entries.erase(name);
  } else {
    nodes_[dir].entries[name] = node;
  }
  nodes_[dir].changes.push_back({name, node, ""});
}

std::pair<std::unique_ptr<platform::StagedFile>, errs::Error>
FaultInjectionEnv::StageFile(const fs::path& path, std::string_view data,
                             std::optional<unsigned> mode) {
  std::lock_guard lock(mu_);
  if (auto err = Begin("stage", path)) return {nullptr, err};
  // The real stage runs first. The model records a file only under root and only in a known
  // directory. A new node is made only if the real file exists, since a failed stage may have left
  // none. A failure is still returned, after it has been recorded.
  auto [real, err] = target()->StageFile(path, data, mode);
  auto comps = Components(path);
  int node = -1;
  if (comps && !comps->empty()) {
    std::string name = comps->back();
    comps->pop_back();
    int dir = Lookup(*comps);
    if (dir >= 0 && nodes_[dir].isDir) {
      auto it = nodes_[dir].entries.find(name);
      if (it != nodes_[dir].entries.end() && !nodes_[it->second].isDir) {
        node = it->second;  // truncated and rewritten in place
      } else if (fs::exists(path)) {
        node = NewNode(false, ModeOf(path));
        SetEntry(dir, name, node);
      }
      if (node >= 0) {
        // A failed write may have left part of the data.
        nodes_[node].content = err ? Slurp(path) : std::string(data);
        nodes_[node].mode = ModeOf(path);
        nodes_[node].dirty = true;
      }
    }
  }
  if (err) return {nullptr, err};
  std::unique_ptr<platform::StagedFile> file =
      std::make_unique<File>(this, std::move(real), generation_, node, path);
  return {std::move(file), errs::Error()};
}

errs::Error FaultInjectionEnv::SyncFile(uint64_t generation, int node,
                                        const fs::path& path) {
  FlushPause();
  std::lock_guard lock(mu_);
  if (auto err = Begin("fsync", path)) return err;
  // A handle opened before a crash carries an older generation and fails as a power loss. A node
  // of -1 (outside root) records nothing.
  if (generation != generation_) return PowerLoss("fsync", path);
  if (node >= 0) {
    nodes_[node].flushedContent = nodes_[node].content;
    nodes_[node].dirty = false;
    nodes_[node].writes.clear();
  }
  return {};
}

errs::Error FaultInjectionEnv::JournalWrite(uint64_t generation, int node,
                                            const fs::path& path,
                                            platform::JournalFile& real,
                                            uint64_t offset,
                                            std::string_view data) {
  std::lock_guard lock(mu_);
  if (auto err = Begin("write", path)) return err;
  if (generation != generation_) return PowerLoss("write", path);
  // The cast holds because only JournalFile::Write calls this, passing itself as real.
  if (auto err = static_cast<JournalFile&>(real).WriteThrough(offset, data)) {
    return err;
  }
  if (node >= 0) {
    Node& n = nodes_[node];
    // The file is written first and the model second, so a failed write leaves the model alone.
    // Example: content of 10 bytes and a 4-byte write at offset 8 grow it to 12, and bytes 8..11
    // are then replaced.
    if (n.content.size() < offset + data.size()) {
      n.content.resize(offset + data.size(), '\0');
    }
    n.content.replace(offset, data.size(), data);
    n.writes.push_back({offset, std::string(data)});
    n.dirty = true;
  }
  return {};
}

// An fsync by path: outside root it goes to the target. Under root, a missing path or a directory
// gives a no-such-file error.
errs::Error FaultInjectionEnv::SyncFile(const fs::path& path) {
  FlushPause();
  std::lock_guard lock(mu_);
  if (auto err = Begin("fsync", path)) return err;
  auto comps = Components(path);
  if (!comps) return target()->SyncFile(path);
  int node = Lookup(*comps);
  if (node < 0 || nodes_[node].isDir) {
    return errs::Error("open " + path.string() + ": No such file or directory");
  }
  nodes_[node].flushedContent = nodes_[node].content;
  nodes_[node].dirty = false;
  nodes_[node].writes.clear();
  return {};
}

errs::Error FaultInjectionEnv::SyncFileSystem(const fs::path& path) {
  FlushPause();
  std::lock_guard lock(mu_);
  if (auto err = Begin("syncfs", path)) return err;
  // Under root a syncfs flushes the whole model: every file's content and every directory's
  // entries.
  if (!Components(path)) return target()->SyncFileSystem(path);
  for (Node& n : nodes_) {
    n.flushedContent = n.content;
    n.dirty = false;
    n.writes.clear();
    n.flushed = n.entries;
    n.changes.clear();
  }
  return {};
}

std::pair<std::unique_ptr<platform::JournalFile>, errs::Error>
FaultInjectionEnv::OpenJournalFile(const fs::path& path, uint64_t size) {
  std::lock_guard lock(mu_);
  if (auto err = Begin("open", path)) return {nullptr, err};
  auto comps = Components(path);
  std::unique_ptr<platform::JournalFile> real;
  if (!comps) {
    auto [r, err] = target()->OpenJournalFile(path, size);
    if (err) return {nullptr, err};
    real = std::move(r);
  } else {
    // Under root the flush of the growth is recorded, not done.
    std::error_code ec;
    // Under root the file is created and grown directly. A failure in these steps leaves ec set
    // and comes back as an allocate error.
    if (!fs::exists(path, ec)) std::ofstream(path, std::ios::binary).flush();
    if (fs::file_size(path, ec) < size) fs::resize_file(path, size, ec);
    if (ec)
      return {nullptr,
              errs::Error("allocate " + path.string() + ": " + ec.message())};
  }
  int node = -1;
  if (comps && !comps->empty()) {
    std::string name = comps->back();
    comps->pop_back();
    int dir = Lookup(*comps);
    if (dir >= 0 && nodes_[dir].isDir) {
      auto it = nodes_[dir].entries.find(name);
      if (it != nodes_[dir].entries.end() && !nodes_[it->second].isDir) {
        node = it->second;
      } else {
        node = NewNode(false, ModeOf(path));
        SetEntry(dir, name, node);
      }
      // The real open flushed the file's growth to size.
      Node& n = nodes_[node];
      n.journal = true;
      if (n.content.size() < size) n.content.resize(size, '\0');
      if (n.flushedContent.size() < size) n.flushedContent.resize(size, '\0');
    }
  }
  std::unique_ptr<platform::JournalFile> file = std::make_unique<JournalFile>(
      this, std::move(real), generation_, node, path);
  return {std::move(file), errs::Error()};
}

errs::Error FaultInjectionEnv::RenameFile(const fs::path& from,
                                          const fs::path& to) {
  return Rename(from, to, false);
}

errs::Error FaultInjectionEnv::RenameFileUnflushed(const fs::path& from,
                                                   const fs::path& to) {
  return Rename(from, to, true);
}

errs::Error FaultInjectionEnv::Rename(const fs::path& from, const fs::path& to,
                                      bool unflushed) {
  // The real rename runs first, and a failure records nothing. Paths outside root, or names the
  // model does not know, leave the model unchanged.
  std::lock_guard lock(mu_);
  if (auto err = Begin("rename", from)) return err;
  if (auto err = unflushed ? target()->RenameFileUnflushed(from, to)
                           : target()->RenameFile(from, to)) {
    return err;
  }
  auto f = Components(from), t = Components(to);
  if (!f || !t || f->empty() || t->empty()) return {};
  std::string fromName = f->back(), toName = t->back();
  f->pop_back();
  t->pop_back();
  int fromDir = Lookup(*f), toDir = Lookup(*t);
  if (fromDir < 0 || toDir < 0) return {};
  auto it = nodes_[fromDir].entries.find(fromName);
  if (it == nodes_[fromDir].entries.end()) return {};
  int node = it->second;
  // One change carries both names, so a crash keeps either the old name or the new one, never both
  // or neither. An existing entry at toName is replaced.
  if (fromDir == toDir) {
    nodes_[fromDir].entries.erase(it);
    nodes_[toDir].entries[toName] = node;
    nodes_[toDir].changes.push_back({toName, node, fromName});
  } else {
    // Two directories flush apart: the file may end up in both or neither.
    SetEntry(fromDir, fromName, -1);
    SetEntry(toDir, toName, node);
  }
  return {};
}

errs::Error FaultInjectionEnv::SyncDir(const fs::path& dir) {
  FlushPause();
  std::lock_guard lock(mu_);
  if (auto err = Begin("fsync", dir)) return err;
  auto comps = Components(dir);
  if (!comps) return target()->SyncDir(dir);
  int node = Lookup(*comps);
  if (node < 0 || !nodes_[node].isDir) {
    return errs::Error("open " + dir.string() + ": No such file or directory");
  }
  // Makes this directory's entries durable; the contents of the files in it are not flushed.
  nodes_[node].flushed = nodes_[node].entries;
  nodes_[node].changes.clear();
  return {};
}

errs::Error FaultInjectionEnv::AppendFile(const fs::path& path,
                                          std::string_view data,
                                          unsigned mode) {
  std::lock_guard lock(mu_);
  if (auto err = Begin("append", path)) return err;
  errs::Error err = target()->AppendFile(path, data, mode);
  auto comps = Components(path);
  if (!comps || comps->empty()) return err;
  std::string name = comps->back();
  comps->pop_back();
  int dir = Lookup(*comps);
  if (dir < 0 || !fs::exists(path)) return err;
  auto it = nodes_[dir].entries.find(name);
  int node;
  if (it != nodes_[dir].entries.end()) {
    node = it->second;
  } else {
    node = NewNode(false, ModeOf(path));
    SetEntry(dir, name, node);
  }
  // The whole file is read back after the real append, so the model matches the disk even after a
  // partial append. The real error is still returned.
  nodes_[node].content = Slurp(path);
  nodes_[node].dirty = true;
  return err;
}

errs::Error FaultInjectionEnv::Remove(const fs::path& path) {
  std::lock_guard lock(mu_);
  if (auto err = Begin("remove", path)) return err;
  if (auto err = target()->Remove(path)) return err;
  auto comps = Components(path);
  if (!comps || comps->empty()) return {};
  std::string name = comps->back();
  comps->pop_back();
  int dir = Lookup(*comps);
  // The real remove runs first; the model records the removal only for an entry it knows.
  if (dir >= 0 && nodes_[dir].entries.contains(name)) SetEntry(dir, name, -1);
  return {};
}

errs::Error FaultInjectionEnv::CreateDirs(const fs::path& dir) {
  std::lock_guard lock(mu_);
  if (auto err = Begin("mkdir", dir)) return err;
  errs::Error err = target()->CreateDirs(dir);
  auto comps = Components(dir);
  if (!comps) return err;
  // Records every directory that now exists and was not known.
  int at = 0;
  fs::path p = root_;
  // Known entries are reused. The walk stops at a known file, or at a component the disk does not
  // hold as a directory. Example: for mkdir root/a/b with a known, only b gets a new node and a
  // change queued in a.
  for (const auto& c : *comps) {
    p /= c;
    auto it = nodes_[at].entries.find(c);
    if (it != nodes_[at].entries.end()) {
      at = it->second;
      if (!nodes_[at].isDir) break;
      continue;
    }
    if (!fs::is_directory(p)) break;
    int node = NewNode(true, ModeOf(p));
    SetEntry(at, c, node);
    at = node;
  }
  return err;
}

// Operation number n and every later one fail. When n has already been passed, the freeze starts
// at once.
void FaultInjectionEnv::FreezeAt(int64_t n) {
  std::lock_guard lock(mu_);
  freezeAt_ = n;
  if (ops_ >= n) frozen_ = true;
}

void FaultInjectionEnv::Freeze() {
  std::lock_guard lock(mu_);
  frozen_ = true;
}

bool FaultInjectionEnv::Frozen() {
  std::lock_guard lock(mu_);
  return frozen_;
}

void FaultInjectionEnv::FailOnce(int64_t n) {
  std::lock_guard lock(mu_);
  failOnce_ = n;
}

// Lifts freezes and the one-off failure but keeps the operation count; Crash resets it.
void FaultInjectionEnv::Thaw() {
  std::lock_guard lock(mu_);
  frozen_ = false;
  freezeAt_ = INT64_MAX;
  failOnce_ = 0;
}

int64_t FaultInjectionEnv::Operations() {
  std::lock_guard lock(mu_);
  return ops_;
}

// Requires mu_. Rebuilds the model from disk with everything flushed: node 0 is root, entries
// equals flushed, content equals flushedContent, and no changes are queued.
void FaultInjectionEnv::Snapshot() {
  nodes_.clear();
  NewNode(true, ModeOf(root_));
  // Breadth-first, so that nodes_ may grow while a directory is read.
  std::vector<std::pair<int, fs::path>> dirs = {{0, root_}};
  for (size_t i = 0; i < dirs.size(); ++i) {
    // Copied, not referenced, because the push_back below may move dirs.
    auto [dir, path] = dirs[i];
    for (const auto& e : fs::directory_iterator(path)) {
      bool isDir = e.is_directory();
      int node = NewNode(isDir, ModeOf(e.path()));
      if (isDir) {
        dirs.push_back({node, e.path()});
      } else {
        nodes_[node].content = nodes_[node].flushedContent = Slurp(e.path());
      }
      nodes_[dir].entries[e.path().filename().string()] = node;
    }
    nodes_[dir].flushed = nodes_[dir].entries;
  }
}

// Compares the disk with the program's view, by entry name, type and file content. Modes are not
// compared.
void FaultInjectionEnv::Differences(int node, const fs::path& path,
                                    std::vector<std::string>& out) {
  const Node& n = nodes_[node];
  std::map<std::string, bool> real;  // name -> is a directory
  for (const auto& e : fs::directory_iterator(path)) {
    real[e.path().filename().string()] = e.is_directory();
  }
  for (const auto& [name, isDir] : real) {
    auto it = n.entries.find(name);
    if (it == n.entries.end()) {
      out.push_back("made without the Env: " + (path / name).string());
    } else if (nodes_[it->second].isDir != isDir) {
      out.push_back("type changed without the Env: " + (path / name).string());
    } else if (isDir) {
      Differences(it->second, path / name, out);
    } else if (Slurp(path / name) != nodes_[it->second].content) {
      out.push_back("written without the Env: " + (path / name).string());
    }
  }
  for (const auto& [name, child] : n.entries) {
    if (!real.contains(name)) {
      out.push_back("removed without the Env: " + (path / name).string());
    }
  }
}

void FaultInjectionEnv::Kept(int node, Keep keep, std::mt19937_64& rng,
                             Tree& out) {
  // Files start from flushedContent and directories from their flushed entries. Only Keep::kSome
  // adds anything beyond that.
  const Node& n = nodes_[node];
  out.isDir = n.isDir;
  out.mode = n.mode;
  if (!n.isDir) {
    out.content = n.flushedContent;
    if (keep == Keep::kSome && n.journal && !n.writes.empty()) {
      // The writes since the flush reach the disk in order up to some
      // point; the last of them may be torn.
      size_t k = rng() % (n.writes.size() + 1);
      for (size_t i = 0; i < k && i < n.writes.size(); ++i) {
        const auto& [offset, data] = n.writes[i];
        std::string_view part = data;
        if (i + 1 == k && rng() % 2) part = part.substr(0, rng() % data.size());
        if (out.content.size() < offset + part.size()) {
          out.content.resize(offset + part.size(), '\0');
        }
        out.content.replace(offset, part.size(), part);
      }
      return;
    }
    if (keep == Keep::kSome && n.dirty && !n.journal) {
      // Any prefix of the newest content; when it does not continue the
      // flushed one, the flushed content itself is possible too.
      bool continues = n.content.starts_with(n.flushedContent);
      size_t from = continues ? n.flushedContent.size() : 0;
      if (continues || rng() % 2 == 0) {
        size_t len = from + rng() % (n.content.size() - from + 1);
        out.content = n.content.substr(0, len);
      }
    }
    return;
  }
  std::map<std::string, int> entries = n.flushed;
  size_t kept = 0;
  // A random prefix of the changes is replayed in order. A same-directory rename drops the old
  // name in the same step. Only names that survive are visited below.
  if (keep == Keep::kSome) kept = rng() % (n.changes.size() + 1);
  for (size_t i = 0; i < kept; ++i) {
    const Change& c = n.changes[i];
    if (!c.from.empty()) entries.erase(c.from);
    if (c.node < 0) {
      entries.erase(c.name);
    } else {
      entries[c.name] = c.node;
    }
  }
  for (const auto& [name, child] : entries) {
    Kept(child, keep, rng, out.children[name]);
  }
}

std::vector<std::string> FaultInjectionEnv::Crash(Keep keep,
                                                  std::mt19937_64& rng) {
  std::lock_guard lock(mu_);
  // Differences are taken against the program's view before the disk is rebuilt. The new Snapshot
  // and generation then make every handle opened earlier fail, and the counters start afresh.
  frozen_ = true;
  std::vector<std::string> differences;
  Differences(0, root_, differences);
  Tree kept;
  Kept(0, keep, rng, kept);

  // Only what is under root is removed; root itself stays, and the kept tree's mode for root is
  // not applied.
  for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
  std::vector<std::pair<const Tree*, fs::path>> todo = {{&kept, root_}};
  while (!todo.empty()) {
    // Each directory is created before its children are pushed, so every parent exists by the time
    // its entries are written.
    auto [tree, path] = todo.back();
    todo.pop_back();
    for (const auto& [name, child] : tree->children) {
      fs::path p = path / name;
      if (child.isDir) {
        fs::create_directory(p);
        fs::permissions(p, static_cast<fs::perms>(child.mode));
        todo.push_back({&child, p});
      } else {
        Write(p, child.content, child.mode);
      }
    }
  }

  Snapshot();
  ++generation_;
  ops_ = 0;
  freezeAt_ = INT64_MAX;
  failOnce_ = 0;
  frozen_ = false;
  return differences;
}

}  // namespace test_util
