// The check of a TLS peer's certificate against the authorities of a file
// (clientCaFile on a port, the authority a client side trusts): trust comes
// from that file alone, and nothing is fetched from the network, so a
// client can neither widen who may send nor make the gateway call hosts of
// its choosing (a certificate's authority-information addresses).
#pragma once

#include <windows.h>
// windows.h first.
#include <wincrypt.h>

#include "support/errs/errs.h"

namespace platform::win32 {

// No error when cert, valid now, chains to a certificate of authorities
// (which may also hold the intermediates) and may be used for usage (an
// extended key usage OID such as szOID_PKIX_KP_CLIENT_AUTH; a certificate
// that names no usage may be used for any, as OpenSSL has it); otherwise
// why not.
errs::Error CheckChain(PCCERT_CONTEXT cert, HCERTSTORE authorities,
                       const char* usage);

}  // namespace platform::win32
