#include "pkg/kit/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/core/exceptiontext.h"
#include "pkg/core/processors.h"
#include "pkg/log/log.h"

namespace vellumark::kit {
namespace {

bool HasJSONLExtension(std::string_view name) {
  constexpr std::string_view ext = ".jsonl";
  return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
}

// Depth-first walk in lexical order of each directory's entries. Links are
// not followed (a link is collected like a file when its name matches);
// unreadable directories are skipped.
// Not ReadDirEntries: an entry whose type lstat cannot tell is left out here, where it would list it as a file.
void Walk(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  while (struct dirent* de = readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (de->d_type == DT_DIR) {
      is_dir = true;
    } else if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string p = dir + "/" + std::string(name);
      if (lstat(p.c_str(), &st) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir || HasJSONLExtension(name)) entries.push_back({std::string(name), is_dir});
  }
  closedir(d);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  for (const auto& e : entries) {
    std::string path = prefix + e.name;
    if (e.is_dir) {
      Walk(path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

}  // namespace

int ScanWorkerCount(int processors) { return std::clamp(processors, 1, 12); }

core::Result<std::vector<spi::GlobalSessionRef>> ScanSessionsInParallel(const std::string& root,
                                                                         const std::string& agent_label,
                                                                         spi::ScanReporter* reporter,
                                                                         const ScanFunc& scan) {
  std::vector<std::string> paths;
  struct stat st;
  if (!root.empty() && stat(root.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      Walk(root, paths);
    } else {
      std::string_view name = root;
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      if (HasJSONLExtension(name)) paths.push_back(root);
    }
  }

  std::vector<spi::GlobalSessionRef> refs;
  if (paths.empty()) return refs;
  refs.reserve(paths.size());
  std::mutex mu;
  // Workers take paths in walk order; the shared index plays the part of a
  // queue that is fed in order and then closed.
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= paths.size()) return;
      const std::string& path = paths[i];
      core::Result<std::optional<spi::GlobalSessionRef>> res = core::Error::New("scan not run");
      try {
        res = scan(path);
      } catch (...) {
        res = core::Error::New("panic scanning session: " + core::CurrentExceptionText());
      }
      if (!res.ok()) {
        log::Warn("reindex: failed to scan session",
                  {{"agent", agent_label}, {"path", path}, {"error", res.error()}});
        continue;
      }
      if (!res->has_value()) continue;
      {
        std::lock_guard<std::mutex> lk(mu);
        refs.push_back(**res);
      }
      spi::ScanReporter::Add(reporter, 1);
    }
  };

  size_t n = std::min<size_t>(ScanWorkerCount(core::UsableProcessors()), paths.size());
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return refs;
}

}  // namespace vellumark::kit
