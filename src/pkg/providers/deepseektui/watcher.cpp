/*
 * Connects the session store to the kit's generic steps for folders of session files. SessionFiles
 * builds one shared description of the store out of callbacks for listing, project matching and
 * reading, and seeding, sweeping and watching all pass it on. Callers of the first two own the map
 * of known files and hand the same one to both, seeding first if existing sessions are not to be
 * delivered; WatchSessions takes no such map.
 */
#include "pkg/providers/deepseektui/watcher.h"

#include "pkg/providers/deepseektui/builder.h"
#include "pkg/providers/deepseektui/store.h"

namespace vellumark::providers::deepseektui {

const kit::SessionFileStore& SessionFiles() {
  static const kit::SessionFileStore store = [] {
    kit::SessionFileStore s;
    s.Label = "deepseek";
    s.List = []() -> core::Result<std::vector<kit::ListedFile>> {
      auto files = ListSessionFiles();
      if (!files) return files.error();
      std::vector<kit::ListedFile> out;
      out.reserve(files->size());
      for (const auto& f : *files) out.push_back({f.path, {.Size = f.size, .MtimeNs = f.mod_time}});
      return out;
    };
    s.Belongs = SessionMentionsProject;
    s.Matcher = [](const std::string& project) {
      // Held by shared pointer so that copies of this callable share one cache of compared
      // workspaces, which Matches fills as it goes.
      return [matcher = std::make_shared<ProjectMatcher>(project)](const std::string& path) {
        return matcher->Matches(path);
      };
    };
    s.Read = [](const std::string& path, const std::string& project,
                bool debug_raw) -> core::Result<std::optional<spi::AgentChatSession>> {
      // The file's text is kept whatever debug_raw says, so the parser reads into a buffer of its
      // own that can be moved into the session.
      auto session = ParseSessionFile(path, true);
      if (!session) return session.error();
      return ConvertToAgentSession(std::move(*session), project, debug_raw);
    };
    return s;
  }();
  return store;
}

void SeedProcessedSessions(KnownSessions& known) { kit::SeedKnownFiles(SessionFiles(), known); }

core::Error ScanAndProcessSessions(const std::string& project_path, bool debug_raw,
                                   const spi::SessionCallback& callback, KnownSessions& known) {
  return kit::SweepSessionFiles(SessionFiles(), {project_path, debug_raw, callback}, known);
}

core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback) {
  // Checked before anything is resolved or watched, so a missing callback fails at once.
  if (!callback) return core::Error::New("session callback is required");
  auto sessions_dir = ResolveSessionsDir();
  if (!sessions_dir) return sessions_dir.error();
  kit::SessionFolderTexts texts;
  texts.WatchingFolder = "deepseek: watching sessions directory";
  texts.WatchingParent = "deepseek: watching .deepseek for sessions creation";
  texts.WatchingHigher = "deepseek: watching home for .deepseek creation";
  texts.FileEvent = "deepseek: json file event";
  texts.RewatchFailed = "deepseek: failed to setup watch on new sessions dir";
  texts.SweepFailed = "deepseek: scan after new dir watch failed";
  kit::SessionFolderWatch store(SessionFiles(), *sessions_dir, ".json", std::move(texts),
                                {project_path, debug_raw, callback});
  return kit::RunSessionWatch(ctx, store, "deepseek", kAgentName);
}

}  // namespace vellumark::providers::deepseektui
