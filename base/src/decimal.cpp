/*
 * Does exact decimal arithmetic by turning mantissas into wide integers, working on those and
 * rounding once at the end. Big is the wide integer. DecimalOps::scaled brings operands to a
 * common scale, and DecimalOps::fit turns a wide result back into a Decimal or reports Overflow.
 * Addition, subtraction, multiplication, division and floor_to_step all finish in fit, while parse
 * refuses what does not fit instead of rounding it. Signs are kept apart, so Big holds magnitudes
 * only.
 */
#include "base/src/decimal.hpp"

#include <algorithm>
#include <array>

namespace kelvro_base {

namespace {

using u128 = unsigned __int128;

constexpr u128 kMantissaLimit = (static_cast<u128>(1) << 96);  // exclusive

// Unsigned integer of 384 bits, enough for a 96-bit mantissa times 10^57 (the
// widest intermediate any operation needs). Little-endian 32-bit limbs.
struct Big {
  static constexpr int kLimbs = 12;
  std::array<std::uint32_t, kLimbs> l{};

  // A u128 fills the four lowest limbs, so any value fits.
  static Big of(u128 v) {
    Big b;
    for (int i = 0; i < 4; ++i) {
      b.l[i] = static_cast<std::uint32_t>(v);
      v >>= 32;
    }
    return b;
  }
  bool is_zero() const {
    return std::all_of(l.begin(), l.end(), [](std::uint32_t x) { return x == 0; });
  }
  // Limbs 0 to 2 hold the low 96 bits; anything set above them is too wide for a mantissa.
  bool fits96() const {
    for (int i = 3; i < kLimbs; ++i)
      if (l[i] != 0) return false;
    return true;
  }
  // Drops limbs 4 and up, so callers must know the value is narrow enough, usually from fits96.
  u128 low128() const {
    u128 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 32) | l[i];
    return v;
  }
  // Multiplies in place by a small factor. The callers' bounds keep it from
  // overflowing 384 bits.
  void mul_small(std::uint32_t f) {
    std::uint64_t carry = 0;
    for (auto& x : l) {
      // Cannot overflow 64 bits: the largest product plus the largest carry is (2^32 - 1) * 2^32.
      std::uint64_t t = static_cast<std::uint64_t>(x) * f + carry;
      x = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }
  // Divides in place; returns the remainder.
  std::uint32_t div_small(std::uint32_t d) {
    std::uint64_t rem = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
      // rem is below d, so the quotient of this step fits in one 32-bit limb. That is why the walk
      // runs from the top limb down.
      std::uint64_t cur = (rem << 32) | l[i];
      l[i] = static_cast<std::uint32_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint32_t>(rem);
  }
  void mul_pow10(std::uint32_t n) {
    // 10^9 is the largest power of ten that fits a 32-bit factor. For n = 29 this multiplies by it
    // three times, then by p[2] = 100.
    while (n >= 9) {
      mul_small(1000000000u);
      n -= 9;
    }
    static constexpr std::uint32_t p[] = {1,      10,      100,      1000,     10000,
                                          100000, 1000000, 10000000, 100000000};
    if (n) mul_small(p[n]);
  }
  void add(const Big& o) {
    std::uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      std::uint64_t t = static_cast<std::uint64_t>(l[i]) + o.l[i] + carry;
      l[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }
  // Requires *this >= o.
  void sub(const Big& o) {
    std::int64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      // A negative difference borrows 2^32 from the next limb: 0 - 1 stores 2^32 - 1 and sets
      // borrow to 1.
      std::int64_t t = static_cast<std::int64_t>(l[i]) - o.l[i] - borrow;
      borrow = t < 0 ? 1 : 0;
      l[i] = static_cast<std::uint32_t>(t + (borrow << 32));
    }
  }
  friend std::strong_ordering cmp(const Big& a, const Big& b) {
    for (int i = kLimbs - 1; i >= 0; --i)
      if (a.l[i] != b.l[i]) return a.l[i] <=> b.l[i];
    return std::strong_ordering::equal;
  }
  static Big mul(const Big& a, const Big& b) {
    Big r;
    for (int i = 0; i < kLimbs; ++i) {
      std::uint64_t carry = 0;
      if (a.l[i] == 0) continue;
      // Parts of the product beyond 384 bits are dropped. The callers stay far below that; two
      // mantissas need at most 192 bits.
      for (int j = 0; i + j < kLimbs; ++j) {
        std::uint64_t t = static_cast<std::uint64_t>(a.l[i]) * b.l[j] + r.l[i + j] + carry;
        r.l[i + j] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
      }
    }
    return r;
  }
  bool bit(int i) const { return (l[i / 32] >> (i % 32)) & 1u; }
  void shl1() {
    std::uint32_t carry = 0;
    for (auto& x : l) {
      std::uint32_t next = x >> 31;
      x = (x << 1) | carry;
      carry = next;
    }
  }
  // Schoolbook binary long division; d must not be zero.
  static Big divmod(const Big& n, const Big& d, Big& rem) {
    Big q;
    // rem is reset before n and d are read, so it must not be the same object as either.
    rem = Big{};
    for (int i = kLimbs * 32 - 1; i >= 0; --i) {
      rem.shl1();
      rem.l[0] |= n.bit(i) ? 1u : 0u;
      // rem was below d before the shift, so it is now below 2 * d and one subtraction brings it
      // back under d. Each quotient bit is therefore 0 or 1.
      if (cmp(rem, d) != std::strong_ordering::less) {
        rem.sub(d);
        q.l[i / 32] |= (1u << (i % 32));
      }
    }
    return q;
  }
};

}  // namespace

// Decimal names this struct as a friend, which gives it the private constructor and fields. It
// stands outside the unnamed namespace because the friend declaration refers to
// kelvro_base::DecimalOps.
struct DecimalOps {
  // Rounds the exact value n / 10^scale (plus less than one unit in the last
  // place when `sticky` is set) half-to-even to the largest scale <= 28 at
  // which the mantissa fits in 96 bits.
  static Result<Decimal, DecimalError> fit(bool neg, const Big& n, std::uint32_t scale,
                                           bool sticky) {
    std::uint32_t start = std::min<std::uint32_t>(scale, Decimal::kMaxScale);
    // Tries the widest scale first, so the first fit keeps the most digits. target is signed so
    // that the loop can end below 0.
    for (std::int64_t target = start; target >= 0; --target) {
      std::uint32_t drop = scale - static_cast<std::uint32_t>(target);
      // Each try starts from the exact n again. Rounding a rounded value could go wrong: 0.149 to
      // 0.15 to 0.2, where one step gives 0.1.
      Big q = n;
      bool lower_nonzero = sticky;
      std::uint32_t last = 0;
      for (std::uint32_t i = 0; i < drop; ++i) {
        // last is the highest digit dropped so far, and lower_nonzero records whether anything
        // below it was non-zero. Dropping two digits of 1251 leaves 12 with last 5 and a non-zero
        // rest, giving 13; 1250 is an exact tie and stays at the even 12.
        if (i > 0 && last != 0) lower_nonzero = true;
        last = q.div_small(10);
      }
      if (drop > 0) {
        bool up = last > 5 || (last == 5 && (lower_nonzero || (q.l[0] & 1u)));
        if (up) q.add(Big::of(1));
      }
      // Checked after rounding, since the added 1 can carry the value up to 2^96.
      if (q.fits96()) return Decimal(neg, q.low128(), static_cast<std::uint32_t>(target));
    }
    return fail(DecimalError::Overflow);
  }

  // to_scale must not be below d.scale_, or the unsigned difference would wrap. Callers pass the
  // larger scale of the two operands.
  static Big scaled(const Decimal& d, std::uint32_t to_scale) {
    Big b = Big::of(d.mantissa_);
    b.mul_pow10(to_scale - d.scale_);
    return b;
  }

  // Also serves subtraction, by flipping b's sign. Equal signs add the magnitudes; otherwise the
  // smaller is taken from the larger, whose sign wins. 1.5 - 2.25 becomes 150 and 225 at scale 2,
  // so 75 with b's flipped sign: -0.75.
  static Result<Decimal, DecimalError> add(const Decimal& a, const Decimal& b, bool negate_b) {
    bool bneg = negate_b ? !b.negative_ : b.negative_;
    if (b.mantissa_ == 0) bneg = false;
    std::uint32_t s = std::max(a.scale_, b.scale_);
    Big x = scaled(a, s), y = scaled(b, s);
    bool aneg = a.negative_ && a.mantissa_ != 0;
    if (aneg == bneg) {
      x.add(y);
      return fit(aneg, x, s, false);
    }
    if (cmp(x, y) != std::strong_ordering::less) {
      x.sub(y);
      return fit(aneg, x, s, false);
    }
    y.sub(x);
    return fit(bneg, y, s, false);
  }
};

std::string_view display(DecimalError e) {
  switch (e) {
    case DecimalError::Invalid:
      return "십진수 형식 오류";
    case DecimalError::Overflow:
      return "십진수 범위 초과";
    case DecimalError::DivisionByZero:
      return "0으로 나눔";
    case DecimalError::InvalidStep:
      return "음수 단위로 내림";
  }
  return "십진수 오류";
}

Decimal Decimal::from_int(std::int64_t v) {
  bool neg = v < 0;
  // The lowest int64 has no positive counterpart, so 1 is added before negating and again
  // afterwards in 128 bits. For -5: -(-4) + 1 = 5.
  u128 m = neg ? static_cast<u128>(-(v + 1)) + 1 : static_cast<u128>(v);
  return Decimal(neg, m, 0);
}

Result<Decimal, DecimalError> Decimal::from_parts(bool negative, u128 mantissa,
                                                  std::uint32_t scale) {
  if (mantissa >= kMantissaLimit || scale > kMaxScale) return fail(DecimalError::Overflow);
  return Decimal(negative, mantissa, scale);
}

Result<Decimal, DecimalError> Decimal::parse(std::string_view t, bool allow_exponent) {
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
  }
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  Big m;
  std::uint32_t digits = 0, frac = 0;
  bool too_big = false;
  auto take = [&](char c) {
    m.mul_small(10);
    m.add(Big::of(static_cast<u128>(c - '0')));
    // Once set, no more digits are taken in, which bounds m. Scanning goes on, so malformed text
    // is reported as Invalid even when its digits are too many.
    if (!m.fits96()) too_big = true;
  };
  std::size_t int_start = i;
  while (i < t.size() && is_digit(t[i])) {
    if (!too_big) take(t[i]);
    ++i;
    ++digits;
  }
  if (i == int_start) return fail(DecimalError::Invalid);
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t fs = i;
    while (i < t.size() && is_digit(t[i])) {
      if (!too_big) take(t[i]);
      ++i;
      ++frac;
    }
    if (i == fs) return fail(DecimalError::Invalid);
  }
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    if (!allow_exponent) return fail(DecimalError::Invalid);
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      eneg = t[i] == '-';
      ++i;
    }
    std::size_t es = i;
    while (i < t.size() && is_digit(t[i])) {
      // Stops growing once it reaches 1000, so a long exponent cannot overflow. The remaining
      // digits are still consumed and must be digits.
      if (exponent < 1000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (i == es) return fail(DecimalError::Invalid);
    if (eneg) exponent = -exponent;
  }
  if (i != t.size()) return fail(DecimalError::Invalid);
  if (too_big) return fail(DecimalError::Overflow);
  // "25e-4" has no fraction digits and exponent -4, giving scale 4 and 0.0025. "1.5e3" gives 1 - 3
  // = -2, so 15 is multiplied by 100 and stored at scale 0.
  std::int64_t scale = static_cast<std::int64_t>(frac) - exponent;
  if (scale < 0) {
    // A non-zero mantissa times more than 10^40 is far beyond 96 bits, so the multiplication is
    // skipped. Zero stays zero whatever the exponent.
    if (scale < -40)
      return m.is_zero() ? Result<Decimal, DecimalError>(Decimal(neg, 0, 0))
                         : fail(DecimalError::Overflow);
    m.mul_pow10(static_cast<std::uint32_t>(-scale));
    if (!m.fits96()) return fail(DecimalError::Overflow);
    scale = 0;
  }
  // Counts written digits, not value: "0." followed by 29 zeros is refused too.
  if (scale > kMaxScale) return fail(DecimalError::Overflow);
  return Decimal(neg, m.low128(), static_cast<std::uint32_t>(scale));
}

std::string Decimal::to_string() const {
  std::string digits;
  u128 m = mantissa_;
  // Runs at least once, so zero still yields a digit. Digits come out lowest first and are padded
  // with zeros until one stands before the point: mantissa 5 at scale 3 becomes "5000", reversed
  // to "0005" and printed as "0.005".
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  while (digits.size() <= scale_) digits.push_back('0');
  std::reverse(digits.begin(), digits.end());
  std::string out;
  if (is_negative()) out.push_back('-');
  std::size_t int_len = digits.size() - scale_;
  out.append(digits, 0, int_len);
  if (scale_ > 0) {
    out.push_back('.');
    out.append(digits, int_len, std::string::npos);
  }
  return out;
}

Decimal Decimal::normalized() const {
  u128 m = mantissa_;
  std::uint32_t s = scale_;
  while (s > 0 && m % 10 == 0) {
    m /= 10;
    --s;
  }
  if (m == 0) s = 0;
  return Decimal(negative_, m, s);
}

Decimal Decimal::abs() const { return Decimal(false, mantissa_, scale_); }
// Zero stays unsigned here, because the constructor clears the sign of a zero mantissa.
Decimal Decimal::negated() const { return Decimal(!negative_, mantissa_, scale_); }

Result<Decimal, DecimalError> Decimal::add(const Decimal& o) const {
  return DecimalOps::add(*this, o, false);
}
Result<Decimal, DecimalError> Decimal::sub(const Decimal& o) const {
  return DecimalOps::add(*this, o, true);
}

Result<Decimal, DecimalError> Decimal::mul(const Decimal& o) const {
  Big p = Big::mul(Big::of(mantissa_), Big::of(o.mantissa_));
  // The scales add up, to 56 at most, and fit brings the result back to 28 or less. 1.5 * 0.25 is
  // 15 * 25 = 375 at scale 3, or 0.375.
  return DecimalOps::fit(is_negative() != o.is_negative(), p, scale_ + o.scale_, false);
}

Result<Decimal, DecimalError> Decimal::div(const Decimal& o) const {
  if (o.mantissa_ == 0) return fail(DecimalError::DivisionByZero);
  bool neg = is_negative() != o.is_negative();
  // Quotient at scale 29 (one guard digit past the widest scale) plus a
  // sticky bit for any remainder: enough to round exactly at any scale <= 28.
  constexpr std::uint32_t kWork = kMaxScale + 1;
  Big num = Big::of(mantissa_);
  // Moving both scales to the side where they multiply keeps everything whole: m1 * 10^(s2 + 29)
  // over m2 * 10^s1 is the quotient at scale 29.
  num.mul_pow10(o.scale_ + kWork);
  Big den = Big::of(o.mantissa_);
  den.mul_pow10(scale_);
  Big rem;
  Big q = Big::divmod(num, den, rem);
  bool sticky = !rem.is_zero();
  if (!sticky) {
    // Exact: drop trailing zeros down to the ideal scale.
    std::uint32_t ideal = scale_ > o.scale_ ? scale_ - o.scale_ : 0;
    std::uint32_t s = kWork;
    while (s > ideal) {
      // Divides a copy, so q is intact when the digit turns out not to be zero. For 1 / 4, q
      // starts as 25 followed by 27 zeros at scale 29 and ends as 25 at scale 2. 6.00 / 2 stops at
      // the ideal scale and keeps 3.00.
      Big t = q;
      if (t.div_small(10) != 0) break;
      q = t;
      --s;
    }
    return DecimalOps::fit(neg, q, s, false);
  }
  return DecimalOps::fit(neg, q, kWork, true);
}

Result<Decimal, DecimalError> Decimal::floor_to_step(const Decimal& step) const {
  if (step.mantissa_ == 0) return fail(DecimalError::DivisionByZero);
  if (step.is_negative()) return fail(DecimalError::InvalidStep);
  // n = floor(this / step) = floor(m1 * 10^s2 / (m2 * 10^s1)).
  Big num = Big::of(mantissa_);
  num.mul_pow10(step.scale_);
  Big den = Big::of(step.mantissa_);
  den.mul_pow10(scale_);
  Big rem;
  Big n = Big::divmod(num, den, rem);
  // Dividing magnitudes rounds toward zero, so a negative value with a remainder needs one more
  // step. -1.23 with step 0.05 gives 12300 / 500 = 24, remainder 300; n becomes 25 and the result
  // is -1.25.
  if (is_negative() && !rem.is_zero()) n.add(Big::of(1));
  Big r = Big::mul(n, Big::of(step.mantissa_));
  return DecimalOps::fit(is_negative(), r, step.scale_, false);
}

Decimal Decimal::round_dp(std::uint32_t dp) const {
  if (scale_ <= dp) return *this;
  // Never overflows: the result is no wider than the input.
  Big q = Big::of(mantissa_);
  std::uint32_t drop = scale_ - dp;
  bool lower = false;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < drop; ++i) {
    if (i > 0 && last != 0) lower = true;
    last = q.div_small(10);
  }
  // Same tie rule as in fit: at dp 0, 2.5 gives 2, 3.5 gives 4 and 2.51 gives 3.
  bool up = last > 5 || (last == 5 && (lower || (q.l[0] & 1u)));
  if (up) q.add(Big::of(1));
  return Decimal(negative_, q.low128(), dp);
}

Decimal Decimal::truncate_dp(std::uint32_t dp) const {
  if (scale_ <= dp) return *this;
  u128 m = mantissa_;
  // Works on the magnitude, so -1.29 cut to one digit is -1.2, whereas floor_to_step with 0.1
  // gives -1.3.
  for (std::uint32_t i = dp; i < scale_; ++i) m /= 10;
  return Decimal(negative_, m, dp);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  bool an = a.is_negative(), bn = b.is_negative();
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  std::uint32_t s = std::max(a.scale_, b.scale_);
  Big x = DecimalOps::scaled(a, s), y = DecimalOps::scaled(b, s);
  auto c = cmp(x, y);
  // For two negatives the larger magnitude is the smaller number, so the order is reversed: -2
  // against -1 compares 2 with 1 and returns less.
  if (an) return 0 <=> c;
  return c;
}

}  // namespace kelvro_base
