// Exact base-10 numbers for money, weights, prices and quantities.
//
// A value is sign * mantissa / 10^scale with a 96-bit unsigned mantissa and a
// scale of 0..28. Every operation is exact when the result can be held; a
// result that cannot be held exactly is rounded half-to-even to the largest
// scale at which it fits; a result that cannot fit at all is an error value.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace kelvro_base {

enum class DecimalError {
  Invalid,         // text is not a plain decimal number
  Overflow,        // magnitude beyond 96 bits at scale 0, or more than 28 fraction digits
  DivisionByZero,  // divisor (or step) is zero
  InvalidStep,     // floor_to_step with a negative step
};

// Fixed display text of a DecimalError.
std::string_view display(DecimalError e);

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;

  constexpr Decimal() = default;

  // Integer value at scale 0.
  static Decimal from_int(std::int64_t v);

  // Plain decimal text: optional '+' or '-', at least one digit, optionally
  // '.' followed by at least one digit. With allow_exponent, an 'e' or 'E'
  // followed by an optionally signed integer is also accepted (the exponent
  // is folded into the scale). Nothing else is accepted: no spaces, no
  // leading '.', no "NaN"/"inf", no digit-less forms. The scale of the text
  // is kept ("0.2500" has scale 4). More than 28 fraction digits, or a value
  // beyond 96 bits, is Overflow: parsing never rounds.
  static Result<Decimal, DecimalError> parse(std::string_view text, bool allow_exponent = false);

  // Builds a value from its parts; Overflow when the mantissa exceeds 96 bits
  // or the scale exceeds 28.
  static Result<Decimal, DecimalError> from_parts(bool negative, unsigned __int128 mantissa,
                                                  std::uint32_t scale);

  // Plain text keeping the scale: 0.2500 stays "0.2500"; never an exponent.
  std::string to_string() const;

  // Same value with trailing fraction zeros removed (2.500 -> 2.5, 3.0 -> 3).
  Decimal normalized() const;

  bool is_zero() const { return mantissa_ == 0; }
  bool is_negative() const { return negative_ && mantissa_ != 0; }
  bool is_positive() const { return !negative_ && mantissa_ != 0; }
  std::uint32_t scale() const { return scale_; }
  unsigned __int128 mantissa() const { return mantissa_; }

  Decimal abs() const;
  Decimal negated() const;

  Result<Decimal, DecimalError> add(const Decimal& o) const;
  Result<Decimal, DecimalError> sub(const Decimal& o) const;
  Result<Decimal, DecimalError> mul(const Decimal& o) const;
  // Exact quotient at the smallest scale >= max(0, scale - o.scale) that holds
  // it; otherwise rounded half-to-even at the largest scale that fits.
  Result<Decimal, DecimalError> div(const Decimal& o) const;

  // Largest multiple of step that is <= this value (rounding toward negative
  // infinity). The result carries the step's scale where it fits. A zero step
  // is DivisionByZero, a negative one InvalidStep.
  Result<Decimal, DecimalError> floor_to_step(const Decimal& step) const;

  // Rounded half-to-even to at most `dp` fraction digits (values with fewer
  // digits are returned unchanged).
  Decimal round_dp(std::uint32_t dp) const;
  // Cut to at most `dp` fraction digits toward zero.
  Decimal truncate_dp(std::uint32_t dp) const;

  // Numeric comparison: 0.5 == 0.50. Zero has no sign.
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

  // Same value and same scale (what a round trip through text must keep).
  bool identical(const Decimal& o) const { return *this == o && scale_ == o.scale_; }

 private:
  constexpr Decimal(bool neg, unsigned __int128 m, std::uint32_t s)
      : negative_(neg && m != 0), mantissa_(m), scale_(s) {}
  friend struct DecimalOps;

  bool negative_ = false;
  unsigned __int128 mantissa_ = 0;  // always < 2^96
  std::uint32_t scale_ = 0;
};

}  // namespace kelvro_base
