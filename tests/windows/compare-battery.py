#!/usr/bin/env python3
"""Sets the battery's output on Linux beside its output on Windows.

    compare-battery.py LINUX_OUTPUT WINDOWS_OUTPUT

Both runs have already matched the literal evaluation bit for bit on their own
platform; what remains to compare is the two math libraries (glibc's, and the
MinGW-w64 runtime that is linked into the DLL).  Every key must be present on
both sides and every value must be

  - identical (the same bits; any two NaNs count as the same), or
  - close: within 1e-13 of the larger magnitude, or
  - near zero: both below 1 in magnitude and within 1e-13 of each other (a
    likelihood near 0 or a gradient near its root is a difference of terms
    of order 1, and carries their rounding);

except where the numerical digamma is involved:

  - digamma(x) itself must be, on each platform, exactly the quotient
    (a - b) / 2e-6 of the two lgamma values that the battery printed beside
    it; it then differs between the platforms only as far as a and b do,
    magnified by 1/2e-6;
  - the log-dispersion entry of a negative binomial gradient sums such
    quotients and may differ by up to 1e-6 of its magnitude (or of 1).

Non-finite values must agree exactly in kind: NaN with NaN, each infinity
with itself.  The primitive samples (exp, log, lgamma) are reported, not
judged: they say which differences come from where.  "largest gap" is the
largest relative difference beyond 1e-13 in a group.
"""
import collections
import math
import struct
import sys

CLOSE = 1e-13
DIGAMMA_SUM = 1e-6
PRIMITIVES = ("exp", "log", "lgamma", "digamma-a", "digamma-b")
NB_GRADIENTS = {"NegbinGrad", "CensNegbinGrad", "ZinbGrad", "CensZinbGrad"}


def load(path):
    values = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2:
                continue
            values[fields[0]] = int(fields[1], 16)
    return values


def as_double(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def identical(a, b):
    x, y = as_double(a), as_double(b)
    return a == b or (math.isnan(x) and math.isnan(y))


def difference(a, b):
    """Absolute difference and the scale it is judged against; None when the
    two differ in kind (a NaN or an infinity on one side only, or opposite
    infinities)."""
    x, y = as_double(a), as_double(b)
    if not (math.isfinite(x) and math.isfinite(y)):
        return None
    return abs(x - y), max(abs(x), abs(y), 1.0)


def main(linux_path, windows_path):
    lin, win = load(linux_path), load(windows_path)
    failures = []
    only_lin = sorted(set(lin) - set(win))
    only_win = sorted(set(win) - set(lin))
    for k in only_lin:
        failures.append(f"{k}: only in the Linux output")
    for k in only_win:
        failures.append(f"{k}: only in the Windows output")

    # The last index of each NB-family gradient call is its log-dispersion entry.
    last = {}
    for k in lin:
        routine = k.split("/", 1)[0]
        if routine in NB_GRADIENTS:
            stem, index = k.rsplit("[", 1)
            last[stem] = max(last.get(stem, -1), int(index.rstrip("]")))

    tally = collections.OrderedDict()
    worst = {}
    for k in sorted(set(lin) & set(win), key=lambda s: (s.split("/")[0], s)):
        group = k.split("/", 1)[0]
        counts = tally.setdefault(group, collections.Counter())
        a, b = lin[k], win[k]
        if identical(a, b):
            counts["identical"] += 1
            continue
        diff = difference(a, b)
        if diff is None:
            counts["failed"] += 1
            failures.append(f"{k}: Linux {as_double(a)!r}, Windows {as_double(b)!r} differ in kind")
            continue
        d, scale = diff
        if d <= CLOSE * scale:
            counts["close" if scale > 1.0 or d <= CLOSE * max(abs(as_double(a)), abs(as_double(b)))
                   else "near-zero"] += 1
            continue
        rel = d / scale
        worst[group] = max(worst.get(group, 0.0), rel)
        if group in PRIMITIVES:
            counts["far"] += 1
        elif group == "digamma":
            x = k.split("/", 1)[1]
            ok = True
            for name, side in (("Linux", lin), ("Windows", win)):
                qa, qb = as_double(side[f"digamma-a/{x}"]), as_double(side[f"digamma-b/{x}"])
                quotient = (qa - qb) / 2e-6
                if struct.pack("<d", quotient) != struct.pack("<Q", side[k]) and not (
                        math.isnan(quotient) and math.isnan(as_double(side[k]))):
                    ok = False
                    failures.append(f"{k}: {name} digamma is not (a - b) / 2e-6 of its lgamma values")
            counts["lgamma-explained" if ok else "failed"] += 1
        elif group in NB_GRADIENTS and int(k.rsplit("[", 1)[1].rstrip("]")) == last[k.rsplit("[", 1)[0]]:
            if d <= DIGAMMA_SUM * scale:
                counts["digamma-explained"] += 1
            else:
                counts["failed"] += 1
                failures.append(f"{k}: log-dispersion entries differ by {rel:.2e}")
        else:
            counts["failed"] += 1
            failures.append(f"{k}: Linux {as_double(a)!r}, Windows {as_double(b)!r} ({rel:.2e})")

    kinds = ["identical", "close", "near-zero", "lgamma-explained", "digamma-explained", "far",
             "failed"]
    print(f"{'values':<16}{'total':>7}" + "".join(f"{h:>{len(h) + 2}}" for h in kinds)
          + f"{'largest gap':>13}")
    totals = collections.Counter()
    for group, counts in tally.items():
        totals.update({("primitive " if group in PRIMITIVES else "") + k: v for k, v in counts.items()})
        row = "".join(f"{counts.get(h, 0):>{len(h) + 2}}" for h in kinds)
        far = f"{worst[group]:.1e}" if group in worst else "-"
        print(f"{group:<16}{sum(counts.values()):>7}{row}{far:>13}")
    library = {k: v for k, v in totals.items() if not k.startswith("primitive ")}
    print("library values: " + ", ".join(f"{library.get(k, 0)} {k}" for k in kinds if k != "far"))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
