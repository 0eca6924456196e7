/*
 * Fills a map of providers once and answers lookups from it, and passes configuration values on to
 * individual providers. Each public read method first calls EnsureInitialized, which runs the
 * registrar under the write lock, and then reads the map under a shared lock. The two Apply
 * functions do not touch the registry: they call setters of the provider packages directly.
 */
#include "pkg/registry/registry.h"

#include <algorithm>

#include "pkg/log/log.h"
#include "pkg/core/strings.h"
#include "pkg/providers/copilotide/store.h"
#include "pkg/providers/cursorcloud/provider.h"
#include "pkg/providers/cursoride/store.h"

namespace vellumark::registry {
namespace {

std::string JoinIDs(const std::vector<std::string>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); i++) s += (i ? " " : "") + ids[i];
  return s + "]";
}

}  // namespace

Registry::Registry(Registrar registrar) : registrar_(std::move(registrar)) {}

void Registry::Add(const std::string& id, std::shared_ptr<Provider> p) {
  // The name is taken before the pointer is moved into the map, since p is empty afterwards. No
  // lock is taken here because EnsureInitialized already holds mu_ exclusively, and locking it
  // again would deadlock.
  std::string name = p ? p->Name() : "";
  providers_[id] = std::move(p);
  log::Debug("Registered provider", {{"id", id}, {"name", name}});
}

// Takes no lock itself, so the caller has to hold mu_, shared or exclusive. EnsureInitialized
// calls it while holding the write lock, which is why it cannot lock on its own.
std::vector<std::string> Registry::ListIDsUnsafe() const {
  std::vector<std::string> ids;
  for (auto& [id, p] : providers_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void Registry::EnsureInitialized() {
  // Concurrent first callers wait here until registration is complete. A registrar must not call
  // Get, GetAll or the listing methods, as they would enter this same call_once again.
  std::call_once(init_once_, [this] {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (initialized_) {
      log::Debug("Provider registry already initialized, skipping registration");
      return;
    }
    log::Debug("Initializing provider registry");
    if (registrar_) registrar_(*this);
    initialized_ = true;
    log::Info("Provider registry initialized",
              {{"count", static_cast<int64_t>(providers_.size())}, {"providers", JoinIDs(ListIDsUnsafe())}});
  });
}

core::Result<std::shared_ptr<Provider>> Registry::Get(const std::string& id) {
  EnsureInitialized();
  std::shared_lock<std::shared_mutex> lk(mu_);
  std::string want = core::ASCIILower(id);
  // Keys keep the case they were added with, so the map cannot be searched directly and each key
  // is lowercased for the comparison: "CLAUDE" finds "claude". If two keys differed only in case,
  // the first in map order would win.
  for (auto& [key, p] : providers_) {
    if (core::ASCIILower(key) == want) {
      log::Debug("Retrieved provider", {{"requested_id", id}, {"matched_id", key}, {"name", p ? p->Name() : ""}});
      return p;
    }
  }
  log::Warn("Provider not found", {{"requested_id", id}, {"available_providers", JoinIDs(ListIDsUnsafe())}});
  return core::Error::New("provider '" + id + "' not found");
}

std::map<std::string, std::shared_ptr<Provider>> Registry::GetAll() {
  EnsureInitialized();
  std::shared_lock<std::shared_mutex> lk(mu_);
  return providers_;
}

std::vector<std::string> Registry::ListIDs() {
  EnsureInitialized();
  std::shared_lock<std::shared_mutex> lk(mu_);
  return ListIDsUnsafe();
}

core::Result<std::shared_ptr<Provider>> Registry::GetDefault() {
  log::Debug("Getting default provider (claude)");
  return Get(kDefaultProviderID);
}

std::string Registry::GetProviderList() {
  EnsureInitialized();
  // The text is built once and kept, so EnsureInitialized has to come first or an empty registry
  // would be cached for good. After call_once returns, list_cache_ no longer changes and can be
  // read without the lock.
  std::call_once(list_once_, [this] {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (providers_.empty()) {
      list_cache_ = kNoProvidersRegistered;
      return;
    }
    std::string s;
    for (auto& id : ListIDsUnsafe()) {
      if (!s.empty()) s += ", ";
      s += id + " (" + providers_.at(id)->Name() + ")";
    }
    list_cache_ = s;
  });
  return list_cache_;
}

void ApplyProviderSettings(const ProviderSettings& settings) {
  providers::cursorcloud::SetAPIKey(settings.CursorAPIKey);
  providers::cursorcloud::SetMirrorDir(settings.CursorCloudMirrorDir);
}

void ApplyUserDataDirOverrides(const std::vector<std::string>& entries) {
  for (const auto& raw : entries) {
    std::string entry = core::TrimSpace(raw);
    if (entry.empty()) continue;
    // Only the first colon separates, so a path may contain more of them: "cursoride:C:/data"
    // gives "cursoride" and "C:/data". The provider is lowercased below, while the path keeps its
    // case.
    auto colon = entry.find(':');
    if (colon == std::string::npos) {
      log::Warn("ignoring --user-data-dir entry: expected provider_id:path", {{"entry", entry}});
      continue;
    }
    std::string provider = core::ASCIILower(core::TrimSpace(entry.substr(0, colon)));
    std::string path = core::TrimSpace(entry.substr(colon + 1));
    if (provider.empty() || path.empty()) {
      log::Warn("ignoring --user-data-dir entry: provider_id and path must both be non-empty", {{"entry", entry}});
      continue;
    }
    if (provider == "cursoride") {
      providers::cursoride::SetUserDataDirOverride(path);
      continue;
    }
    if (provider == "cursorcloud") {
      providers::cursorcloud::SetUserDataDirOverride(path);
      continue;
    }
    if (providers::copilotide::FindVariant(provider)) {
      providers::copilotide::SetUserDataDirOverride(provider, path);
      continue;
    }
    log::Warn(
        "ignoring --user-data-dir entry: unknown provider ID (supported: cursoride, cursorcloud, copilotide, "
        "copilotide-insiders, copilotide-vscodium, copilotide-vscodium-insiders)",
        {{"providerId", provider}});
  }
}

}  // namespace vellumark::registry
