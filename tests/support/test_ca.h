#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace korvel::testing {

// A certificate authority and one server certificate signed by it, made at
// test time (EC P-256, valid from yesterday for 30 days) and written as PEM.
struct TestCA {
  std::string ca_file;    // the CA certificate: trust this
  std::string cert_file;  // the server certificate
  std::string key_file;   // the server's private key
};

// Writes ca.pem, server.pem and server.key into `dir` (which must exist).
// The server certificate names every host in `hosts` plus "localhost" and
// 127.0.0.1 as subject alternative names.
Result<TestCA> MakeTestCA(const std::string& dir, const std::vector<std::string>& hosts);

}  // namespace korvel::testing
