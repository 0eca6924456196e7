// A transcript line is decoded by the kit's line parser: its value, its
// top-level members, the kept encoding with sorted keys, and the first
// pass's read of a large line without a parser.
#pragma once

#include "pkg/kit/jsonline.h"

namespace vellumark::providers::claudecode {

using JSONDecoder = kit::JSONLineParser;

}  // namespace vellumark::providers::claudecode
