// The update's optional signature: Ed25519 through libsodium. The key is a
// build setting so that whoever builds for a service can require that only
// files they signed are ever swapped in.
#include <sodium.h>

#include "app/self_update.h"

#ifndef MV_UPDATE_PUBKEY
#define MV_UPDATE_PUBKEY ""
#endif

namespace mv {

std::string builtInUpdateKey() {
  std::string_view hex = MV_UPDATE_PUBKEY;
  std::string key(kUpdateKeyBytes, '\0');
  size_t len = 0;
  // The build checks the setting's form; a key that still does not decode
  // is no key at all, which would let every file through: refuse them all.
  if (hex.empty()) return "";
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), hex.data(),
                     hex.size(), nullptr, &len, nullptr) != 0 ||
      len != kUpdateKeyBytes)
    return std::string(kUpdateKeyBytes, '\0');
  return key;
}

Status verifyUpdateSignature(std::string_view data, std::string_view sig,
                             std::string_view publicKey) {
  if (sodium_init() < 0) return Error(Code::kInternal, "libsodium cannot start");
  if (sig.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(),
                                  reinterpret_cast<const unsigned char*>(publicKey.data())) != 0)
    return Error(Code::kInvalid, "bad signature");
  return Status::Ok();
}

}  // namespace mv
