// Memory hand-back for large sessions.
#pragma once

namespace vellumark::providers::claudecode {

// Hands freed heap pages back to the system. The allocator keeps freed
// blocks in the middle of its heap; after a large session's records are
// released, the next large allocation would otherwise add to them.
void ReleaseFreedMemory();

}  // namespace vellumark::providers::claudecode
