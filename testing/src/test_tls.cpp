/*
 * Drives the openssl program to build a short certificate chain in one directory. make_test_tls
 * creates a self-signed authority and passes it to issue_server_cert, which makes a key and a
 * signing request and has the authority sign it. The authority's key is found by its place, not
 * passed along: ca.key must lie beside the authority's certificate. A failed openssl run ends the
 * work early and leaves the files written so far.
 */
#include "testing/src/test_tls.hpp"

#include "testing/src/environment.hpp"
#include "testing/src/files.hpp"
#include "testing/src/process.hpp"

namespace kelvro_testing {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::Status;

// The first argument is the subcommand and is quoted in the failure text, so args must not be
// empty.
Status<std::string> openssl(std::vector<std::string> args) {
  const std::string program = find_program("openssl");
  if (program.empty()) return fail(std::string("openssl not found on PATH"));
  ProcessSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto child = Process::start(spec);
  if (!child) return fail(child.error());
  ProcessResult r = child->wait();
  if (r.exit_code != 0) return fail("openssl " + args.front() + ": " + r.err);
  return {};
}

}  // namespace

bool test_tls_available() { return !find_program("openssl").empty(); }

Result<TlsFiles, std::string> issue_server_cert(const TlsFiles& ca, const std::string& stem,
                                                const TlsNames& names) {
  const std::filesystem::path dir = ca.ca_cert.parent_path();
  const std::filesystem::path ca_key = dir / "ca.key";
  // Starting from a copy keeps the authority's fields, so the result can itself be passed as `ca`
  // for a further certificate.
  TlsFiles out = ca;
  out.server_cert = dir / (stem + ".pem");
  out.server_key = dir / (stem + ".key");
  const std::filesystem::path csr = dir / (stem + ".csr");
  const std::filesystem::path ext = dir / (stem + ".ext");
  std::string alt;
  for (const auto& d : names.dns) alt += (alt.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : names.ips) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
  write_file(ext, "basicConstraints=critical,CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n" +
                      (alt.empty() ? std::string() : "subjectAltName=" + alt + "\n"));
  const std::string cn = names.dns.empty() ? "kelvro-test-server" : names.dns.front();
  // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
  if (auto ok = openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         out.server_key.string(), "-out", csr.string(), "-subj", "/CN=" + cn});
      !ok)
    return fail(ok.error());
  if (auto ok = openssl({"x509", "-req", "-in", csr.string(), "-CA", ca.ca_cert.string(),
                         "-CAkey", ca_key.string(), "-CAcreateserial", "-days", "2", "-sha256",
                         "-extfile", ext.string(), "-out", out.server_cert.string()});
      !ok)
    return fail(ok.error());
  return out;
}

Result<TlsFiles, std::string> make_test_tls(const std::filesystem::path& dir,
                                            const TlsNames& names) {
  TlsFiles ca;
  ca.ca_cert = dir / "ca.pem";
  // CA:TRUE and keyCertSign mark this certificate as one that may sign others; a verifying client
  // rejects a chain whose issuer lacks them.
  if (auto ok = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         (dir / "ca.key").string(), "-out", ca.ca_cert.string(), "-days", "2",
                         "-sha256", "-subj", "/CN=Kelvro test authority", "-addext",
                         "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"});
      !ok)
    return fail(ok.error());
  ca.ca_pem = read_file(ca.ca_cert);
  if (ca.ca_pem.empty()) return fail(std::string("the authority's certificate is empty"));
  return issue_server_cert(ca, "server", names);
}

}  // namespace kelvro_testing
