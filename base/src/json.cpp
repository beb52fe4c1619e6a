/*
 * Turns JSON text into library values under caller-chosen limits, and writes values and strings
 * back as JSON. Both parse functions share one template: it screens the raw bytes, then streams
 * the text through a handler that can stop the parse by returning false and keeps the reason for
 * the caller. Errors in the text come back as strings rather than exceptions.
 */
#include "base/src/json.hpp"

#include <set>
#include <vector>

namespace kelvro_base {

namespace {

// Builds the value in one pass while checking depth and duplicate keys. The
// library's callback-driven parser is not used: it rescans the enclosing
// array at every object end, which is quadratic in the length of an array of
// objects.
template <class J>
class StrictDomParser : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  // The false tells the base not to throw on errors. The options are held by reference, so they
  // must outlive the parser.
  StrictDomParser(J& result, const JsonOptions& opts) : Base(result, false), opts_(opts) {}
  const std::string& problem() const { return problem_; }

  // Pushes one key set per open object; arrays push none, so the top set belongs to the innermost
  // open object. In {"a":[{"a":1}],"a":2} the inner "a" lands in its own set, and the last "a" is
  // the duplicate.
  bool start_object(std::size_t n) {
    if (!deeper()) return false;
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool key(typename J::string_t& k) {
    // With the option off nothing is recorded, and the last value of a repeated key wins.
    if (opts_.refuse_duplicate_keys && !keys_.empty() && !keys_.back().insert(k).second) {
      problem_ = "duplicate field `" + k + "`";
      return false;
    }
    return Base::key(k);
  }
  bool end_object() {
    --depth_;
    if (!keys_.empty()) keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (!deeper()) return false;
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (problem_.empty()) problem_ = ex.what();
    return false;
  }

 private:
  // Objects and arrays count together, before the container is built: with a limit of 2, [[1]]
  // passes and [[[1]]] stops at the third bracket.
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
  // The library skips a leading byte order mark silently, so it has to be caught here. The casts
  // matter where char is signed: 0xEF would compare as negative.
  if (opts.refuse_bom && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return fail(std::string("byte order mark before JSON text"));
  // The JSON reader takes a raw NUL byte for the end of the input, which would
  // let anything after it pass unread. JSON text never contains one (inside
  // strings it must be escaped), so it is refused outright.
  if (text.find('\0') != std::string_view::npos) return fail(std::string("NUL byte in JSON text"));
  try {
    J root;
    StrictDomParser<J> parser(root, opts);
    // The true makes the parser insist on the end of input after the value, so "1 2" fails; the
    // false keeps comments an error.
    if (!J::sax_parse(text.begin(), text.end(), &parser, nlohmann::detail::input_format_t::json,
                      true, false)) {
      if (!parser.problem().empty()) return fail(parser.problem());
      return fail(std::string("invalid JSON text"));
    }
    return root;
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
  // Invalid UTF-8 is written as U+FFFD; the default handler would throw. Other non-ASCII text
  // stays unescaped.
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
    // The parser stores 5 as unsigned and -5 as signed; both get the same name.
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
  // A non-object gives the same result as an object with no unknown member, so callers must check
  // the type themselves.
  if (!obj.is_object()) return std::nullopt;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (auto a : allowed)
      if (it.key() == a) known = true;
    if (!known) return it.key();
  }
  return std::nullopt;
}

// Appends to what out already holds. Bytes from 0x80 up are copied without checking that they form
// UTF-8.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace kelvro_base
