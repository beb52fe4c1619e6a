#include "base/src/json.hpp"

#include <set>
#include <vector>

namespace kelvro_base {

namespace {

// Checking pass: depth, duplicate keys and the grammar, without building a
// value. Kept separate from building because nlohmann's callback-driven DOM
// parser rescans the enclosing array at every object end, which is quadratic
// in the length of an array of objects.
class StrictChecker {
 public:
  explicit StrictChecker(const JsonOptions& opts) : opts_(opts) {}
  const std::string& problem() const { return problem_; }

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (!deeper()) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    if (opts_.refuse_duplicate_keys && !keys_.empty() && !keys_.back().insert(k).second) {
      problem_ = "duplicate field `" + k + "`";
      return false;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    if (!keys_.empty()) keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return deeper(); }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    problem_ = ex.what();
    return false;
  }

 private:
  bool deeper() {
    if (++depth_ > opts_.max_depth) {
      problem_ = "nesting deeper than " + std::to_string(opts_.max_depth);
      return false;
    }
    return true;
  }
  const JsonOptions& opts_;
  std::vector<std::set<std::string>> keys_;
  std::string problem_;
  int depth_ = 0;
};

template <class J>
Result<J, std::string> parse_impl(std::string_view text, const JsonOptions& opts) {
  if (opts.refuse_bom && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return fail(std::string("byte order mark before JSON text"));
  // The JSON reader takes a raw NUL byte for the end of the input, which would
  // let anything after it pass unread. JSON text never contains one (inside
  // strings it must be escaped), so it is refused outright.
  if (text.find('\0') != std::string_view::npos)
    return fail(std::string("NUL byte in JSON text"));
  try {
    StrictChecker checker(opts);
    if (!Json::sax_parse(text.begin(), text.end(), &checker, nlohmann::detail::input_format_t::json,
                         true, false)) {
      if (!checker.problem().empty()) return fail(checker.problem());
      return fail(std::string("invalid JSON text"));
    }
    return J::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const std::exception& e) {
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
