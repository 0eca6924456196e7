// The provider registry: provider IDs mapped to the one provider instance of
// each agent, filled once on first use and read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::registry {

using spi::Provider;

inline constexpr const char* kDefaultProviderID = "claude";
inline constexpr const char* kNoProvidersRegistered = "No providers registered";

class Registry {
 public:
  // A registration step; adds providers through Add. Runs once, in order.
  using Registrar = std::function<void(Registry&)>;

  explicit Registry(Registrar registrar);

  core::Result<std::shared_ptr<Provider>> Get(const std::string& id);
  std::map<std::string, std::shared_ptr<Provider>> GetAll();
  std::vector<std::string> ListIDs();
  core::Result<std::shared_ptr<Provider>> GetDefault();
  std::string GetProviderList();

  // Used by registrars only (the write lock is held while they run).
  void Add(const std::string& id, std::shared_ptr<Provider> p);

 private:
  void EnsureInitialized();
  std::vector<std::string> ListIDsUnsafe() const;

  Registrar registrar_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Provider>> providers_;
  bool initialized_ = false;
  std::once_flag init_once_;
  std::once_flag list_once_;
  std::string list_cache_;
};

// The process-wide registry with every built-in provider.
Registry& GetRegistry();

// Provider settings of the configuration's [providers] table, applied
// right after the configuration loads.
struct ProviderSettings {
  std::string CursorAPIKey;          // cursor_api_key
  std::string CursorCloudMirrorDir;  // cursorcloud_mirror_dir
};
void ApplyProviderSettings(const ProviderSettings& settings);

// Applies "provider_id:path" entries to the editor providers.
void ApplyUserDataDirOverrides(const std::vector<std::string>& entries);

}  // namespace vellumark::registry
