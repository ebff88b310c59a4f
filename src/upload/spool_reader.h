// The submission of one port's messages, one server document per file,
// deleting each file once its document is saved, oldest batch and message
// first (the listings are spool/spool_scan.h's). Every file operation goes
// through env.
#pragma once

#include <atomic>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "kv6api/session.h"
#include "platform/env.h"
#include "spool/spool_scan.h"
#include "support/errs/errs.h"

namespace upload {

class Rejects;

using Paths = spool::Paths;

// Message files whose documents the server has saved but which could not be
// deleted. The reader treats them as gone so that they are not submitted
// again; retryDeletes removes them later.
using SavedFiles = spool::PathSet;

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
// rejects (when given); once rejects sets it aside the port goes on. A file
// that cannot be read for now (heldForNow) is logged and left for the next
// pass; the port goes on, unless kHeldInARow files were so in a row (a
// backup agent holding the whole spool): the rest waits for the next pass
// then, without an error.
std::pair<int, errs::Error> uploadPort(platform::Env* env,
                                       kv6api::Session& sess,
                                       const std::filesystem::path& path,
                                       SavedFiles& saved,
                                       const std::atomic<bool>* stop = nullptr,
                                       Rejects* rejects = nullptr);

// Whether err, the failure to submit file, comes from the file alone being
// out of reach for the moment: another program holds it (a scanner, a
// removal pending), or it is gone since it was listed. The next pass tries
// such a file again; the pass goes on with the next.
bool heldForNow(platform::Env* env, const std::filesystem::path& file,
                const errs::Error& err);
inline constexpr int kHeldInARow = 3;

// Deletes the files of saved again; forgets those that are gone.
void retryDeletes(platform::Env* env, SavedFiles& saved);

}  // namespace upload
