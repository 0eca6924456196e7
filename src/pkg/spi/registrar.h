// An agent that lists its sessions in an index beside their files. The
// resume command writes a reconstructed session's file first and registers
// it only then: an entry written before would name no file after a failed
// or killed write.
#pragma once

#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::spi {

class ReconstructedSessionRegistrar {
 public:
  virtual ~ReconstructedSessionRegistrar() = default;
  // Lists the session that ReconstructSession returned, once its file is
  // complete and in place.
  virtual core::Error RegisterReconstructedSession(const ReconstructedSession& session) = 0;
};

}  // namespace vellumark::spi
