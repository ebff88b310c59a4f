// The lines that name an uploaded message: the delivery line once the
// server saved it, and the control ID that rejection and resend lines
// carry. Only the message's first line is read, for the header fields
// (spool/msg_header.h); nothing else of its content reaches the log.
//
//   <kMsgDelivered> Delivered port2575/batch000000001/msg000000001 control ID
//     LAB778201: the server saved it as msg000000001, 2 s after receipt
#pragma once

#include <filesystem>
#include <string>

#include "platform/env.h"

namespace upload {

// The log-safe control ID of the message in file, read through env; "-"
// when it cannot be read. For a file not uploaded just now: the upload
// hands its first bytes back (kv6api::SubmitDocument), and
// spool::ParseMsgHeader reads them.
std::string ControlIdOf(platform::Env* env, const std::filesystem::path& file);

// Logs the delivery line of file, saved on the server just now, whose
// message has controlId. Call it before the file is removed: its time of
// receipt is its time of writing.
void LogDelivered(platform::Env* env, const std::filesystem::path& file,
                  const std::string& controlId);

}  // namespace upload
