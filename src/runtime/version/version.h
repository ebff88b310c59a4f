// Which build runs: the project's version and, in a git checkout, the
// commit it was built from ("0.1.0+git123.gabcdef0"), the same form the
// Debian package's version takes.
#pragma once

namespace runtime {

const char* Version();

}  // namespace runtime
