#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/spi/factory/registry.h"

namespace vellumark::spi::factory {

// Registration order follows the table of agents; each provider package adds
// its line here.
static void RegisterAll(Registry& r) {
  r.Add("claude", providers::claudecode::NewProvider());
  r.Add("gemini", providers::geminicli::NewProvider());
}

Registry& GetRegistry() {
  static Registry* r = new Registry(RegisterAll);
  return *r;
}

}  // namespace vellumark::spi::factory
