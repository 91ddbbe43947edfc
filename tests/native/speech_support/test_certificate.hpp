#pragma once
// A certificate authority made on the spot and a server certificate it signed, for TLS runs
// against the loopback servers. Nothing here is ever trusted outside the test that made it.
#include <string>
#include <vector>

namespace kelvo::testing {

struct TestCertificate {
  std::string ca_pem;    // the authority's certificate: what a client is told to trust
  std::string cert_pem;  // the server's certificate, valid for the names and addresses given
  std::string key_pem;   // the server's private key

  // A fresh authority and a leaf for "localhost" and 127.0.0.1 (or the names given).
  static TestCertificate make(std::vector<std::string> dns_names = {"localhost"},
                              std::vector<std::string> ip_addresses = {"127.0.0.1"});
};

}  // namespace kelvo::testing
