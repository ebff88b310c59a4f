// The parts of the WinHTTP client that are decisions rather than calls,
// kept apart so the tests can drive them without a TLS server (which the
// test hosts cannot offer WinHTTP): what a failed certificate check is
// called, and the answer to a server that asks for a client certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kv6api {

// What the flags of a failed certificate check say (the flags WinHTTP's
// status callback reports with a secure failure), e.g. "it has been
// revoked, it does not name this host"; "" for no flags.
std::string CertificateFailureText(uint32_t flags);

// Sends the request with send (0: the reply's headers arrived, else the
// error code). When the server asked for a client certificate, answers it
// with none through answerWithNone and sends once more: the gateway has no
// certificate, and a server that only asks for one accepts that. Returns
// the last send's code.
uint32_t SendAnsweringCertificateRequests(
    const std::function<uint32_t()>& send,
    const std::function<bool()>& answerWithNone);

}  // namespace kv6api
