// A certificate authority made for one test run, and server certificates it
// signed, so that the simulators can serve https to a client that trusts
// only that authority. Everything is made at run time with the openssl
// program into a directory the caller owns; no key or certificate is kept
// in the repository.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/src/result.hpp"

namespace kelvro_testing {

struct TlsFiles {
  std::filesystem::path ca_cert;      // the authority's certificate (PEM)
  std::filesystem::path server_cert;  // the server's certificate (PEM), signed by it
  std::filesystem::path server_key;   // the server's private key (PEM)
  std::string ca_pem;                 // ca_cert's text
};

struct TlsNames {
  std::vector<std::string> dns = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1"};
};

// Whether the openssl program is there to make them.
bool test_tls_available();

// A new authority and a server certificate for `names` (RSA 2048, valid for
// two days), in `dir`. Fails with the program's complaint.
kelvro_base::Result<TlsFiles, std::string> make_test_tls(const std::filesystem::path& dir,
                                                          const TlsNames& names = {});

// Another server certificate and key from the authority in `ca` (files
// `<stem>.pem` and `<stem>.key` in the same directory).
kelvro_base::Result<TlsFiles, std::string> issue_server_cert(const TlsFiles& ca,
                                                              const std::string& stem,
                                                              const TlsNames& names);

}  // namespace kelvro_testing
