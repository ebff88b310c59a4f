// Journal records: a table-driven CRC-32C (the Windows cross-build has no
// checksum library at hand, and 30 lines do) and the fixed header.
#include "spool/journal_record.h"

#include <array>

namespace spool {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t Get(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  }
  return v;
}

}  // namespace

uint32_t Crc32c(std::string_view data, uint32_t crc) {
  crc = ~crc;
  for (unsigned char b : data) crc = kTable[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void EncodeJournalRecord(const JournalRecord& r, std::string& out) {
  const size_t start = out.size();
  Put(out, 0, 4);  // the checksum, filled in below
  Put(out, r.body.size(), 4);
  Put(out, r.epoch, 4);
  Put(out, r.port, 2);
  Put(out, r.flags, 2);
  Put(out, r.sequence, 8);
  Put(out, static_cast<uint64_t>(r.batch), 8);
  Put(out, static_cast<uint64_t>(r.msg), 8);
  out.append(r.body);
  uint32_t crc = Crc32c(std::string_view(out).substr(start + 4));
  for (int i = 0; i < 4; ++i)
    out[start + i] = static_cast<char>(crc >> (8 * i));
}

std::optional<JournalRecord> DecodeJournalRecord(std::string_view bytes) {
  if (bytes.size() < kJournalHeaderBytes) return std::nullopt;
  const uint64_t len = Get(bytes, 4, 4);
  if (len > bytes.size() - kJournalHeaderBytes) return std::nullopt;
  const std::string_view whole = bytes.substr(0, kJournalHeaderBytes + len);
  if (Crc32c(whole.substr(4)) != Get(bytes, 0, 4)) return std::nullopt;
  JournalRecord r;
  r.epoch = static_cast<uint32_t>(Get(bytes, 8, 4));
  r.port = static_cast<uint16_t>(Get(bytes, 12, 2));
  r.flags = static_cast<uint16_t>(Get(bytes, 14, 2));
  r.sequence = Get(bytes, 16, 8);
  r.batch = static_cast<int64_t>(Get(bytes, 24, 8));
  r.msg = static_cast<int64_t>(Get(bytes, 32, 8));
  r.body = whole.substr(kJournalHeaderBytes);
  return r;
}

}  // namespace spool
