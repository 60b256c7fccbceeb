// The one TPM 2.0 command the machine description sends, TPM2_GetCapability
// for the properties from TPM_PT_MANUFACTURER to TPM_PT_FIRMWARE_VERSION_2,
// and the reading of its answer. Bytes only: how they reach the TPM is
// tpm_transport.h's concern.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "offline/base/status.h"

namespace mv::sysinfo {

// What the TPM says about itself; either text may be empty.
struct TpmIdentity {
  std::string manufacturer;  // up to 4 printable ASCII characters
  std::string firmware;      // "7.85" or "7.85.17.0"
};

// The 22-byte TPM2_GetCapability command (TPM_CAP_TPM_PROPERTIES, 8 properties
// from TPM_PT_MANUFACTURER), big-endian.
std::string GetCapCmd();

// The manufacturer and firmware from a GetCapCmd response; an error
// "short response" for fewer than 19 bytes, "tpm rc 0x<code>" for a non-zero
// response code. Pairs cut off by the end of the bytes are ignored.
Result<TpmIdentity> ParseGetCap(std::string_view response);

// "1.2" for 1, "2.0" for 2, empty for anything else.
std::string TPMVersion(uint32_t version);

}  // namespace mv::sysinfo
