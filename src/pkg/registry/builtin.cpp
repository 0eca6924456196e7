/*
 * Supplies the process-wide registry and the list of providers that goes into it. GetRegistry only
 * hands RegisterAll to the registry's constructor; the registry calls it back on the first lookup
 * or listing, so no provider is created before one is needed. RegisterAll runs under the
 * registry's write lock and may therefore call Add but not the lookup methods.
 */
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/codexcli/provider.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/providers/copilotide/provider.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/providers/cursorcloud/provider.h"
#include "pkg/providers/cursoride/provider.h"
#include "pkg/providers/deepseektui/provider.h"
#include "pkg/providers/droidcli/provider.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/registry/registry.h"
#include "pkg/log/log.h"

namespace vellumark::registry {

// Registration order follows the table of agents; each provider package adds
// its line here.
static void RegisterAll(Registry& r) {
  // This ID has to equal kDefaultProviderID, because GetDefault looks the provider up by that
  // string.
  r.Add("claude", providers::claudecode::NewProvider());
  r.Add("cursor", providers::cursorcli::NewProvider());
  r.Add("codex", providers::codexcli::NewProvider());
  r.Add("copilot", providers::copilotcli::NewProvider());
  r.Add("gemini", providers::geminicli::NewProvider());
  r.Add("droid", providers::droidcli::NewProvider());
  r.Add("cursoride", providers::cursoride::NewProvider());
  r.Add("cursorcloud", providers::cursorcloud::NewProvider());
  // VS Code always; the other editors only once their storage holds chats.
  r.Add(providers::copilotide::VariantVSCode().ID, providers::copilotide::NewProvider(providers::copilotide::VariantVSCode()));
  for (const auto* v : {&providers::copilotide::VariantInsiders(), &providers::copilotide::VariantVSCodium(),
                        &providers::copilotide::VariantVSCodiumInsiders()}) {
    // Tested once, during registration: an editor that gets its first chats later stays out of
    // this registry until the process is restarted.
    if (providers::copilotide::HasAnyChatSessions(*v)) {
      r.Add(v->ID, providers::copilotide::NewProvider(*v));
    } else {
      log::Debug("Skipping Copilot IDE variant (no Copilot chats)", {{"id", v->ID}});
    }
  }
  r.Add("deepseek", providers::deepseektui::NewProvider());
  r.Add("antigravity", providers::antigravitycli::NewProvider());
  r.Add("grok", providers::grokbuild::NewProvider());
  r.Add("muse", providers::musecode::NewProvider());
  r.Add("opencode", providers::opencode::NewProvider());
  r.Add("pi", providers::piagent::NewProvider());
  r.Add("qwen", providers::qwencode::NewProvider());
}

Registry& GetRegistry() {
  // The static's initialization is thread-safe, so concurrent first callers share one instance. It
  // is never deleted, which keeps the returned reference valid even while other statics are
  // destroyed at exit.
  static Registry* r = new Registry(RegisterAll);
  return *r;
}

}  // namespace vellumark::registry
