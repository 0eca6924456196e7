// Random session and entry IDs for reconstructed native sessions, and the
// check that a text is one.
#pragma once

#include <string>
#include <string_view>

namespace vellumark::kit {

// A random (version 4) UUID in lower-case canonical form.
std::string NewUUID();
// A canonical 8-4-4-4-12 hexadecimal UUID (either letter case).
bool IsCanonicalUUID(std::string_view s);

}  // namespace vellumark::kit
