// Standard Base64 (the RFC 4648 alphabet with "=" padding), as the document
// server expects binary data in JSON.
#pragma once

#include <string>
#include <string_view>

namespace base64 {

// The Base64 text of bytes: 4 characters for every 3 bytes begun.
std::string Encode(std::string_view bytes);

}  // namespace base64
