#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/spi/factory/registry.h"

namespace vellumark::spi::factory {

// Registration order follows the table of agents; each provider package adds
// its line here.
static void RegisterAll(Registry& r) {
  r.Add("claude", providers::claudecode::NewProvider());
  r.Add("copilot", providers::copilotcli::NewProvider());
}

Registry& GetRegistry() {
  static Registry* r = new Registry(RegisterAll);
  return *r;
}

}  // namespace vellumark::spi::factory
