// The normalised session model every provider produces and every writer
// consumes. Its JSON form is a wire format (the session-data document).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::spi::schema {

inline constexpr const char* kSchemaVersion = "1.0";

// Free map of string keys to any JSON value. Encoded with sorted keys.
using Map = encoding::Value;

struct ProviderInfo {
  std::string ID;
  std::string Name;
  std::string Version;
  bool operator==(const ProviderInfo&) const = default;
};

struct ContentPart {
  std::string Type;  // "text" or "thinking"
  std::string Text;
  bool operator==(const ContentPart&) const = default;
};

struct ToolInfo {
  std::string Name;
  std::string Type;  // write, read, search, shell, task, generic, unknown
  std::string UseID;
  Map Input;   // object or null
  Map Output;  // object or null
  std::optional<std::string> Summary;
  std::optional<std::string> FormattedMarkdown;
  bool operator==(const ToolInfo&) const = default;
};

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CachedInputTokens = 0;
  int64_t ReasoningOutputTokens = 0;
  int64_t CachedTokens = 0;
  int64_t ThoughtTokens = 0;
  int64_t ToolTokens = 0;
  int64_t ThinkingTokens = 0;
  bool operator==(const Usage&) const = default;
};

// An optional value kept behind a pointer, with the parts of
// std::optional's interface in use. Most messages carry no tool call and
// no usage: kept inline, those two would make up two thirds of every
// message, and sessions hold hundreds of thousands of messages.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const std::optional<T>& o) : p_(o ? std::make_unique<T>(*o) : nullptr) {}
  Boxed(std::optional<T>&& o) : p_(o ? std::make_unique<T>(std::move(*o)) : nullptr) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  Boxed& operator=(const T& v) {
    if (p_) {
      *p_ = v;
    } else {
      p_ = std::make_unique<T>(v);
    }
    return *this;
  }
  Boxed& operator=(T&& v) {
    if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<T>(std::move(v));
    }
    return *this;
  }
  Boxed& operator=(std::optional<T>&& o) {
    if (o) return *this = std::move(*o);
    p_.reset();
    return *this;
  }
  Boxed& operator=(const std::optional<T>& o) {
    if (o) return *this = *o;
    p_.reset();
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) { return !a.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct Message {
  std::string ID;
  std::string Timestamp;
  std::string Role;  // "user" or "agent"
  std::string Model;
  std::vector<ContentPart> Content;
  Boxed<ToolInfo> Tool;
  std::vector<std::string> PathHints;
  Boxed<schema::Usage> Usage;
  Map Metadata;

  // The boolean metadata key isSidechain.
  bool IsSidechain() const;
  bool operator==(const Message&) const = default;
};

struct Exchange {
  std::string ExchangeID;
  std::string StartTime;
  std::string EndTime;
  // nullopt encodes as null, an empty vector as [].
  std::optional<std::vector<Message>> Messages;
  Map Metadata;
  bool operator==(const Exchange&) const = default;
};

struct SessionData {
  std::string SchemaVersion = kSchemaVersion;
  ProviderInfo Provider;
  std::string SessionID;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string Slug;
  std::string WorkspaceRoot;
  std::vector<std::string> Notes;
  std::optional<std::vector<Exchange>> Exchanges;

  // Logs every schema violation as a warning; true when there is none.
  bool Validate() const;
  bool operator==(const SessionData&) const = default;
};

// Per-part checks that Validate runs.
bool ValidateMessage(const Message& m, int exchange_index, int message_index);
bool ValidateContentPart(const ContentPart& p, int exchange_index, int message_index, int part_index);
bool ValidateTool(const ToolInfo& t, int exchange_index, int message_index);

// Compact JSON form (the session-data document).
std::string EncodeSessionData(const SessionData& s);
void EncodeSessionDataTo(std::string& out, const SessionData& s);
// Decodes the JSON form (strict record rules of the encoding layer).
core::Result<SessionData> DecodeSessionData(std::string_view json);
core::Result<SessionData> DecodeSessionData(const encoding::Value& v);
// Text arguments would otherwise convert to both a view and a Value.
inline core::Result<SessionData> DecodeSessionData(const char* json) {
  return DecodeSessionData(std::string_view(json));
}
inline core::Result<SessionData> DecodeSessionData(const std::string& json) {
  return DecodeSessionData(std::string_view(json));
}

// Value under key when held as a number (a double is truncated toward zero);
// 0 when the map is absent, the key missing or of another type.
int64_t GetIntFromMap(const Map& m, std::string_view key);

}  // namespace vellumark::spi::schema
