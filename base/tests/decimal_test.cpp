/*
 * Checks Decimal's parsing, error kinds, arithmetic and rounding. Results are mostly compared as
 * text, because equality ignores trailing zeros and would not notice a wrong scale.
 */
#include "base/src/decimal.hpp"

#include <gtest/gtest.h>

using kelvro_base::Decimal;
using kelvro_base::DecimalError;

namespace {
// value() throws on an error, so a mistyped operand fails the test at once.
Decimal D(const char* s) { return Decimal::parse(s).value(); }
}  // namespace

TEST(Decimal, ParseAndWriteKeepScale) {
  // The last two rows are the limits: 28 decimal places, and 2^96 - 1 as the largest value.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"0.2500", "0.2500"},
               {"-1.5", "-1.5"},
               {"+7", "7"},
               {"-0", "0"},
               {"007.10", "7.10"},
               {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
               {"79228162514264337593543950335", "79228162514264337593543950335"}};
  for (const auto& c : cases) {
    auto d = Decimal::parse(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(d->to_string(), c.out) << c.in;
  }
}

TEST(Decimal, ParseRefusesAnythingButPlainText) {
  // The last string is a byte-order mark before 1. It is split in two because the hex escape would
  // otherwise take in the digit.
  for (const char* s :
       {"", "-", ".5", "5.", "1e5", "NaN", "inf", " 1", "1 ", "1,5", "0x10", "--1", "1.2.3",
        "\xef\xbb\xbf"
        "1"})
    EXPECT_EQ(Decimal::parse(s).error(), DecimalError::Invalid) << s;
  // One above the largest value, then a 29th decimal place: both are well formed, hence Overflow
  // and not Invalid.
  EXPECT_EQ(Decimal::parse("79228162514264337593543950336").error(), DecimalError::Overflow);
  EXPECT_EQ(Decimal::parse("0.00000000000000000000000000001").error(), DecimalError::Overflow);
  // Exponents are accepted only when the second argument is true.
  EXPECT_EQ(Decimal::parse("1.5e-3", true)->to_string(), "0.0015");
  EXPECT_EQ(Decimal::parse("1.5E3", true)->to_string(), "1500");
}

TEST(Decimal, ArithmeticAndComparison) {
  EXPECT_EQ(D("0.5"), D("0.50"));
  EXPECT_LT(D("-2"), D("1"));
  EXPECT_EQ(D("2.500").normalized().to_string(), "2.5");
  EXPECT_EQ(D("3.0").normalized().to_string(), "3");
  // A sum keeps the larger scale, while a product adds the scales: 1.5 times -0.2 is -0.30.
  EXPECT_EQ(D("0.1").add(D("0.20"))->to_string(), "0.30");
  EXPECT_EQ(D("1").sub(D("1.5"))->to_string(), "-0.5");
  EXPECT_EQ(D("1.5").mul(D("-0.2"))->to_string(), "-0.30");
  EXPECT_EQ(D("1").div(D("3"))->to_string(), "0.3333333333333333333333333333");
  EXPECT_EQ(D("1.00").div(D("4"))->to_string(), "0.25");
  EXPECT_EQ(D("2").div(D("3"))->to_string(), "0.6666666666666666666666666667");
  EXPECT_EQ(D("1").div(D("0")).error(), DecimalError::DivisionByZero);
  EXPECT_EQ(D("79228162514264337593543950335").add(D("1")).error(), DecimalError::Overflow);
  EXPECT_EQ(D("12.3456").floor_to_step(D("0.01"))->to_string(), "12.34");
  EXPECT_EQ(D("5").floor_to_step(D("2"))->to_string(), "4");
  // A tie goes to the even neighbour; rounding half up would give 1 here.
  EXPECT_EQ(D("0.5").round_dp(0).to_string(), "0");
  EXPECT_EQ(D("1.5").round_dp(0).to_string(), "2");
}
