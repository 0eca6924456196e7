// Change detection shared by the providers' watchers: the seven-day watch
// window over date-organised session directories (YYYY/MM/DD below a root),
// file fingerprints, and a before-and-after comparison of the session files
// matching a pattern (for the final sweep after an agent has exited).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/kit/fileio.h"
#include "pkg/spi/provider.h"

namespace vellumark::kit {

// The time zones the watch window is computed in: the process's local zone
// (TZ) or UTC.
enum class TimeZone { UTC, Local };

struct ZonedTime {
  core::SysTime Time;
  TimeZone Zone = TimeZone::UTC;
};

// Local midnight at the start of the calendar day seven days before now, in
// now's zone. The date is stepped back by calendar days, so a daylight-saving
// change inside the week does not shift the result.
ZonedTime WatchWindowCutoff(ZonedTime now);

// root/YYYY/MM/DD: the folder of t's local calendar day in a store filed by
// day.
std::string DayFolderPath(const std::string& root, core::SysTime t);

// Whether a directory of a date-organised store (root/YYYY[/MM[/DD[/...]]])
// may hold sessions of the watch window that starts at cutoff; deeper than
// max_depth levels, or not named by four, two and two digits: no.
bool DateDirWithinWatchWindow(const std::string& dir, const std::string& root, int max_depth, ZonedTime cutoff);

// The fingerprint of a native path for the session index: its size and
// modification time in nanoseconds.
core::Result<spi::SessionFingerprint> FingerprintPath(const std::string& path);

// Takes a snapshot of the regular files below dir matching pattern (glob
// syntax, relative to dir). Each call of the returned function lists, in
// ascending byte order, the matching files that are new or changed (size or
// modification time) since that first snapshot; deleted files are not
// listed. A malformed pattern is logged and yields empty snapshots.
std::function<std::vector<std::string>()> SessionFileChanges(const std::string& dir, const std::string& pattern);

}  // namespace vellumark::kit
