// Every listing of the spool tree, in one place, shared by the spool writers,
// the uploader and the service:
//   <data dir>/portNNNN/{files,resend}/batchNNNNNNNNN/msgNNNNNNNNN
// Names are read with spool_layout.h, so all of them agree on which
// directory is a port, which a batch and which file a message; any other
// entry is reported once (ReportStray) and skipped. Lists come in number
// order (port directories in byte order of their names), oldest first.
// Functions that remove or make anything say so in their names and
// comments; the others only read. Every file operation goes through env.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "support/errs/errs.h"

namespace spool {

using Paths = std::vector<std::filesystem::path>;
using PathSet = std::set<std::filesystem::path>;

// --- port directories

// A directory of the data directory whose name begins with "port"
// (LooksLikePortDir); port is none when the name gives no port.
struct PortDirEntry {
  std::string name;
  std::optional<int> port;
};
// Those directories of dataDir, in byte order of their names.
std::pair<std::vector<PortDirEntry>, errs::Error> ListPortDirs(
    platform::Env* env, const std::filesystem::path& dataDir);
// The port directories of dataDir whose names give a port
// (PortOfDirName): every directory the gateway listens for. The error is
// the listing's, untagged.
std::pair<Paths, errs::Error> PortDirs(platform::Env* env,
                                       const std::filesystem::path& dataDir);

// --- what the spool writer of a port reads at its first message

// The highest batch number below portDir/files, at least 1. Makes
// portDir/files when it is missing.
std::pair<int64_t, errs::Error> LastBatchNumber(
    platform::Env* env, const std::filesystem::path& portDir);
// The highest message number in batch directory batchDir, at least 0.
std::pair<int64_t, errs::Error> LastMsgNumber(
    platform::Env* env, const std::filesystem::path& batchDir);
// Removes the temporary files of batchDir: a crash left them between write
// and rename, and their messages were never acknowledged.
void RemoveTmpFiles(platform::Env* env, const std::filesystem::path& batchDir);
// Moves the temporary files of batchDir to portDir/leftover/<batch name>/
// (a name taken gets ".N" appended) and logs each (tags::kLeftoverKept); a file
// that cannot be moved stays where it is, and is logged too.
void KeepTmpFiles(platform::Env* env, const std::filesystem::path& portDir,
                  const std::filesystem::path& batchDir);

// --- what the uploader reads

// A directory that vanishes before it is listed (the uploader removed an
// emptied batch) holds nothing: it is listed as empty, without an error.

// The batch directories of portDir/files; none when the port has no
// "files" yet. Errors are tagged tags::kBatchesNotListed.
std::pair<Paths, errs::Error> BatchDirs(platform::Env* env,
                                        const std::filesystem::path& portDir);
// The batch directories of queueDir, a port's files/, resend/ or rejected/;
// none when it is missing. Errors are tagged tags::kBatchesNotListed.
std::pair<Paths, errs::Error> BatchDirsIn(
    platform::Env* env, const std::filesystem::path& queueDir);
// The message files of batchDir but those in skip. The writer writes each
// message under a temporary name and renames it when complete, so a listed
// file is always whole. Errors are tagged tags::kMsgFilesNotListed.
std::pair<Paths, errs::Error> MsgFiles(platform::Env* env,
                                       const std::filesystem::path& batchDir,
                                       const PathSet& skip = {});
// The message files (but those in skip and later) of the oldest batch that
// has any: first in portDir/resend, then in portDir/files. Removes the
// empty batches it passes on the way, except the newest of files/, which
// its writer fills; only an empty directory is removed, so a batch holding
// anything else (a stray file, a message moved in since the listing) stays.
// Files in later are left for a later pass: a batch that holds any of them is
// not empty. Messages of files/ that the port's intake journal checkpoint does
// not cover yet (FirstUncovered) are not listed, nor any after them.
std::pair<Paths, errs::Error> FirstNonEmptyBatchRemovingEmpty(
    platform::Env* env, const std::filesystem::path& portDir,
    const PathSet& skip = {}, const PathSet& later = {});

}  // namespace spool
