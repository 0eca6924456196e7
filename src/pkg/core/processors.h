// How many processors this process may run on, for sizing worker pools.
#pragma once

namespace vellumark::core {

// Processors this process may run on (its affinity mask), at least 1.
int UsableProcessors();

}  // namespace vellumark::core
