/*
 * Makes a short-lived TLS certificate with the openssl tool in a temporary folder and starts a
 * DemoShop while an environment variable names that folder. Both kinds leave server.key and
 * server.crt there.
 */
#include "app/support/untrusted_shop.h"

#include <cstdlib>
#include <string>

namespace mvtest {

UntrustedShop::UntrustedShop(Cert cert) {
  const std::string d = tls.path();
  const std::string names = " -addext subjectAltName=DNS:localhost,IP:127.0.0.1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string cmd;
  if (cert == Cert::kSelfSigned) {
    cmd = "openssl req -x509" + ec + " -keyout " + d + "/server.key -out " + d +
          "/server.crt -days 2 -subj /CN=localhost" + names;
  } else {
    // Four steps joined by &&, so the first failure fails the whole: CA, server request, extension
    // file, signing. The host names go through the file because signing takes its extensions from
    // there.
    cmd = "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
          "/ca.crt -days 2 -subj '/CN=Nobody trusts this CA'"
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" +
          " && openssl req -new" + ec + " -keyout " + d + "/server.key -out " + d +
          "/server.csr -subj /CN=localhost" +
          " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " + d +
          "/ext && openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
          "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext -out " + d + "/server.crt";
  }
  if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) return;
  setenv("MORVANE_DEVSHOP_TLS", d.c_str(), 1);
  shop = std::make_unique<DemoShop>();
  // Cleared again so that a DemoShop made later in this process does not pick up this certificate.
  unsetenv("MORVANE_DEVSHOP_TLS");
}

}  // namespace mvtest
