// The uploader's view of the spool: port directories under the data
// directory, numbered batch directories under each port's "files", and
// message files in each batch; plus the submission of one port's messages,
// one server document per file, deleting each file once its document is
// saved. Lists come in number order, so the oldest batch and message first.
// Names are read as spool/spool_layout.h says, the same way the batch writer
// reads them; every file operation goes through env.
#pragma once

#include <atomic>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "kv6api/session.h"
#include "platform/env.h"
#include "support/errs/errs.h"

namespace mllp {

class Rejects;

using Paths = std::vector<std::filesystem::path>;

// Message files whose documents the server has saved but which could not be
// deleted. The reader treats them as gone so that they are not submitted
// again; retryDeletes removes them later.
using SavedFiles = std::set<std::filesystem::path>;

// The port directories of dataDir: the directories whose names give a port
// (spool::PortOfDirName), so every directory the gateway listens for.
std::pair<Paths, errs::Error> getPortDirs(platform::Env* env,
                                          const std::filesystem::path& dataDir);
// The batch directories of batchsPath/files (spool::BatchNumber); none
// when the port has no "files" yet.
std::pair<Paths, errs::Error> getBatchPaths(
    platform::Env* env, const std::filesystem::path& batchsPath);
// The message files of batchPath (spool::MsgNumber). The batch writer
// writes each message under a temporary name and renames it when complete,
// so a listed file is always whole.
std::pair<Paths, errs::Error> getMsgFiles(
    platform::Env* env, const std::filesystem::path& batchPath,
    const SavedFiles& skip = {});
// The message files of the oldest batch that has any: first in the port's
// resend/ (rejects.h), then in its files/. Empty batches other than the
// newest of files/ are removed on the way.
std::pair<Paths, errs::Error> getFirstNonEmptyMsgBatch(
    platform::Env* env, const std::filesystem::path& batchsPath,
    const SavedFiles& skip = {});
// True when any port directory holds a message file.
std::pair<bool, errs::Error> hasFiles(platform::Env* env,
                                      const std::filesystem::path& dataDir,
                                      const SavedFiles& skip = {});

// Submits one message file as its own document: empty document, chunks,
// save; the file is read through env. No error means the server saved it; the
// file is left in place. *refused (when given) tells whether the server
// answered the save with a refusal of this document, rather than failing in
// transport or before.
errs::Error submitFile(platform::Env* env, kv6api::Session& sess,
                       const std::filesystem::path& file,
                       bool* refused = nullptr);

// Submits every message of the port directory path through a signed-in
// session. Returns how many were saved on the server, also on failure. Files
// saved but not deletable are added to saved and logged. Once *stop is set
// no further file is begun. A file the server refused is counted in
// rejects (when given); once rejects sets it aside the port goes on.
std::pair<int, errs::Error> uploadPort(platform::Env* env,
                                       kv6api::Session& sess,
                                       const std::filesystem::path& path,
                                       SavedFiles& saved,
                                       const std::atomic<bool>* stop = nullptr,
                                       Rejects* rejects = nullptr);

// Deletes the files of saved again; forgets those that are gone.
void retryDeletes(platform::Env* env, SavedFiles& saved);

}  // namespace mllp
