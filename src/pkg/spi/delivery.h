// The machine-wide reference of a listed session, as every provider's
// enumeration builds it.
#pragma once

#include <string>

#include "pkg/spi/provider.h"

namespace vellumark::spi {

GlobalSessionRef MakeGlobalSessionRef(SessionMetadata meta, std::string native_path, std::string origin_cwd);

}  // namespace vellumark::spi
