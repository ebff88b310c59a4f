#include "runtime/version/version.h"

#include "runtime/version/version_text.h"  // generated at every build

namespace runtime {

const char* Version() { return KV_VERSION_TEXT; }

}  // namespace runtime
