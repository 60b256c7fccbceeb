// A TPM at the other end of a socket pair, for the transport and the
// gathering: it reads one command and answers with scripted bytes.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "offline/base/mutex.h"
#include "sysinfo/tpm_transport.h"

namespace mv::sysinfo::testing {

class FakeTpm {
 public:
  enum class Mode {
    kAnswer,  // the answer in one write
    kSplit,   // the answer a few bytes at a time
    kSilent,  // never answers
  };
  explicit FakeTpm(std::string answer, Mode mode = Mode::kAnswer);
  ~FakeTpm();

  // The transport to this TPM; call once.
  std::unique_ptr<TpmTransport> transport();
  // The bytes received so far.
  std::string received() MV_EXCLUDES(mu_);

 private:
  void serve(std::string answer, Mode mode);

  int mine_ = -1;
  int theirs_ = -1;
  Mutex mu_;
  std::string received_ MV_GUARDED_BY(mu_);
  std::thread thread_;
};

// A GetCapCmd response with response code `rc` and these (property, value)
// pairs, its count field saying `count` (default: the number of pairs).
std::string CapResponse(uint32_t rc, const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                        int count = -1);

}  // namespace mv::sysinfo::testing
