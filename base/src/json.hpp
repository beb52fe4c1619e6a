// JSON reading and writing for outside input and fixed wire formats.
//
// The strict reader refuses duplicate keys, a leading byte-order mark and
// nesting deeper than kMaxJsonDepth, and never lets an exception escape.
// The compact writer keeps insertion order (ordered_json) and UTF-8 text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace kelvro_base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 64;

struct JsonOptions {
  bool refuse_duplicate_keys = true;
  bool refuse_bom = true;
  int max_depth = kMaxJsonDepth;
};

// Parses text as one JSON value (trailing non-space bytes are an error). The
// error is the parser's message in plain text.
Result<Json, std::string> parse_json(std::string_view text, JsonOptions opts = {});
Result<OrderedJson, std::string> parse_json_ordered(std::string_view text, JsonOptions opts = {});

// Compact text (no spaces), members in the value's own order; invalid UTF-8
// inside strings is replaced rather than thrown on.
std::string dump_compact(const OrderedJson& v);
std::string dump_compact(const Json& v);

// Appends `text` as a JSON string literal (UTF-8 passed through, control
// characters escaped). It only appends: a caller that reserved room for the
// worst case (six bytes per input byte, plus two) keeps its buffer in place,
// so a secret written this way leaves no unzeroed copy behind.
void append_json_string(std::string& out, std::string_view text);

// Name of a JSON value's type as the error messages use it.
std::string_view json_type_name(const Json& v);

// Refuses any member of `obj` not listed in `allowed`: returns the first
// unknown key, if any.
std::optional<std::string> first_unknown_member(const Json& obj,
                                                std::initializer_list<std::string_view> allowed);

}  // namespace kelvro_base
