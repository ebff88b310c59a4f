// Throw-away certificates for HTTPS tests, made at run time: a test
// authority and a server certificate it signed. Nothing here is secret; the
// keys live only in the directory given and are never reused.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/errs/errs.h"

namespace refserver {

struct TestPki {
  std::string caFile;    // the authority's certificate (PEM)
  std::string certFile;  // the server's certificate (PEM)
  std::string keyFile;   // the server's private key (PEM)
};

// Writes ca.pem, server.pem and server.key into dir. altNames are
// subjectAltName entries such as "IP:127.0.0.1" or "DNS:localhost".
std::pair<TestPki, errs::Error> MakeTestPki(
    const std::string& dir, const std::vector<std::string>& altNames = {
                                "IP:127.0.0.1", "DNS:localhost"});

}  // namespace refserver
