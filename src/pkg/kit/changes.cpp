/*
 * Turns instants into calendar dates, weighs date-named folders against a cutoff, and compares
 * file stamps between two points in time. The window cutoff steps a date back and converts it to
 * midnight; the folder test parses the names below the root and compares them with the cutoff's
 * date, as finely as the depth of the path allows. Both go through the same two date helpers and
 * take the zone from the ZonedTime they are given, so a cutoff is read in the zone it was made in.
 * Change listing keeps one first snapshot and takes a fresh one on each call.
 */
#include "pkg/kit/changes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>

#include "pkg/encoding/calendar.h"
#include "pkg/log/log.h"
#include "pkg/kit/glob.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::kit {

namespace {

using namespace std::chrono;

// floor rounds towards the earlier day, so an instant before 1970 also gets the day it lies in.
year_month_day CivilDate(ZonedTime t) {
  if (t.Zone == TimeZone::UTC) return year_month_day(floor<days>(t.Time));
  const encoding::CivilTime c = encoding::CivilOf(t.Time, encoding::Zone::kLocal);
  return year_month_day(year(static_cast<int>(c.year)), month(c.month), day(c.day));
}

// In whole seconds: a folder may be named by any year of four digits, and
// the clock type ends in 2262.
sys_seconds MidnightOf(year_month_day date, TimeZone zone) {
  if (zone == TimeZone::UTC) return sys_days(date);
  const auto at = encoding::LocalInstant(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                         static_cast<unsigned>(date.day()), 0, 0, 0);
  // Only a date the C library cannot place has none; its UTC midnight is
  // as near as anything.
  return at ? *at : sys_days(date);
}

// Writes to out only on success. The caller tests the width first, so at most four digits arrive
// here and the sum stays well within int.
bool ParseDigits(std::string_view s, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The path of target relative to base, lexically; nullopt when there is no
// such path (one absolute and one relative, or base climbs out with "..").
std::optional<std::string> RelPath(const std::string& base, const std::string& target) {
  std::string b = CleanPath(base), t = CleanPath(target);
  if (b == t) return std::string(".");
  if ((b[0] == '/') != (t[0] == '/')) return std::nullopt;
  // The parts are views into b and t, which therefore have to live until the result is built.
  // Empty pieces are skipped, so a leading slash adds no part.
  auto split = [](const std::string& p) {
    std::vector<std::string_view> parts;
    std::string_view v = p;
    size_t start = 0;
    for (size_t i = 0; i <= v.size(); i++) {
      if (i == v.size() || v[i] == '/') {
        if (i > start) parts.push_back(v.substr(start, i - start));
        start = i + 1;
      }
    }
    // A lone "." is the directory itself; kept as a part, it would cost a needless ".." below.
    if (parts.size() == 1 && parts[0] == ".") parts.clear();
    return parts;
  };
  auto bp = split(b), tp = split(t);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) common++;
  std::string out;
  // Each base part past the common prefix costs one step up: from /a/b to /a/c/d the result is
  // ../c/d.
  for (size_t i = common; i < bp.size(); i++) {
    if (bp[i] == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = common; i < tp.size(); i++) {
    if (!out.empty()) out += '/';
    out.append(tp[i]);
  }
  return out.empty() ? std::string(".") : out;
}

using Snapshot = std::map<std::string, FileStamp>;

Snapshot TakeSnapshot(const std::string& dir, const std::string& pattern) {
  Snapshot snap;
  auto matches = GlobIn(dir, pattern);
  if (!matches.ok()) {
    log::Error("Invalid session file pattern", {{"pattern", pattern}, {"error", matches.error()}});
    return snap;
  }
  for (const auto& path : *matches) {
    auto st = StatFile(path);
    // A path that cannot be examined, for instance because it was deleted after the glob, is left
    // out instead of failing the whole snapshot.
    if (!st.ok() || st->IsDir) continue;
    snap.emplace(path, *st);
  }
  return snap;
}

}  // namespace

ZonedTime WatchWindowCutoff(ZonedTime now) {
  // Subtracting on the day count carries over month ends: 2024-03-01 becomes 2024-02-23.
  year_month_day week_ago{sys_days(CivilDate(now)) - days(7)};
  return ZonedTime{core::SysTime(MidnightOf(week_ago, now.Zone)), now.Zone};
}

std::string DayFolderPath(const std::string& root, core::SysTime t) {
  return JoinPath({root, encoding::FormatTime(t, encoding::Zone::kLocal, "%Y/%m/%d")});
}

bool DateDirWithinWatchWindow(const std::string& dir, const std::string& root, int max_depth, ZonedTime cutoff) {
  auto rel = RelPath(root, dir);
  if (!rel || *rel == "." || rel->starts_with("..")) return false;
  std::vector<std::string_view> parts;
  std::string_view v = *rel;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); i++) {
    if (i == v.size() || v[i] == '/') {
      parts.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  if (static_cast<int>(parts.size()) > max_depth) return false;
  static const size_t widths[3] = {4, 2, 2};
  int values[3] = {0, 0, 0};
  // Parts below the day count towards max_depth but are not parsed, so 2024/03/03/x is judged by
  // its day alone.
  size_t n = std::min<size_t>(parts.size(), 3);
  for (size_t i = 0; i < n; i++) {
    if (parts[i].size() != widths[i] || !ParseDigits(parts[i], values[i])) return false;
  }
  year_month_day cut = CivilDate(cutoff);
  int cut_year = static_cast<int>(cut.year());
  int cut_month = static_cast<int>(static_cast<unsigned>(cut.month()));
  // A year or month folder passes if some day in it could still be inside: with a cutoff of
  // 2024-03-03, 2024/03 passes although its first two days are too old.
  if (n == 1) return values[0] >= cut_year;
  if (values[1] < 1 || values[1] > 12) return false;
  if (n == 2) return values[0] > cut_year || (values[0] == cut_year && values[1] >= cut_month);
  year_month_day date{year(values[0]), month(static_cast<unsigned>(values[1])), day(static_cast<unsigned>(values[2]))};
  // Refuses days the month does not have, such as 2024/02/30, before a midnight is computed for
  // them.
  if (!date.ok()) return false;
  // Compared in whole seconds, because year 9999 does not fit the finer clock type. Rounding the
  // cutoff up keeps the answer exact: with a cutoff half a second past midnight, that day's own
  // midnight is still too early.
  return MidnightOf(date, cutoff.Zone) >= ceil<seconds>(cutoff.Time);
}

core::Result<spi::SessionFingerprint> FingerprintPath(const std::string& path) {
  auto st = StatFile(path);
  if (!st.ok()) return st.error();
  return spi::SessionFingerprint{st->Size, st->MtimeNs};
}

std::function<std::vector<std::string>()> SessionFileChanges(const std::string& dir, const std::string& pattern) {
  // Copies of the returned function share this one snapshot, and being const it stays the baseline
  // however often they are called.
  auto before = std::make_shared<const Snapshot>(TakeSnapshot(dir, pattern));
  return [before, dir, pattern] {
    std::vector<std::string> changed;
    for (const auto& [path, stamp] : TakeSnapshot(dir, pattern)) {
      auto it = before->find(path);
      if (it == before->end() || it->second.Size != stamp.Size || it->second.MtimeNs != stamp.MtimeNs) {
        changed.push_back(path);
      }
    }
    return changed;  // the map keeps byte order
  };
}

}  // namespace vellumark::kit
