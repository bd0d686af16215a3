#pragma once
// A throwaway certificate authority and a server certificate made at test
// time, for real TLS over loopback.
#include <string>
#include <vector>

namespace morvane::test {

struct TestPki {
  std::string ca_cert_pem;      // self-signed CA
  std::string server_cert_pem;  // signed by the CA
  std::string server_key_pem;   // the server certificate's private key
};

// A CA named `ca_name` and a server certificate for `host_names` (DNS names,
// plus 127.0.0.1 as an address), valid from an hour ago for a day.
TestPki make_test_pki(const std::vector<std::string>& host_names = {"localhost"},
                      const std::string& ca_name = "Morvane Test CA");

}  // namespace morvane::test
