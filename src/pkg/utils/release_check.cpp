/*
 * Asks the release page for its latest version and prints a boxed notice when that differs from
 * the running one. CheckForUpdates decides whether to look at all and keeps exceptions from
 * reaching the caller. Check sends a HEAD request, takes the version from the path of the Location
 * header, strips control characters and compares. Failures go to the log and end the check, so the
 * command itself carries on.
 */
#include "pkg/utils/release_check.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/core.h>
#include <re2/re2.h>

#include "pkg/core/strings.h"
#include "pkg/curl/request.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"

namespace vellumark::utils {

namespace {

// Returns -1 for a character that is not a hex digit, which the caller tests for before combining
// two digits.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of an absolute or relative URL, or nullopt when the text
// is not a well-formed URL (control characters, a bad escape, an unclosed
// IPv6 host). An opaque URL ("mailto:x") has an empty path.
std::optional<std::string> ParseURLPath(std::string_view url) {
  // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and be
  // rejected as control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment goes first, because a "?" after "#" belongs to the fragment and does not start a
  // query.
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (size_t q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  std::string_view rest = url;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = (url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z');
    for (size_t i = 1; i < colon && scheme; ++i) {
      char c = url[i];
      scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '.';
    }
    if (scheme) {
      rest = url.substr(colon + 1);
      // The text after the colon must start with a slash to have a path; "mailto:x" ends here.
      if (!rest.starts_with("//") && !rest.starts_with("/")) return std::string();  // opaque
    } else if (url.substr(0, colon).find('/') == std::string_view::npos) {
      return std::nullopt;  // "first path segment in URL cannot contain colon"
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('[') != std::string_view::npos && authority.find(']') == std::string_view::npos) {
      return std::nullopt;
    }
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // Both digits must be present. In "%2B" the index is 0 and the size 3, so it passes and yields
    // "+"; "%2" is refused.
    if (i + 2 >= rest.size()) return std::nullopt;
    int hi = HexVal(rest[i + 1]), lo = HexVal(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return path;
}

// A non-empty error marks the request as failed; otherwise location holds the header's value.
// Check must look at error first, since location is empty in both a failure and an answer without
// the header.
struct HeadResult {
  std::string error;     // transport failure
  std::string location;  // the Location header, possibly empty
};

// Only the headers are needed, so HEAD avoids fetching the page. The response status is not
// examined here; an answer with no Location simply leaves that field empty.
HeadResult Head(const std::string& url, const ReleaseCheckOptions& opts, std::string_view version) {
  HeadResult r;
  curl::Request req;
  req.method = "HEAD";
  req.url = url;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout);
  req.web_only = true;
  req.user_agent = fmt::format("vellumark/{}", version);
  // Proxies from the environment apply, but never to loopback addresses.
  req.loopback_direct = true;
  curl::Transfer t;
  curl::Outcome out = t.Perform(req);
  if (!out.started) {
    r.error = fmt::format("Head \"{}\": could not create HTTP client", url);
  } else if (!out.ok()) {
    r.error = fmt::format("Head \"{}\": {}", url, out.reason);
  } else {
    r.location = t.LastHeader("Location");
  }
  return r;
}

void Check(std::string_view current_version, bool silent, const ReleaseCheckOptions& opts) {
  const std::string url = opts.release_page_url + "/releases/latest";
  HeadResult head = Head(url, opts, current_version);
  if (!head.error.empty()) {
    log::Error("Version check failed", {{"error", head.error}});
    return;
  }
  if (head.location.empty()) {
    log::Error("Version check: no redirect location found");
    return;
  }
  std::optional<std::string> path = ParseURLPath(head.location);
  if (!path) {
    log::Error("Version check: failed to parse redirect URL",
               {{"error", fmt::format("parse {}: invalid URL", encoding::Quote(head.location))}});
    return;
  }
  // The leading "v" is optional and not captured, so "/releases/tag/v1.2.3" and
  // "/releases/tag/1.2.3" both give "1.2.3". The pattern is static and so compiled once.
  static const RE2 kTagPattern("/releases/tag/v?(.+)$");
  std::string captured;
  std::string latest;
  // Control characters are removed after percent-decoding, because "%1B" passes the URL check as
  // plain text and only then turns into an escape character that a terminal would obey.
  if (RE2::PartialMatch(*path, kTagPattern, &captured)) latest = StripControlCharacters(captured);
  if (latest.empty()) {
    log::Error("Version check: could not extract version from path", {{"path", *path}});
    return;
  }
  // The versions are compared as text, with no notion of newer or older. Silent mode stops only
  // here, so the request is still made and its failures are still logged.
  if (latest == current_version || silent) return;
  std::string notice = UpdateNotice(current_version, latest);
  if (opts.write) {
    opts.write(notice);
  } else {
    std::fwrite(notice.data(), 1, notice.size(), stdout);
    // Flushed so that the notice appears at once even when stdout is buffered.
    std::fflush(stdout);
  }
}

}  // namespace

// Drops characters that could steer a terminal or reorder its text, including tabs and newlines.
// An escape sequence loses its escape byte but keeps the printable rest: ESC followed by "[31m"
// leaves "[31m".
std::string StripControlCharacters(std::string_view s) {
  // Repairing the text first makes the byte tests below dependable: 0xC2 and 0xE2 then occur only
  // as the first byte of a complete character.
  std::string valid = encoding::ToValidUTF8(s);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7f) {
      ++i;
      continue;
    }
    if (c == 0xC2 && i + 1 < valid.size()) {
      unsigned char d = static_cast<unsigned char>(valid[i + 1]);
      // U+0085, stored as C2 85, is dropped, while U+00A0, stored as C2 A0, is kept.
      if (d >= 0x80 && d <= 0x9F) {  // C1 controls U+0080..U+009F
        i += 2;
        continue;
      }
    }
    if (c == 0xE2 && i + 2 < valid.size()) {
      unsigned char d = static_cast<unsigned char>(valid[i + 1]);
      unsigned char e = static_cast<unsigned char>(valid[i + 2]);
      // U+200E/U+200F, U+202A..U+202E, U+2066..U+2069: text direction controls.
      bool bidi = (d == 0x80 && (e == 0x8E || e == 0x8F || (e >= 0xAA && e <= 0xAE))) ||
                  (d == 0x81 && e >= 0xA6 && e <= 0xA9);
      if (bidi) {
        i += 3;
        continue;
      }
    }
    out.push_back(valid[i]);
    ++i;
  }
  return out;
}

// The inside of the box is 61 columns wide, and each row must add up to that. A version row has 18
// columns of label with its leading space, 42 of padded text and 1 space; the last row has 1 space
// and 60 of padded text. The title rows count the rocket as two columns.
std::string UpdateNotice(std::string_view current_version, std::string_view latest_version) {
  std::string rule;
  // Built by appending, since the line character takes several bytes in UTF-8 and cannot be
  // repeated as a single char.
  for (int i = 0; i < 61; ++i) rule += "─";
  std::string out = "\n";
  out += "╭" + rule + "╮\n";
  // The running version decides the title, in any letter case, so "1.0.0-BETA" gets the beta
  // heading.
  if (core::ASCIIContainsFold(current_version, "beta")) {
    out += "│                  Beta Version in use! 🚀                    │\n";
  } else {
    out += "│                   Update Available! 🚀                      │\n";
  }
  out += "├" + rule + "┤\n";
  out += "│ Current version: " + encoding::PadRightRunes(current_version, 42) + " │\n";
  out += "│ Latest version:  " + encoding::PadRightRunes(latest_version, 42) + " │\n";
  out += "├" + rule + "┤\n";
  out += "│ " + encoding::PadRightRunes(fmt::format("Visit {} for updates", kQuickStartURL), 60) + "│\n";
  out += "╰" + rule + "╯\n";
  out += "\n";
  return out;
}

void CheckForUpdates(std::string_view current_version, bool no_version_check, bool silent) {
  CheckForUpdates(current_version, no_version_check, silent, ReleaseCheckOptions{});
}

void CheckForUpdates(std::string_view current_version, bool no_version_check, bool silent,
                     const ReleaseCheckOptions& opts) {
  // Returning here means that no request is sent at all, either on request or for a version that
  // is exactly "dev".
  if (no_version_check || current_version == "dev") return;
  // An update check must not bring down the command that started it, so exceptions of any type end
  // in a log entry.
  try {
    Check(current_version, silent, opts);
  } catch (const std::exception& e) {
    log::Error("Version check panicked", {{"error", e.what()}});
  } catch (...) {
    log::Error("Version check panicked", {{"error", "unknown failure"}});
  }
}

}  // namespace vellumark::utils
