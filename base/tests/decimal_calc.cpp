// Reads "op a b" lines and prints one result line each, for comparing the
// decimal arithmetic against an independent implementation.
//   add|sub|mul|div|floor A B  -> "ok TEXT" or "err KIND"
//   round|trunc A DP           -> "ok TEXT"
//   cmp A B                    -> "ok -1|0|1"
//   parse A                    -> "ok TEXT NORMALIZED" or "err KIND"
#include <iostream>
#include <sstream>
#include <string>

#include "base/src/decimal.hpp"

using kelvro_base::Decimal;
using kelvro_base::DecimalError;

namespace {

const char* kind(DecimalError e) {
  switch (e) {
    case DecimalError::Invalid:
      return "Invalid";
    case DecimalError::Overflow:
      return "Overflow";
    case DecimalError::DivisionByZero:
      return "DivisionByZero";
    case DecimalError::InvalidStep:
      return "InvalidStep";
  }
  return "Unknown";
}

std::string show(const kelvro_base::Result<Decimal, DecimalError>& r) {
  if (!r) return std::string("err ") + kind(r.error());
  return "ok " + r->to_string();
}

std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string op, a, b;
  in >> op >> a >> b;
  auto x = Decimal::parse(a);
  if (op == "parse")
    return x ? "ok " + x->to_string() + " " + x->normalized().to_string() : show(x);
  if (!x) return "bad operand " + a;
  if (op == "round" || op == "trunc") {
    auto dp = static_cast<std::uint32_t>(std::stoul(b));
    return "ok " + (op == "round" ? x->round_dp(dp) : x->truncate_dp(dp)).to_string();
  }
  auto y = Decimal::parse(b);
  if (!y) return "bad operand " + b;
  if (op == "add") return show(x->add(*y));
  if (op == "sub") return show(x->sub(*y));
  if (op == "mul") return show(x->mul(*y));
  if (op == "div") return show(x->div(*y));
  if (op == "floor") return show(x->floor_to_step(*y));
  if (op == "cmp") {
    auto c = *x <=> *y;
    return std::string("ok ") + (c < 0 ? "-1" : c > 0 ? "1" : "0");
  }
  return "bad op " + op;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) std::cout << run(line) << '\n';
  return 0;
}
