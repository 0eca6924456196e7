// What makes a candidate a secret rather than a template, an example, a
// name or a piece of code; see validators.h.
#include "pkg/redact/validators.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/core/strings.h"
#include "pkg/redact/shape.h"

namespace vellumark::redact {

namespace {

// Filled-in templates (ghp_xxxxxxxx..., sk-************, AAAAAAAAAAAAAAAA).
bool LooksFilled(std::string_view s) {
  size_t run = 1, longest = s.empty() ? 0 : 1;
  for (size_t i = 1; i < s.size(); ++i) {
    run = s[i] == s[i - 1] ? run + 1 : 1;
    longest = std::max(longest, run);
  }
  if (longest >= 12) return true;
  if (IsPublishedExample(s)) return true;
  const std::string l = core::ASCIILower(s);
  // Templates and sequences typed by hand (abcdefghij..., 0123456789...).
  for (const char* w : {"xxxxxx", "******", "abcdefghij", "0123456789", "1234567890", "01234567", "89abcdef", "your_",
                        "your-"}) {
    if (l.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Rules with a fixed format that no prefix of their own names: not filler.
bool NotFiller(std::string_view secret, std::string_view, std::string_view, std::string_view) { return !LooksFilled(secret); }

// A token whose prefix alone names it: a body filled in by hand (QQQQ...,
// 511111111) may still be a real key, and redacting a placeholder costs
// nothing; only text that says it is a template, or a published example,
// is left.
bool PrefixedToken(std::string_view secret, std::string_view, std::string_view, std::string_view) {
  return !IsTemplate(secret) && !IsPublishedExample(secret);
}

// A bearer token of Twitter starts with 22 A's; the rest must not be filler.
bool TwitterBearer(std::string_view secret, std::string_view, std::string_view, std::string_view) {
  return !LooksFilled(secret.substr(22));
}

// A key block whose body (between its armour lines) is mostly one character
// is a template.
bool NotFilledBlock(std::string_view secret, std::string_view, std::string_view, std::string_view) {
  size_t from = secret.find("-----", 5);
  from = from == std::string_view::npos ? 0 : from + 5;
  size_t to = secret.find("-----END", from);
  std::string_view body = secret.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
  size_t counts[256] = {};
  size_t total = 0;
  for (unsigned char c : body) {
    if (std::isalnum(c) || c == '+' || c == '/') {
      counts[c]++;
      total++;
    }
  }
  return *std::max_element(std::begin(counts), std::end(counts)) * 2 <= total;
}

// Values found through a key name with a fixed format: random, not an example.
bool ContextValue(std::string_view secret, std::string_view, std::string_view, std::string_view) {
  return !IsPlaceholder(secret) && secret.find("EXAMPLE") == std::string_view::npos &&
         LooksRandom(secret, 3.0);
}

// Prefixed tokens whose body mixes cases (a body in one case is a name).
bool MixedCase(std::string_view secret, std::string_view m, std::string_view b, std::string_view a) {
  std::string_view body = secret.substr(secret.find('_') + 1);
  return HasUpper(body) && HasLower(body) && PrefixedToken(secret, m, b, a);
}

bool NotPlaceholder(std::string_view secret, std::string_view, std::string_view, std::string_view) {
  return !IsPlaceholder(secret) && !LooksFilled(secret);
}

namespace {

// The bytes of base64 text up to its padding (with `url`, of either
// alphabet); false at any other character.
bool DecodeBase64(std::string_view v, bool url, std::string* out) {
  out->clear();
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : v) {
    int x;
    if (c >= 'A' && c <= 'Z') x = c - 'A';
    else if (c >= 'a' && c <= 'z') x = c - 'a' + 26;
    else if (c >= '0' && c <= '9') x = c - '0' + 52;
    else if (c == '+' || (url && c == '-')) x = 62;
    else if (c == '/' || (url && c == '_')) x = 63;
    else if (c == '=') break;
    else return false;
    acc = (acc << 6) | static_cast<unsigned>(x);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

// Base64 of ordinary text (a sentence, a JSON snippet), not of random bytes.
bool IsBase64OfText(std::string_view v) {
  if (v.size() < 8) return false;
  std::string decoded;
  if (!DecodeBase64(v, true, &decoded)) return false;
  size_t letters = 0, spaces = 0;
  for (unsigned char c : decoded) {
    if (c < 0x20 && c != '\n' && c != '\t') return false;
    if (c >= 0x7f) return false;
    letters += std::isalpha(c) != 0;
    spaces += c == ' ' || c == '"';
  }
  return spaces > 0 && letters * 10 >= decoded.size() * 6;
}

bool IsUuid(std::string_view v) {
  if (v.size() != 36) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? v[i] != '-' : !std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
  }
  return true;
}

}  // namespace

namespace {

// The name a generic rule matched: the identifier characters just before the
// match and the match up to the value (cache_key, publicKey, AUTHOR_ID).
// With `keyword_at` (when given): where the match (the keyword) starts in it.
std::string KeyName(std::string_view v, std::string_view match, std::string_view before,
                    size_t* keyword_at = nullptr) {
  size_t b = before.size();
  while (b > 0 && (std::isalnum(static_cast<unsigned char>(before[b - 1])) || before[b - 1] == '_' ||
                   before[b - 1] == '-' || before[b - 1] == '.'))
    --b;
  if (keyword_at) *keyword_at = before.size() - b;
  size_t at = match.rfind(v);
  at = at == std::string_view::npos ? 0 : at;
  // The name ends where its quote or assignment starts.
  size_t end = 0;
  while (end < at && (std::isalnum(static_cast<unsigned char>(match[end])) || match[end] == '_' ||
                      match[end] == '-' || match[end] == '.' || match[end] == ' ' || match[end] == '\t'))
    ++end;
  return std::string(before.substr(b)) + std::string(match.substr(0, end));
}

// The short keywords (key, api, auth, access) count only as words of the
// name: apiKey, API_KEY, auth-token, but not monkey, keyboard or author.
bool KeywordIsAWord(std::string_view match, std::string_view before) {
  const std::string head = core::ASCIILower(match.substr(0, std::min<size_t>(match.size(), 7)));
  size_t n = 0;
  for (const char* w : {"access", "auth", "api", "key"}) {
    if (head.compare(0, std::strlen(w), w) == 0) {
      n = std::strlen(w);
      break;
    }
  }
  if (n == 0 || match.size() < 2) return true;
  auto up = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto low = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  // Written in lower case (key, Key) or in capitals (KEY).
  const bool lower_word = low(match[1]);
  auto continues = [&](char c) { return lower_word ? low(c) : up(c); };
  if (!before.empty()) {
    const char prev = before.back();
    if (std::isdigit(static_cast<unsigned char>(prev)) || (low(prev) && low(match[0])) || (up(prev) && !lower_word))
      return false;
  }
  if (n < match.size() && continues(match[n])) {
    const std::string rest = core::ASCIILower(match.substr(n, 6));
    const bool plural = rest[0] == 's' && (n + 1 >= match.size() || !continues(match[n + 1]));
    if (!(plural || rest.starts_with("key") || rest.starts_with("token"))) return false;
  }
  return true;
}

// Key names that hold identifiers, hashes, settings or public values rather
// than credentials. Qualifiers count anywhere in the name (public_key,
// cache_key); nouns only from the keyword on (key_path, token_url), so that
// pathEncryptionKey is still a key.
bool NonSecretKeyName(std::string_view name, size_t keyword_at) {
  const std::string key = core::ASCIILower(name);
  static const char* const kQualifiers[] = {
      "public", "cache", "hash", "checksum", "digest", "fingerprint", "sort", "partition", "primary", "foreign",
      "idempot", "index", "lookup", "unique", "author", "max_token", "maxtoken", "keyword", "keyboard",
      "keychain", "keystroke", "keypress", "keydown", "keyup", "keyframe", "accessib",
  };
  for (const char* w : kQualifiers) {
    if (key.find(w) != std::string::npos) return true;
  }
  static const char* const kNouns[] = {
      "_id", "-id", ".id", "keyid", "tokenid", "type", "count", "tokenizer", "url", "uri", "endpoint", "path",
      "file", "name", "version", "host", "region", "limit", "length", "size", "format", "mode", "level", "expir",
      "ttl", "timeout", "header", "field", "param", "prefix", "suffix", "policy", "scope", "audience", "issuer",
      "algorithm", "usage", "budget", "log", "time", "ref", "env", "var",
  };
  const std::string tail = key.substr(std::min(keyword_at, key.size()));
  for (const char* w : kNouns) {
    if (tail.find(w) != std::string::npos) return true;
  }
  // ...ID at the very end in camel case (apiKeyId, tokenID).
  return name.size() >= 2 && name.substr(name.size() - 2) == "Id";
}

// The words of a key name, split at separators and at a lower-case letter
// followed by a capital (hubspotApiToken: hubspot, Api, Token).
std::vector<std::string_view> NameWords(std::string_view name) {
  std::vector<std::string_view> words;
  size_t start = 0;
  auto flush = [&](size_t end) {
    if (end > start) words.push_back(name.substr(start, end - start));
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      flush(i);
      start = i + 1;
    } else if (i > start && std::isupper(c) && std::islower(static_cast<unsigned char>(name[i - 1]))) {
      flush(i);
      start = i;
    }
  }
  flush(name.size());
  return words;
}

// A key that names a service and then its secret: SNYK_TOKEN, HEROKU_API_KEY,
// hubspotToken, kucoin_secret. Such services issue UUIDs as keys, while a
// UUID after a name of a role (session, message, request, idempotency)
// identifies something. `keyword_at` is where the secret word starts.
bool NamesServiceSecret(std::string_view name, size_t keyword_at) {
  std::vector<std::string_view> words = NameWords(name.substr(0, std::min(keyword_at, name.size())));
  if (!words.empty() && core::ASCIILower(words.back()) == "api") words.pop_back();
  if (words.empty()) return false;
  const std::string_view word = words.back();
  if (word.size() < 3 || !std::isalpha(static_cast<unsigned char>(word.front()))) return false;
  static const char* const kRoles[] = {
      "access", "account", "admin", "app", "application", "auth", "bearer", "bucket", "build", "cache", "call",
      "chat", "client", "cluster", "confirm", "confirmation", "continuation", "conversation", "correlation", "csrf",
      "customer", "data", "default", "deploy", "device", "download", "encryption", "entity", "env", "event", "file",
      "form", "group", "idempotency", "instance", "invite", "invitation", "item", "job", "join", "license", "lock",
      "login", "magic", "master", "message", "msg", "next", "node", "nonce", "notification", "object", "order",
      "org", "page", "pagination", "parent", "partition", "password", "payment", "prev", "previous", "primary",
      "private", "project", "public", "push", "query", "queue", "record", "refresh", "registration", "request",
      "req", "reset", "resource", "response", "root", "row", "run", "search", "secret", "service", "session",
      "share", "sign", "signing", "sort", "span", "state", "storage", "store", "sync", "task", "team", "tenant",
      "test", "thread", "ticket", "tool", "trace", "tracking", "transaction", "upload", "user", "verification",
      "verify", "webhook", "workspace", "xsrf",
  };
  const std::string w = core::ASCIILower(word);
  for (const char* r : kRoles) {
    if (w == r) return false;
  }
  return true;
}

// A UUID drawn at random, not a placeholder or a pattern typed by hand.
bool RandomUuid(std::string_view v) {
  return !IsPlaceholder(v) && !LooksFilled(v) && ShannonEntropy(v) >= 3.0;
}

// The words (letters and blanks) at the end of text mention a cache.
bool AfterWordsAboutCache(std::string_view text) {
  size_t i = text.size();
  while (i > 0 && (std::isalpha(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == ' ')) --i;
  return core::ASCIILower(text.substr(i)).find("cache") != std::string::npos;
}

// A struct as Go prints it with its field names, up to the field that
// follows: "&{ID:6 Ref:refs/heads/main " (each Name:value then a blank).
// Where the struct opens, or npos.
size_t StructFieldsBefore(std::string_view before) {
  const size_t open = before.rfind('{');
  if (open == std::string_view::npos) return open;
  for (std::string_view fields = before.substr(open + 1); !fields.empty();) {
    const size_t blank = fields.find(' ');
    const size_t colon = fields.find(':');
    if (blank == std::string_view::npos || colon == 0 || colon > blank ||
        !std::isupper(static_cast<unsigned char>(fields[0])))
      return std::string_view::npos;
    const std::string_view field = fields.substr(0, blank);
    if (!std::all_of(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; }) ||
        field.find('}') != std::string_view::npos)
      return std::string_view::npos;
    fields.remove_prefix(blank + 1);
  }
  return open > 0 && before[open - 1] == '&' ? open - 1 : open;
}

// Continuous-integration logs name their cache entries in prose ("Cache
// saved with key: setup-uv-1-x86_64-...", "Cache not found for input keys:
// ..."): the bare word key after a sentence about a cache. They print them
// as Go structs too ("deleted cache: &{ID:6 Key:setup-uv-1-...}"): the
// field Key of a struct printed after such a sentence. `near` is the end
// of `before`, as far back as a sentence is read.
bool CacheKeyInLog(std::string_view name, size_t keyword_at, std::string_view near, std::string_view before) {
  const std::string key = core::ASCIILower(name);
  if (keyword_at != 0 || (key != "key" && key != "keys")) return false;
  if (AfterWordsAboutCache(near)) return true;
  if (name != "Key") return false;
  size_t i = StructFieldsBefore(before);
  if (i == std::string_view::npos) return false;
  while (i > 0 && (before[i - 1] == ' ' || before[i - 1] == ':')) --i;
  return AfterWordsAboutCache(before.substr(0, i));
}

}  // namespace

bool GenericApiKey(std::string_view v, std::string_view match, std::string_view wide, std::string_view) {
  if (v.size() < 10 || v.size() > 1024) return false;
  // The name and its neighbours are read in the 32 bytes before the match;
  // the rule hands over more for a struct printed around the name.
  const std::string_view before = wide.substr(wide.size() - std::min<size_t>(wide.size(), 32));
  if (!KeywordIsAWord(match, before)) return false;
  size_t keyword_at = 0;
  const std::string name = KeyName(v, match, before, &keyword_at);
  if (NonSecretKeyName(name, keyword_at)) return false;
  // A quoted pair ("token", "value") only when the key is a whole quoted
  // string and the value is closed by a quote: two neighbours in a list of
  // strings are not a key and its value.
  const size_t at = match.rfind(v);
  if (at != std::string_view::npos && match.substr(0, at).find(',') != std::string_view::npos) {
    const size_t name_start = before.size() - keyword_at;
    size_t open = name_start;
    while (open > 0 && before[open - 1] == '\\') --open;  // escaped quote
    bool key_quoted = open > 0 && std::strchr("\"'`", before[open - 1]) != nullptr;
    // ...and opens a call or a pair: ("x-api-key", "..."), ["token", "..."].
    size_t lead = key_quoted ? open - 1 : 0;
    while (lead > 0 && (before[lead - 1] == ' ' || before[lead - 1] == '\\')) --lead;
    key_quoted = key_quoted && lead > 0 && std::strchr("([{", before[lead - 1]) != nullptr;
    const bool value_closed = at + v.size() < match.size() && std::strchr("\"'`\\", match[at + v.size()]) != nullptr;
    if (!key_quoted || !value_closed) return false;
  }
  if (IsUuid(v)) return NamesServiceSecret(name, keyword_at) && RandomUuid(v);
  if (IsBase64OfText(v) || CacheKeyInLog(name, keyword_at, before, wide)) return false;
  // E-mail addresses and user@host.
  const size_t at_sign = v.find('@');
  if (at_sign != std::string_view::npos && v.find('.', at_sign) != std::string_view::npos &&
      IsCodeLike(v.substr(0, at_sign)) && IsCodeLike(v.substr(at_sign + 1)))
    return false;
  // Names of key types (ssh-ed25519, ecdsa-sha2-nistp256).
  if (v.starts_with("ssh-") || v.starts_with("ecdsa-") || v.starts_with("sk-ssh-")) return false;
  // Short values need more to show they are random.
  if (v.size() < 16 && (ShannonEntropy(v) < 3.0 || !(HasDigit(v) && HasAlpha(v)))) return false;
  // .NET assembly names carry a public key token, which is public.
  const std::string head = core::ASCIILower(std::string(before) + std::string(match.substr(0, 14)));
  if (head.find("publickeytoken") != std::string::npos) return false;
  if (std::strchr("-.~=", v.front())) return false;  // options, relative paths, operators
  if (IsPlaceholder(v)) return false;
  if (IsWordy(v)) return false;
  // Code: a dotted chain of names (config.apiKey, Base.url_encode64).
  if (HasChainSeparator(v) && IsIdentifierChain(v)) return false;
  // Version strings and dotted names (1.2.3, com.example.v2).
  if (std::count(v.begin(), v.end(), '.') >= 2 && v.find_first_of("+/=") == std::string_view::npos &&
      std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; })) {
    // JWT-like values (long dotted base64url) remain candidates.
    if (v.size() < 40) return false;
  }
  return LooksRandom(v, 3.5);
}

bool GenericPassword(std::string_view v, std::string_view match, std::string_view, std::string_view) {
  if (v.size() < 6 || v.size() > 256) return false;
  // Settings about passwords rather than passwords (password_encryption,
  // PASSWORD_MIN_LENGTH, password_hash_algorithm).
  const std::string key = core::ASCIILower(match.substr(0, match.rfind(v)));
  for (const char* w : {"encrypt", "hash", "length", "policy", "algorithm", "reset", "expir", "prompt",
                        "label", "hint", "field", "strength", "rule", "type", "format", "file"}) {
    if (key.find(w) != std::string::npos) return false;
  }
  if (IsPlaceholder(v)) return false;
  // Paths, options, operators, pointers; selectors and cut-off names.
  if (std::strchr("/~.-=!@:^+", v.front()) || std::strchr(":=.", v.back())) return false;
  const std::string l = core::ASCIILower(v);
  // The field's own name (password_hash, netrw_passwd) and schema words.
  for (const char* w : {"password", "passwd", "pwd"}) {
    if (l.find(w) != std::string::npos) return false;
  }
  for (const char* w : {"none", "null", "undefined", "required", "optional", "string", "hidden", "changeit"}) {
    if (l == w) return false;
  }
  // Numbers and versions, URLs (their own rules take the credentials) and
  // e-mail addresses.
  if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; })) return false;
  if (v.find("://") != std::string_view::npos) return false;
  const size_t at_sign = v.find('@');
  if (at_sign != std::string_view::npos && at_sign > 0 && v.find('.', at_sign) != std::string_view::npos &&
      IsCodeLike(v.substr(0, at_sign)) && IsCodeLike(v.substr(at_sign + 1)))
    return false;
  // Was the value quoted? The character before it in the match.
  const size_t at = match.rfind(v);
  const bool quoted = at != std::string_view::npos && at > 0 &&
                      (match[at - 1] == '"' || match[at - 1] == '\'' || match[at - 1] == '`');
  if (quoted) {
    // A string literal: anything but a dotted name (auth.password.label).
    if (HasChainSeparator(v) && IsIdentifierChain(v)) return false;
    // A name of words joined by "_" (ScreenSave_Data) is a key, not a value.
    if (v.find('_') != std::string_view::npos && IsWordy(v)) return false;
    return ShannonEntropy(v) >= 2.5;
  }
  // Unquoted: names and expressions are code unless they look random.
  if (IsCodeLike(v)) {
    return !IsWordy(v) && v.size() >= 8 && LooksRandom(v, 3.0);
  }
  return ShannonEntropy(v) >= 2.2;
}

bool BearerToken(std::string_view v, std::string_view, std::string_view, std::string_view) {
  return v.size() >= 20 && !IsPlaceholder(v) && !IsWordy(v) && LooksRandom(v, 3.0);
}

// Basic credentials: base64 of printable "user:password".
bool BasicCredentials(std::string_view v, std::string_view, std::string_view, std::string_view) {
  std::string decoded;
  if (!DecodeBase64(v, false, &decoded)) return false;
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos || colon + 1 >= decoded.size()) return false;
  return std::all_of(decoded.begin(), decoded.end(),
                     [](unsigned char c) { return c >= 0x20 && c < 0x7f; }) &&
         !IsPlaceholder(decoded.substr(colon + 1));
}

// user:password from a URL or a command line.
bool UserPassword(std::string_view v, std::string_view match, std::string_view, std::string_view) {
  // Documentation URLs (user:pass@example.com) are not credentials.
  const size_t at = match.find(v);
  if (at != std::string_view::npos && at + v.size() < match.size() && match[at + v.size()] == '@') {
    const std::string host = core::ASCIILower(match.substr(at + v.size() + 1));
    for (const char* d : {"example.com", "example.org", "example.net"}) {
      if (host.ends_with(d)) return false;
    }
  }
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos || v.size() > 512) return false;
  std::string_view user = v.substr(0, colon), pass = v.substr(colon + 1);
  if (pass.empty() || IsPlaceholder(pass)) return false;
  if (!user.empty() && (user.front() == '$' || user.front() == '<' || user.front() == '{')) return false;
  const std::string l = core::ASCIILower(pass);
  static const char* const kPlaceholders[] = {"password", "pass", "passwd", "pwd", "secret", "pw",
                                              "token", "apikey", "api_key", "xxx"};
  for (const char* w : kPlaceholders) {
    if (l == w) return false;
  }
  // Numbers only (ports, uid:gid) are not passwords.
  return !std::all_of(pass.begin(), pass.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The rules below check the character before their match themselves, which
// keeps their patterns starting at their keyword.
namespace {

bool LastIsOneOf(std::string_view before, const char* set) {
  return !before.empty() && std::strchr(set, before.back()) != nullptr;
}
bool IsTokenChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }

}  // namespace

// sig= as a query parameter (?sig=, &sig=, ;sig=).
bool QueryParameter(std::string_view secret, std::string_view, std::string_view before, std::string_view) {
  return LastIsOneOf(before, "?&;") && !LooksFilled(secret);
}

bool AzureClientSecret(std::string_view secret, std::string_view, std::string_view before, std::string_view) {
  return (before.empty() || !(IsTokenChar(static_cast<unsigned char>(before.back())) || before.back() == '~' ||
                              before.back() == '.')) &&
         !LooksFilled(secret);
}

// key-<hex> on its own, not the end of a longer name (cache-key-<md5>).
bool MailgunKey(std::string_view secret, std::string_view match, std::string_view before, std::string_view) {
  return (before.empty() || !IsTokenChar(static_cast<unsigned char>(before.back()))) &&
         ContextValue(secret, match, before, {});
}

// --some-token VALUE as a command-line option (after a blank).
bool CliSecret(std::string_view secret, std::string_view match, std::string_view before, std::string_view) {
  return (before.empty() || std::isspace(static_cast<unsigned char>(before.back()))) &&
         GenericApiKey(secret, match, before, {});
}

// A token in a header or a command: random, not a template or a name.
bool HeaderValue(std::string_view v, std::string_view, std::string_view, std::string_view) {
  return v.size() >= 8 && !IsPlaceholder(v) && !IsWordy(v) && !LooksFilled(v) && !IsBase64OfText(v) &&
         ShannonEntropy(v) >= (v.size() < 16 ? 2.5 : 3.0) && (HasDigit(v) || v.size() >= 20);
}

// A client or application ID of a chat platform (not a channel, guild,
// user, role or message ID, which are public).
bool DiscordClientId(std::string_view v, std::string_view match, std::string_view before, std::string_view) {
  const std::string key = core::ASCIILower(KeyName(v, match, before));
  for (const char* w : {"channel", "guild", "server", "user", "role", "message", "emoji", "webhook", "thread"}) {
    if (key.find(w) != std::string::npos) return false;
  }
  return !LooksFilled(v) && v.find("1234567890") == std::string_view::npos;
}

// One value of the data of a Kubernetes Secret manifest: the line lies under
// "data:" or "stringData:" of a document whose kind is Secret.
bool KubernetesSecretValue(std::string_view v, std::string_view match, std::string_view before,
                           std::string_view after) {
  if (IsPlaceholder(v) || LooksFilled(v)) return false;
  // The kind of the document: the last "kind:" before the value, else the
  // first after it; 0 when there is none, 1 for Secret, -1 for another kind.
  auto kind_in = [](std::string_view t, bool last) {
    const std::string l = core::ASCIILower(t);
    const size_t at = last ? l.rfind("kind:") : l.find("kind:");
    if (at == std::string::npos) return 0;
    size_t i = at + 5;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t' || l[i] == '"' || l[i] == '\'' || l[i] == '\\')) ++i;
    return l.compare(i, 6, "secret") == 0 && (i + 6 == l.size() || !std::isalnum(static_cast<unsigned char>(l[i + 6])))
               ? 1
               : -1;
  };
  // The block: walking up from the value's line, the first line indented
  // less than it is "data:" or "stringData:" (JSON text breaks lines with \n).
  auto lines_of = [](std::string_view t) {
    std::string norm(t);
    for (size_t at = norm.find("\\n"); at != std::string::npos; at = norm.find("\\n", at + 1)) norm.replace(at, 2, "\n");
    return norm;
  };
  size_t indent = 0;
  {
    size_t i = 0;
    while (i < match.size() && (match[i] == '\n' || match[i] == '\\' || match[i] == 'n')) ++i;
    while (i + indent < match.size() && (match[i + indent] == ' ' || match[i + indent] == '\t')) ++indent;
  }
  const std::string up = lines_of(before);
  bool in_block = false;
  for (size_t end = up.size(); end > 0;) {
    const size_t nl = up.rfind('\n', end - 1);
    const size_t start = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line = std::string_view(up).substr(start, end - start);
    end = nl == std::string::npos ? 0 : nl;
    size_t ind = 0;
    while (ind < line.size() && (line[ind] == ' ' || line[ind] == '\t')) ++ind;
    std::string_view content = core::TrimRightBytes(line.substr(ind), " \r");
    if (content.empty()) continue;
    if (ind >= indent) continue;
    in_block = content == "data:" || content == "stringData:";
    break;
  }
  if (!in_block) return false;
  // A Secret's document: its kind is before the block or after it.
  const size_t doc = before.rfind("\n---");
  std::string_view head = doc == std::string_view::npos ? before : before.substr(doc);
  const size_t next_doc = after.find("\n---");
  std::string_view tail = next_doc == std::string_view::npos ? after : after.substr(0, next_doc);
  const int before_kind = kind_in(head, true);
  return before_kind != 0 ? before_kind > 0 : kind_in(tail, false) > 0;
}

// An app access token: the secret after the app ID is random.
bool RandomBodyAfterBar(std::string_view v, std::string_view, std::string_view before, std::string_view) {
  if (!before.empty() && (std::isalnum(static_cast<unsigned char>(before.back())) || before.back() == '|'))
    return false;
  const size_t bar = v.find_first_of("|%");
  size_t skip = 1;
  if (v[bar] == '%' && v.size() > bar + 2 && v[bar + 1] == '7' && (v[bar + 2] == 'C' || v[bar + 2] == 'c')) skip = 3;
  std::string_view body = v.substr(bar + skip);
  return !IsPlaceholder(body) && !LooksFilled(body) && !IsWordy(body) && ShannonEntropy(body) >= 3.0;
}

// Legacy chat tokens: prefixed tokens whose body (after xoxa- or xoxa-2-)
// does not read as words (xoxa-something-here).
bool LegacyToken(std::string_view v, std::string_view m, std::string_view b, std::string_view a) {
  std::string_view body = v.substr(5);
  if (body.size() > 2 && std::isdigit(static_cast<unsigned char>(body[0])) && body[1] == '-') body.remove_prefix(2);
  return !IsWordy(body) && PrefixedToken(v, m, b, a);
}

// Vault tokens: hvs., hvb. and hvr. name theirs; the legacy form (s. and 24
// characters) only when it reads random, as code such as
// s.ProtocolBufferMessage shares its shape.
bool VaultToken(std::string_view v, std::string_view m, std::string_view b, std::string_view a) {
  if (v.starts_with("s.")) {
    std::string_view body = v.substr(2);
    return HasUpper(body) && HasLower(body) && HasDigit(body) && !IsWordy(body) && ShannonEntropy(body) >= 3.5 &&
           !LooksFilled(body);
  }
  return PrefixedToken(v, m, b, a);
}

// ntn_ names its token; secret_ is a word that other values begin with.
bool NotionToken(std::string_view v, std::string_view m, std::string_view b, std::string_view a) {
  return v.starts_with("ntn_") ? PrefixedToken(v, m, b, a) : ContextValue(v, m, b, a);
}

// sq0atp- names its token; EAAA also begins runs of base64 of zero bytes.
bool SquareAccessToken(std::string_view v, std::string_view m, std::string_view b, std::string_view a) {
  return v.starts_with("sq0atp-") ? PrefixedToken(v, m, b, a) : NotFiller(v, m, b, a);
}

// Values found through a key name whose alphabet may lack digits.
bool KeyedValue(std::string_view v, std::string_view, std::string_view, std::string_view) {
  return !IsPlaceholder(v) && !LooksFilled(v) && !IsWordy(v) &&
         ShannonEntropy(v) >= 0.6 * std::log2(static_cast<double>(std::max<size_t>(v.size(), 2)));
}

namespace {

// Numeric client IDs: not filler or a counting sequence.
bool NumericId(std::string_view v, std::string_view, std::string_view, std::string_view) {
  return !LooksFilled(v) && v.find("123456") == std::string_view::npos && ShannonEntropy(v) >= 2.5;
}

}  // namespace

// An application's client ID, not the ID of a workspace, project or task
// (all 16 digits long).
bool AsanaClientId(std::string_view v, std::string_view match, std::string_view before, std::string_view after) {
  const std::string key = core::ASCIILower(KeyName(v, match, before));
  return (key.find("client") != std::string::npos || key.find("app") != std::string::npos) &&
         NumericId(v, match, before, after);
}

// A JSON Web Token: not glued to a longer word, not a published sample.
bool WebToken(std::string_view v, std::string_view, std::string_view before, std::string_view) {
  if (!before.empty()) {
    const unsigned char c = static_cast<unsigned char>(before.back());
    if (std::isalpha(c) || c == '_' || c == '-' || c == '.') return false;
  }
  return !IsPlaceholder(v) && !LooksFilled(v);
}

namespace {

// Header, payload and signature of a web token, as the jwt rule finds them:
// base64 segments of at least ten characters (the first two begin with
// "ey", a JSON object) joined by dots.
bool IsWebTokenText(std::string_view t) {
  for (int part = 0; part < 3; ++part) {
    const size_t dot = t.find('.');
    if ((part < 2) == (dot == std::string_view::npos)) return false;
    std::string_view seg = t.substr(0, dot);
    if (part < 2 && !seg.starts_with("ey")) return false;
    for (int pad = 0; pad < 2 && seg.ends_with('='); ++pad) seg.remove_suffix(1);
    if (seg.size() < (part < 2 ? 12 : 10)) return false;
    for (unsigned char c : seg) {
      if (!std::isalnum(c) && !std::strchr("_/+-", c)) return false;
    }
    t = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  }
  return true;
}

}  // namespace

// A web token encoded once more in base64 (Kubernetes secrets and some
// configuration files hold them so): a whole value, not a piece of a longer
// base64 text, whose bytes are a token the jwt rule would take.
bool WrappedWebToken(std::string_view v, std::string_view m, std::string_view before, std::string_view a) {
  if (!before.empty() && std::strchr("+/_-", before.back())) return false;
  std::string token;
  if (!DecodeBase64(v, true, &token)) return false;
  // echo prints a line feed after the token it encodes.
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  return IsWebTokenText(token) && WebToken(token, m, {}, a);
}

// A password assigned in configuration syntax (password = "..."): any
// literal that is not a template, a reference or a word of the schema.
bool AssignedPassword(std::string_view v, std::string_view, std::string_view, std::string_view) {
  if (v.size() < 8 || IsPlaceholder(v) || LooksFilled(v)) return false;
  const std::string l = core::ASCIILower(v);
  for (const char* w : {"password", "string", "required", "sensitive"}) {
    if (l == w) return false;
  }
  if (HasChainSeparator(v) && IsIdentifierChain(v)) return false;
  return ShannonEntropy(v) >= 2.5;
}

}  // namespace vellumark::redact
