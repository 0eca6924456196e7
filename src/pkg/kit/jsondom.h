// The fast parser's elements behind JSONNode, for the kit's own .cpp files
// (it includes the parser's header, so nothing else includes it).
#pragma once

#include <simdjson.h>

#include <array>
#include <new>
#include <type_traits>

#include "pkg/kit/jsonrecord.h"

namespace vellumark::kit {

static_assert(sizeof(simdjson::dom::element) <= 16 && alignof(simdjson::dom::element) <= 8);
static_assert(std::is_trivially_copyable_v<simdjson::dom::element>);

struct JSONNodeAccess {
  // The node type by the parser's type mark, without a branch: decoders
  // build a node for every member they pass.
  static encoding::Type TypeOf(const simdjson::dom::element& e) {
    static constexpr auto kTypes = [] {
      std::array<encoding::Type, 128> t{};
      t.fill(encoding::Type::Null);
      t[static_cast<unsigned char>(simdjson::dom::element_type::ARRAY)] = encoding::Type::Array;
      t[static_cast<unsigned char>(simdjson::dom::element_type::OBJECT)] = encoding::Type::Object;
      t[static_cast<unsigned char>(simdjson::dom::element_type::INT64)] = encoding::Type::Number;
      t[static_cast<unsigned char>(simdjson::dom::element_type::UINT64)] = encoding::Type::Number;
      t[static_cast<unsigned char>(simdjson::dom::element_type::DOUBLE)] = encoding::Type::Number;
      t[static_cast<unsigned char>(simdjson::dom::element_type::STRING)] = encoding::Type::String;
      t[static_cast<unsigned char>(simdjson::dom::element_type::BOOL)] = encoding::Type::Bool;
      return t;
    }();
    return kTypes[static_cast<unsigned char>(e.type()) & 127];
  }
  static JSONNode Of(const simdjson::dom::element& e) {
    JSONNode n;
    n.has_dom_ = true;
    n.type_ = TypeOf(e);
    ::new (static_cast<void*>(n.dom_)) simdjson::dom::element(e);
    return n;
  }
  static const simdjson::dom::element& Dom(const JSONNode& n) {
    return *std::launder(reinterpret_cast<const simdjson::dom::element*>(n.dom_));
  }
};

}  // namespace vellumark::kit
