// Short random identifiers: a lower-case letter, then letters or digits.
// They name sockets, acknowledgements and the random part of rotated
// passwords, so they come from the operating system's secure generator.
#pragma once

#include <string>

namespace key {

// A key of exactly size characters from a-z0-9, the first a letter. Safe to
// call from any thread. size < 1 is a caller error: throws std::logic_error.
std::string New(int size);

}  // namespace key
