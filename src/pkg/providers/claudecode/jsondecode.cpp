#include "pkg/providers/claudecode/jsondecode.h"

#include <simdjson.h>

#include <cmath>

namespace vellumark::providers::claudecode {

namespace {

// Integers beyond 2^53 are not held exactly by a 64-bit float.
constexpr int64_t kExactFloatInt = int64_t(1) << 53;

// Parser capacity kept between lines; a larger one is released by Trim.
constexpr size_t kKeepCapacity = 4u << 20;

encoding::Value Convert(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      simdjson::dom::object obj = e.get_object().value_unsafe();
      encoding::Object members;
      members.reserve(obj.size());
      for (auto field : obj) members.emplace_back(std::string(field.key), Convert(field.value));
      return encoding::Value(std::move(members));
    }
    case element_type::ARRAY: {
      simdjson::dom::array arr = e.get_array().value_unsafe();
      encoding::Array items;
      items.reserve(arr.size());
      for (auto item : arr) items.push_back(Convert(item));
      return encoding::Value(std::move(items));
    }
    case element_type::STRING:
      return encoding::Value(std::string(e.get_string().value_unsafe()));
    case element_type::INT64: {
      int64_t v = e.get_int64().value_unsafe();
      if (v >= -kExactFloatInt && v <= kExactFloatInt) return encoding::Value(v);
      return encoding::Value(static_cast<double>(v));
    }
    case element_type::UINT64:
      return encoding::Value(static_cast<double>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return encoding::Value(e.get_double().value_unsafe());
    case element_type::BOOL:
      return encoding::Value(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      break;
  }
  return encoding::Value();
}

}  // namespace

struct JSONDecoder::Impl {
  simdjson::dom::parser parser;
};

JSONDecoder::JSONDecoder() : impl_(std::make_unique<Impl>()) {}
JSONDecoder::~JSONDecoder() = default;

core::Result<encoding::Value> JSONDecoder::Decode(std::string_view text) {
  // simdjson needs padding after the text: it copies into its own padded
  // buffer, which is reused from line to line.
  auto doc = impl_->parser.parse(text.data(), text.size(), true);
  if (doc.error() == simdjson::SUCCESS) return Convert(doc.value_unsafe());
  if (doc.error() == simdjson::UTF8_ERROR ||
      doc.error() == simdjson::NUMBER_ERROR || doc.error() == simdjson::STRING_ERROR) {
    // Invalid UTF-8, lone surrogate escapes and numbers beyond 64 bits are
    // accepted by the shared JSON layer (U+FFFD, float).
    auto v = encoding::Parse(text);
    if (v) return v;
  }
  return core::Error::New(simdjson::error_message(doc.error()));
}

void JSONDecoder::Trim() {
  if (impl_->parser.capacity() > kKeepCapacity) impl_->parser = simdjson::dom::parser();
}

}  // namespace vellumark::providers::claudecode
