#include "base/src/json.hpp"

#include <set>
#include <vector>

namespace kelvro_base {

namespace {

template <class J>
Result<J, std::string> parse_impl(std::string_view text, const JsonOptions& opts) {
  if (opts.refuse_bom && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return fail(std::string("byte order mark before JSON text"));
  std::vector<std::set<std::string>> keys;
  std::string problem;
  int depth = 0;
  auto cb = [&](int, typename J::parse_event_t ev, J& parsed) -> bool {
    using E = typename J::parse_event_t;
    switch (ev) {
      case E::object_start:
      case E::array_start:
        if (++depth > opts.max_depth) {
          if (problem.empty()) problem = "nesting deeper than " + std::to_string(opts.max_depth);
          throw std::runtime_error(problem);
        }
        if (ev == E::object_start) keys.emplace_back();
        break;
      case E::object_end:
        --depth;
        if (!keys.empty()) keys.pop_back();
        break;
      case E::array_end:
        --depth;
        break;
      case E::key:
        if (opts.refuse_duplicate_keys && !keys.empty()) {
          auto k = parsed.template get<std::string>();
          if (!keys.back().insert(k).second) {
            if (problem.empty()) problem = "duplicate field `" + k + "`";
            throw std::runtime_error(problem);
          }
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    J v = J::parse(text.begin(), text.end(), cb, true, false);
    return v;
  } catch (const std::exception& e) {
    if (!problem.empty()) return fail(problem);
    return fail(std::string(e.what()));
  }
}

}  // namespace

Result<Json, std::string> parse_json(std::string_view text, JsonOptions opts) {
  return parse_impl<Json>(text, opts);
}

Result<OrderedJson, std::string> parse_json_ordered(std::string_view text, JsonOptions opts) {
  return parse_impl<OrderedJson>(text, opts);
}

std::string dump_compact(const OrderedJson& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string_view json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::number_integer:
      return "integer";
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    default:
      return "value";
  }
}

std::optional<std::string> first_unknown_member(const Json& obj,
                                                std::initializer_list<std::string_view> allowed) {
  if (!obj.is_object()) return std::nullopt;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (auto a : allowed)
      if (it.key() == a) known = true;
    if (!known) return it.key();
  }
  return std::nullopt;
}

}  // namespace kelvro_base
