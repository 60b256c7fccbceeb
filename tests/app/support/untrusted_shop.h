// A demo shop whose certificate nobody trusts, made for one test only
// (never the CA the system trusts, which make-ca would install as root):
// right host names and dates, wrong issuer.
#pragma once

#include <memory>

#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"

namespace mvtest {

class UntrustedShop {
 public:
  enum class Cert {
    kSelfSigned,  // the certificate signs itself
    kUnknownCa,   // signed by a CA of the test's own, which nobody trusts
  };
  // Makes the certificate with openssl and starts the shop; `shop` stays
  // null when openssl failed.
  explicit UntrustedShop(Cert cert = Cert::kSelfSigned);

  TempDir tls;
  std::unique_ptr<DemoShop> shop;
};

}  // namespace mvtest
