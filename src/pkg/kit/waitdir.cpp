/*
 * Blocks until a directory exists by watching its nearest existing ancestor and moving the watch
 * as levels appear. Each round tests the target, adjusts the watch and only then waits, so an
 * event is just a reason to look again. Every return is preceded by tell, so a caller waiting for
 * OnWatching is released on failure too.
 */
#include "pkg/kit/waitdir.h"

#include "pkg/log/log.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/storewatcher.h"

namespace vellumark::kit {

namespace {

// The deepest existing directory on the way to dir; empty when there is none.
std::string NearestAncestor(const std::string& dir) {
  std::string at = NearestDirectory(DirName(dir));
  return IsDirectory(at) ? at : std::string();
}

}  // namespace

core::Error WaitForDirectory(const core::Context& ctx, const std::string& dir, const WaitForDirectoryOptions& opts) {
  bool told = false;
  auto tell = [&] {
    if (!told && opts.OnWatching) opts.OnWatching();
    told = true;
  };
  const std::string target = CleanPath(dir);
  if (IsDirectory(target)) {
    tell();
    return {};
  }
  FSWatcherOptions fo;
  fo.Clock = opts.Clock;
  auto watcher = NewFSWatcher(fo);
  if (!watcher) {
    tell();
    return watcher.error().Wrap("failed to create file watcher");
  }
  EventLoop loop(ctx, opts.Clock);
  loop.Watch(**watcher);
  std::string watched;
  core::Error result;
  for (;;) {
    if (IsDirectory(target)) break;
    std::string ancestor = NearestAncestor(target);
    if (ancestor.empty()) {
      result = core::Error::Format("no existing directory above {}", target);
      break;
    }
    // For /w/a/b with only /w present, /w is watched first and /w/a once it exists. If a level is
    // deleted, the watch moves back up in the same way.
    if (ancestor != watched) {
      if (auto err = (*watcher)->Add(ancestor)) {
        result = err.Wrap("failed to watch " + ancestor + " for " + target + " to appear");
        break;
      }
      // Removed only after the new watch is in place, so there is no gap between the two.
      if (!watched.empty()) (void)(*watcher)->Remove(watched);
      watched = ancestor;
      log::Info("Waiting for directory to appear", {{"path", target}, {"watching", ancestor}});
      tell();
      // A level created before the watch was in place sent no event.
      continue;
    }
    // Reached only after the target was found missing with this watch already in place, so a later
    // creation arrives as an event.
    LoopItem item = loop.Next();
    if (item.kind == LoopItem::Kind::Cancelled) {
      result = ctx.Err();
      break;
    }
    if (item.kind == LoopItem::Kind::EventsClosed || item.kind == LoopItem::Kind::ErrorsClosed) {
      result = core::Error::New("file watcher closed while waiting for " + target);
      break;
    }
    // Any event, and an overflow, may mean a level appeared: look again.
    if (item.kind == LoopItem::Kind::Error) log::Warn("Watcher error while waiting for directory", {{"error", item.error}});
  }
  // Does nothing if already told; it matters for exits before the first watch.
  tell();
  if (auto err = (*watcher)->Close()) log::Debug("Failed to close directory waiter", {{"error", err}});
  if (!result) log::Info("Directory appeared", {{"path", target}});
  return result;
}

}  // namespace vellumark::kit
