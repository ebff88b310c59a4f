// The records of the intake journal, as bytes. Pure functions of bytes: no
// file, no clock. Each record is
//   crc32c    4  over every byte after it (header and message)
//   length    4  bytes of the message
//   epoch     4  the boot of the writer that wrote it
//   port      2  the TCP port of the spool
//   flags     2  kJournalOwnFlush: the record stands for a message whose
//                file is flushed on its own (too large for a segment); it
//                carries no message. kJournalStart: a mark, no message: a
//                boot's records begin here, every message file numbered
//                below batch/message is durable; with kJournalClean the
//                journal was closed with every record settled (none follow)
//   sequence  8  numbers the records of the journal, from 1, one by one
//   batch     8  the message's batch number
//   message   8  the message's number in its batch
//   the message, exactly as its spool file holds it
// all little-endian. A reader takes a record only when its checksum holds
// and its epoch and sequence are the ones it waits for: bytes a crash tore,
// zeros of a fresh segment and records of an earlier round through a reused
// segment all end the read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace spool {

inline constexpr size_t kJournalHeaderBytes = 40;

// CRC-32C (Castagnoli) of data, continuing from crc (0 to start).
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

inline constexpr uint16_t kJournalOwnFlush = 1;
inline constexpr uint16_t kJournalStart = 2;
inline constexpr uint16_t kJournalClean = 4;

struct JournalRecord {
  uint32_t epoch = 0;
  uint16_t port = 0;
  uint16_t flags = 0;
  uint64_t sequence = 0;
  int64_t batch = 0;
  int64_t msg = 0;
  std::string_view body;  // points into the bytes decoded (or encoded)
};

// Appends the encoding of r to out.
void EncodeJournalRecord(const JournalRecord& r, std::string& out);
// The record at the start of bytes: none when bytes begin with no whole
// record whose checksum holds (torn, zeros, cut short). body points into
// bytes.
std::optional<JournalRecord> DecodeJournalRecord(std::string_view bytes);
// The bytes the record with a body of n bytes takes.
inline uint64_t JournalRecordBytes(size_t n) { return kJournalHeaderBytes + n; }

}  // namespace spool
