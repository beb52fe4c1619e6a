#!/usr/bin/env python3
"""Compares the exact decimal type against Python's decimal module.

Rules of the type: a 96-bit unsigned mantissa, a sign and a scale of 0..28.
A result is computed exactly and rounded half-to-even to the largest scale
<= 28 (and <= the operation's natural scale) at which the mantissa fits in
96 bits; a division that terminates is exact at the smallest scale >=
max(0, s1 - s2); a result that fits at no scale is Overflow; a zero divisor
is DivisionByZero.

Usage: decimal_oracle.py PATH_TO_DECIMAL_CALC [CASES] [SEED]
"""
import decimal
import random
import subprocess
import sys
from decimal import Decimal as D

LIMIT = 1 << 96
MAX_SCALE = 28
CTX = decimal.Context(prec=400, rounding=decimal.ROUND_HALF_EVEN, Emax=999999, Emin=-999999,
                      traps=[])
# Every implicit operation (abs, comparisons, conversions) uses this context.
decimal.setcontext(CTX)


def text(neg, mant, scale):
    digits = str(mant).rjust(scale + 1, "0")
    out = digits[: len(digits) - scale]
    if scale:
        out += "." + digits[len(digits) - scale:]
    return ("-" if neg and mant else "") + out


def parts(s):
    neg = s.startswith("-")
    body = s.lstrip("+-")
    scale = len(body.split(".")[1]) if "." in body else 0
    return neg, int(body.replace(".", "")), scale


def fit(value, start):
    """Largest scale <= start at which round-half-even(value) fits."""
    neg = value < 0
    mag = abs(value)
    for target in range(min(start, MAX_SCALE), -1, -1):
        q = CTX.quantize(mag, D(1).scaleb(-target, CTX))
        m = int(CTX.scaleb(q, target))
        if m < LIMIT:
            return "ok " + text(neg, m, target)
    return "err Overflow"


def expected(op, a, b):
    na, ma, sa = parts(a)
    x = D(a)
    if op == "parse":
        _, mn, sn = parts(text(na, ma, sa).rstrip("0").rstrip(".") if sa else text(na, ma, sa))
        return "ok %s %s" % (text(na, ma, sa), text(na, mn, sn))
    if op in ("round", "trunc"):
        dp = int(b)
        if sa <= dp:
            return "ok " + text(na, ma, sa)
        mode = decimal.ROUND_HALF_EVEN if op == "round" else decimal.ROUND_DOWN
        q = abs(x).quantize(D(1).scaleb(-dp), rounding=mode, context=CTX)
        return "ok " + text(na, int(q.scaleb(dp, CTX)), dp)
    nb, mb, sb = parts(b)
    y = D(b)
    if op == "cmp":
        return "ok %d" % ((x > y) - (x < y))
    if op == "add":
        return fit(CTX.add(x, y), max(sa, sb))
    if op == "sub":
        return fit(CTX.subtract(x, y), max(sa, sb))
    if op == "mul":
        return fit(CTX.multiply(x, y), sa + sb)
    if op == "div":
        if mb == 0:
            return "err DivisionByZero"
        CTX.clear_flags()
        q = CTX.divide(x, y)
        if CTX.flags[decimal.Inexact]:
            return fit(q, MAX_SCALE)
        ideal = max(0, sa - sb)
        exp = q.normalize(CTX).as_tuple().exponent if q else 0
        return fit(q, max(ideal, -exp))
    if op == "floor":
        if mb == 0:
            return "err DivisionByZero"
        if nb:
            return "err InvalidStep"
        CTX.clear_flags()
        n = CTX.divide(x, y).to_integral_value(rounding=decimal.ROUND_FLOOR, context=CTX)
        return fit(CTX.multiply(n, y), sb)
    raise ValueError(op)


def rand_mant(rng):
    kind = rng.random()
    if kind < 0.08:
        return LIMIT - 1 - rng.randrange(3)
    if kind < 0.15:
        return 10 ** rng.randrange(0, 29)
    if kind < 0.22:
        return 5 * 10 ** rng.randrange(0, 28)
    if kind < 0.27:
        return rng.randrange(0, 3)
    return rng.getrandbits(rng.randrange(1, 97))


def rand_dec(rng):
    return text(rng.random() < 0.4, rand_mant(rng), rng.randrange(0, MAX_SCALE + 1))


def edge_cases():
    big = str(LIMIT - 1)
    out = [
        ("add", big, "1"), ("add", big, "0.5"), ("add", big, "0.4"), ("sub", "-" + big, "1"),
        ("add", "7922816251426433759354395033.5", "0"), ("mul", big, "1.0"), ("mul", big, "0.1"),
        ("mul", big, "10"), ("mul", "0.0000000000000000000000000001", "0.1"),
        ("mul", "0.0000000000000000000000000001", "0.5"),
        ("mul", "0.0000000000000000000000000003", "0.5"),
        ("mul", "0.0000000000000000000000000001", "0.51"),
        ("mul", "1.5", "0.0000000000000000000000000001"),
        ("mul", "2.5", "0.0000000000000000000000000001"),
        ("div", "1", "3"), ("div", "2", "3"), ("div", "1", "0"), ("div", "0", "0"),
        ("div", "0.000", "7"), ("div", "1.00", "4"), ("div", "1", "8"), ("div", "1", "1024"),
        ("div", "1", "1125899906842624"), ("div", big, "0.1"), ("div", big, "0.5"),
        ("div", big, "2"), ("div", "1", big), ("div", "-1", "3"), ("div", "5", "-2"),
        ("div", "100", "0.01"), ("div", "1.0000000000000000000000000000", "3"),
        ("div", "0.0000000000000000000000000001", "2"), ("div", "0.0000000000000000000000000003", "2"),
        ("div", "0.0000000000000000000000000005", "10"),
        ("floor", "12.3456", "0.01"), ("floor", "-12.3456", "0.01"), ("floor", "5", "2"),
        ("floor", "-5", "2"), ("floor", "5", "0"), ("floor", "5", "-1"), ("floor", big, "0.1"),
        ("floor", big, "0.0000000000000000000000000001"), ("floor", "-" + big, "7"),
        ("floor", "0", "0.001"), ("floor", "-0.0001", "1"),
        ("round", "0.5", "0"), ("round", "1.5", "0"), ("round", "2.5", "0"), ("round", "-2.5", "0"),
        ("round", "2.50000000000000000000000001", "0"), ("round", big[:-1] + ".5", "0"),
        ("trunc", "-1.99", "0"), ("trunc", "1.99", "1"),
        ("cmp", "0.5", "0.50"), ("cmp", "-0", "0"), ("cmp", "-1", "-1.0000000000000000000000000001"),
        ("cmp", big, "-" + big),
        ("parse", "0.2500", ""), ("parse", "-0.000", ""), ("parse", "3.0", ""), ("parse", "+7", ""),
        ("parse", "0000", ""), ("parse", big, ""),
    ]
    return out


def main():
    calc = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20260315
    rng = random.Random(seed)
    cases = edge_cases()
    ops = ["add", "sub", "mul", "div", "floor", "cmp", "round", "trunc", "parse"]
    for _ in range(count):
        op = rng.choice(ops)
        a = rand_dec(rng)
        if op in ("round", "trunc"):
            b = str(rng.randrange(0, 30))
        elif op == "parse":
            b = ""
        elif op == "div" and rng.random() < 0.3:
            # Divisors of the form 2^i 5^j give terminating quotients.
            b = text(rng.random() < 0.5, 2 ** rng.randrange(0, 60) * 5 ** rng.randrange(0, 20),
                     rng.randrange(0, 29))
            if parts(b)[1] >= LIMIT:
                b = "8"
        elif op == "mul" and rng.random() < 0.3:
            # Products that land exactly on a rounding tie.
            b = text(False, 5, rng.randrange(1, 29))
        else:
            b = rand_dec(rng)
        cases.append((op, a, b))

    lines = "".join("%s %s %s\n" % c for c in cases)
    out = subprocess.run([calc], input=lines, capture_output=True, text=True, check=True).stdout
    got = out.splitlines()
    if len(got) != len(cases):
        print("decimal-calc printed %d lines for %d cases" % (len(got), len(cases)))
        return 1
    bad = 0
    for (op, a, b), g in zip(cases, got):
        want = expected(op, a, b)
        if g != want:
            bad += 1
            if bad <= 20:
                print("MISMATCH %s %s %s: got %r, want %r" % (op, a, b, g, want))
    print("%d cases, %d mismatches" % (len(cases), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
