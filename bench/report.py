#!/usr/bin/env python3
"""Prints the benchmark table from the results folder written by bench/run.

Exit status: 0 every measured target met, 2 a target missed, 1 results unreadable.
"""
import json
import os
import sys

ORDER = ["r3", "r8", "r256", "asc"]
MIB = 1024.0

# image: (max vormak / cat x2, max vormak / write limit on all cores,
#         max VORMAK_THREADS=1 / write limit on one thread, max instructions per pixel,
#         max peak MiB, max wall ms)
TARGETS = {
    "r3": (1.0, None, None, 6, 64, None),
    "r8": (1.2, None, None, 7, 64, None),
    "r256": (None, 2.0, 1.2, 15, 128, None),
    "asc": (None, None, None, None, 64, 300),
}


def read_meta(path):
    meta = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            meta[key] = value
    return meta


def medians(path):
    """Median wall time in ms per command name of one hyperfine export."""
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    out = {}
    for r in data["results"]:
        out[r["command"]] = (r["median"] * 1000.0, len(r["times"]))
    return out


def rounds(res, name):
    """Per round (name.1.json, name.2.json, ...), the medians of its commands."""
    out = []
    i = 1
    while os.path.exists(os.path.join(res, f"{name}.{i}.json")):
        out.append(medians(os.path.join(res, f"{name}.{i}.json")))
        i += 1
    return out


def middle(values):
    """Median of the values that are not None; None when there are none."""
    v = sorted(x for x in values if x is not None)
    if not v:
        return None
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def spread(values, form):
    """The lowest and highest of the values, "lo-hi", or "-"."""
    v = [x for x in values if x is not None]
    return "-" if not v else f"{format(min(v), form)}-{format(max(v), form)}"


def num(meta, key):
    v = meta.get(key, "")
    return float(v) if v.strip() else None


def fmt(v, form, unit=""):
    return "-" if v is None else format(v, form) + unit


def ratio(a, b):
    return a / b if a is not None and b else None


def main():
    res = sys.argv[1]
    rows, verdicts, memory, spreads = [], [], [], []
    missed = False
    any_np = False
    for name in ORDER:
        mpath = os.path.join(res, name + ".meta")
        if not os.path.exists(mpath):
            continue
        meta = read_meta(mpath)
        per_round = rounds(res, name)
        nps = medians(os.path.join(res, name + ".np.json"))
        for r in per_round:
            if "netpbm" not in r and "netpbm" in nps:
                r["netpbm"] = nps["netpbm"]
        if not per_round:
            per_round = [nps]
        pixels = int(meta["pixels"])
        # Each ratio is taken within a round, where its two commands ran side by side; the
        # table shows the median over the rounds, and the spread the lowest and highest round.
        def over_rounds(fn):
            return [fn(lambda k: r.get(k, (None, 0))[0]) for r in per_round]
        # Ratios and targets use the slower of the two default-thread vormak runs.
        worst_of = lambda get: max([t for t in (get("vormak"), get("vormak-Q0")) if t is not None], default=None)
        cat_r = over_rounds(lambda get: ratio(worst_of(get), get("cat2")))
        wall_r = over_rounds(lambda get: ratio(worst_of(get), get("write-all")))
        t1_r = over_rounds(lambda get: ratio(get("vormak-T1"), get("write1")))
        med = lambda k: middle(over_rounds(lambda get: get(k)))
        v, vq, t1, cat = med("vormak"), med("vormak-Q0"), med("vormak-T1"), med("cat2")
        w1, wall = med("write1"), med("write-all")
        npm = med("netpbm")
        np_runs = sum(r.get("netpbm", (None, 0))[1] for r in per_round[:1])
        any_np |= npm is not None
        worst = middle(over_rounds(worst_of))
        over_cat, over_wall, t1_over_w1 = middle(cat_r), middle(wall_r), middle(t1_r)
        spreads.append(f"  {meta['label']}: {len(per_round)} round(s); /cat {spread(cat_r, '.2f')}, "
                       f"/write-all {spread(wall_r, '.2f')}, T=1/write1 {spread(t1_r, '.2f')}")
        instr = num(meta, "instructions")
        ipp = instr / pixels if instr is not None else None
        peaks = [num(meta, k) for k in ("rss_vormak", "rss_vormak_q0", "rss_vormak_t1")]
        peaks = [p / MIB for p in peaks if p is not None]
        peak = max(peaks) if peaks else None
        row = [meta["label"], fmt(v, ".1f"), fmt(vq, ".1f"), fmt(t1, ".1f"), fmt(cat, ".1f"),
               fmt(w1, ".1f"), fmt(wall, ".1f"), fmt(over_cat, ".2f", "x"), fmt(over_wall, ".2f", "x"),
               fmt(t1_over_w1, ".2f", "x"), fmt(ipp, ".1f"), fmt(peak, ".1f")]
        if npm is not None:
            row.append(fmt(npm, ".0f") + f" ({np_runs} run{'s' if np_runs != 1 else ''})")
        rows.append(row)
        mem = [f"{k} {num(meta, 'rss_' + key) / MIB:.1f}" for k, key in
               (("vormak", "vormak"), ("vormak -Q0", "vormak_q0"), ("VORMAK_THREADS=1", "vormak_t1"),
                ("netpbm", "netpbm"), ("cat x2", "cat"))
               if num(meta, "rss_" + key) is not None]
        memory.append(f"  {meta['label']}: " + (", ".join(mem) if mem else "not measured"))

        t_cat, t_wall, t_w1, t_ipp, t_peak, t_ms = TARGETS[name]
        checks = []
        if t_cat is not None:
            checks.append((f"<= {t_cat} x read limit (cat x2)", over_cat, t_cat, ".2f", "x"))
        if t_wall is not None:
            checks.append((f"<= {t_wall} x write limit, all cores", over_wall, t_wall, ".2f", "x"))
        if t_w1 is not None:
            checks.append((f"VORMAK_THREADS=1 <= {t_w1} x write limit, one thread", t1_over_w1, t_w1, ".2f", "x"))
        if t_ipp is not None:
            checks.append((f"<= {t_ipp} instructions/pixel", ipp, t_ipp, ".1f", ""))
        if t_ms is not None:
            checks.append((f"< {t_ms} ms wall", worst, t_ms - 1e-9, ".0f", " ms"))
        checks.append((f"<= {t_peak} MiB peak", peak, t_peak, ".1f", " MiB"))
        for text, value, limit, form, unit in checks:
            if value is None:
                verdicts.append(f"  {meta['label']}: {text}: not measured")
            else:
                good = value <= limit
                missed |= not good
                verdicts.append(f"  {meta['label']}: {text}: {format(value, form)}{unit} "
                                f"{'met' if good else 'MISSED'}")

    head = ["image", "vormak ms", "-Q0 ms", "T=1 ms", "cat x2 ms", "write1 ms", "write-all ms",
            "/cat", "/write-all", "T=1/write1", "instr/pixel", "peak MiB"]
    if any_np:
        head.append("netpbm ms")
        rows = [r + ["-"] * (len(head) - len(r)) for r in rows]
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(str(c).ljust(widths[0]) if i == 0 else str(c).rjust(widths[i])
                               for i, c in enumerate(r))
    print(line(head))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))
    print()
    print("Times are hyperfine medians (no shell), the median over the rounds; each ratio is taken")
    print("within a round and its median over the rounds is shown. vormak: default quiet")
    print("level, stdout to /dev/null; -Q0; T=1: -Q0 with VORMAK_THREADS=1. cat x2: the input read")
    print("twice (read limit). write1 / write-all: as many files as planes, of the planes' size,")
    print("removed and rewritten in 1 MiB writes on one thread / on every core (write limit).")
    print("Ratios and targets use the slower of the vormak and -Q0 runs; T=1/write1 the T=1 run.")
    print("instr/pixel: callgrind total of a whole -Q0 run (all threads) divided by the pixel count.")
    print("Peak: /usr/bin/time -v maximum resident set, the largest of the vormak runs.")
    print()
    print("Spread of the ratios over the rounds (lowest-highest):")
    print("\n".join(spreads))
    print()
    print("Peak memory, MiB:")
    print("\n".join(memory))
    print()
    print("Targets:")
    print("\n".join(verdicts))
    return 2 if missed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ValueError, KeyError) as e:
        print(f"report: cannot read the results: {e}", file=sys.stderr)
        sys.exit(1)
