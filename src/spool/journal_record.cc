// Journal records: a table-driven CRC-32C (the Windows cross-build has no
// checksum library at hand, and 40 lines do) and the fixed header.
#include "spool/journal_record.h"

#include <array>

namespace spool {
namespace {

// Eight tables, so that eight bytes are taken per step ("slicing by 8"):
// the checksum is computed under the port's lock as records are appended,
// and a byte at a time made a large message hold every other connection
// up. kTables[0] is the classic byte-wise table; kTables[k][i] is the CRC
// of byte i followed by k zero bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    }
  }
  return t;
}
constexpr Tables kTables = MakeTables();

// The eight bytes at p as a little-endian number, whatever the machine.
uint64_t Load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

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
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    const uint64_t v = Load64(p) ^ crc;
    crc = kTables[7][v & 0xff] ^ kTables[6][(v >> 8) & 0xff] ^
          kTables[5][(v >> 16) & 0xff] ^ kTables[4][(v >> 24) & 0xff] ^
          kTables[3][(v >> 32) & 0xff] ^ kTables[2][(v >> 40) & 0xff] ^
          kTables[1][(v >> 48) & 0xff] ^ kTables[0][v >> 56];
  }
  for (; n > 0; --n, ++p) crc = kTables[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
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
