// The acknowledgement builder on arbitrary first lines of stored messages.
// Whatever the line holds, the reply is the empty text or exactly two
// segments, MSH then MSA, each ended by one carriage return, with no line
// feed and no other carriage return: no field can split the reply. For the
// lines the reader passes on (beginning with "MSH" and a field separator)
// the reply is never empty, and read with the inbound separators its
// fields stand where a sender looks for them.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "intake/ack.h"

namespace {

using fuzz::Check;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view Field(const std::vector<std::string_view>& items, size_t i) {
  return i < items.size() ? items[i] : std::string_view();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string reply =
      intake::BuildAck(line, "202001020304", "k0abcdef").text;
  const std::string_view header = line.substr(0, line.find_first_of("\r\n"));

  // The control ID is the tenth field of the header, cut the same way.
  const std::string_view id = intake::controlId(line);
  Check(id.find_first_of("\r\n") == std::string_view::npos,
        "control ID holds a segment separator");

  if (header.size() < 4) {
    Check(reply.empty(), "a header without a field separator got a reply");
    return 0;
  }
  Check(!reply.empty(), "a header with a field separator got no reply");
  Check(reply.find('\n') == std::string::npos, "line feed in the reply");
  Check(reply.back() == '\r', "the reply does not end with a carriage return");
  const size_t cr = reply.find('\r');
  Check(cr + 1 < reply.size() && reply.find('\r', cr + 1) == reply.size() - 1,
        "the reply is not exactly two segments");
  const std::string_view msh(reply.data(), cr);
  const std::string_view msa(reply.data() + cr + 1, reply.size() - cr - 2);

  const char s = header[3];
  Check(msh.starts_with("MSH") && msh.size() > 3 && msh[3] == s,
        "the reply does not begin with MSH and the field separator");
  const std::string msaHead = std::string("MSA") + s + "AA" + s;
  Check(msa.starts_with(msaHead), "the second segment is not MSA|AA|");
  Check(msa.substr(msaHead.size()) == Field(Split(header, s), 9),
        "MSA-2 is not the inbound control ID");
  Check(msa.substr(msaHead.size()) == id, "controlId disagrees with MSA-2");

  // Field positions, for a header the reader passes on whose separators
  // cannot appear in the timestamp, the generated ID or "ACK" and its
  // component separator ("^" when MSH-2 is empty).
  const auto in = Split(header, s);
  const char c = Field(in, 1).empty() ? '^' : in[1][0];
  if (!header.starts_with("MSH") ||
      std::isalnum(static_cast<unsigned char>(s)) || c == s) {
    return 0;
  }
  const auto out = Split(msh, s);
  Check(out.size() == 12, "the reply's MSH does not have 12 fields");
  Check(out[1] == Field(in, 1), "MSH-2 (encoding characters) not copied");
  Check(out[2] == Field(in, 4) && out[3] == Field(in, 3) &&
            out[4] == Field(in, 2) && out[5] == Field(in, 5),
        "MSH-3 to MSH-6 not taken from the inbound header");
  Check(out[6].size() == 12 && out[7].empty(), "MSH-7 or MSH-8 malformed");
  Check(out[8].starts_with("ACK"), "MSH-9 is not ACK");
  Check(out[9].size() == 8, "MSH-10 is not an 8-character ID");
  Check(out[10] == Field(in, 10) && out[11] == Field(in, 11),
        "MSH-11 or MSH-12 not copied");
  return 0;
}
