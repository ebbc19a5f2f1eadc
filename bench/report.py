#!/usr/bin/env python3
"""Prints the benchmark table from the results folder written by bench/run.

Exit status: 0 every measured target met, 2 a target missed, 1 results unreadable.
"""
import json
import os
import sys

ORDER = ["r3", "r8", "r256", "asc"]
MIB = 1024.0

# image: (min speed-up over netpbm, max instructions per pixel, max peak MiB, max wall ms)
TARGETS = {
    "r3": (20, 70, 16, None),
    "r8": (40, 80, 16, None),
    "r256": (150, 120, 24, None),
    "asc": (None, None, 2048, 15000),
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


def num(meta, key):
    v = meta.get(key, "")
    return float(v) if v.strip() else None


def fmt(v, form):
    return "-" if v is None else format(v, form)


def main():
    res = sys.argv[1]
    rows, verdicts, memory = [], [], []
    missed = False
    for name in ORDER:
        mpath = os.path.join(res, name + ".meta")
        if not os.path.exists(mpath):
            continue
        meta = read_meta(mpath)
        times = medians(os.path.join(res, name + ".json"))
        times.update(medians(os.path.join(res, name + ".np.json")))
        pixels = int(meta["pixels"])
        v = times.get("vormak", (None, 0))[0]
        vq = times.get("vormak-Q0", (None, 0))[0]
        npm, np_runs = times.get("netpbm", (None, 0))
        cat = times.get("cat2", (None, 0))[0]
        # Ratios and targets use the slower of the two vormak runs.
        worst = max(t for t in (v, vq) if t is not None) if (v or vq) else None
        speedup = npm / worst if npm and worst else None
        over_cat = worst / cat if worst and cat else None
        instr = num(meta, "instructions")
        ipp = instr / pixels if instr is not None else None
        peaks = [num(meta, k) for k in ("rss_vormak", "rss_vormak_q0")]
        peaks = [p / MIB for p in peaks if p is not None]
        peak = max(peaks) if peaks else None
        np_label = fmt(npm, ".0f") + (f" ({np_runs} run{'s' if np_runs != 1 else ''})" if npm else "")
        if meta.get("netpbm") == "0" and name == "asc":
            np_label = "n/a"
        rows.append([meta["label"], fmt(v, ".1f"), fmt(vq, ".1f"), np_label, fmt(cat, ".1f"),
                     fmt(speedup, ".1f") + ("x" if speedup else ""), fmt(over_cat, ".2f") + ("x" if over_cat else ""),
                     fmt(ipp, ".1f"), fmt(peak, ".1f")])
        mem = [f"{k} {num(meta, 'rss_' + key) / MIB:.1f}" for k, key in
               (("vormak", "vormak"), ("vormak -Q0", "vormak_q0"), ("netpbm", "netpbm"), ("cat x2", "cat"))
               if num(meta, "rss_" + key) is not None]
        memory.append(f"  {meta['label']}: " + (", ".join(mem) if mem else "not measured"))

        t_speed, t_ipp, t_peak, t_wall = TARGETS[name]
        checks = []
        if t_speed is not None:
            checks.append((f">= {t_speed}x faster than netpbm", speedup, lambda x: x >= t_speed, ".1f", "x"))
        if t_ipp is not None:
            checks.append((f"<= {t_ipp} instructions/pixel", ipp, lambda x: x <= t_ipp, ".1f", ""))
        if t_wall is not None:
            checks.append((f"< {t_wall / 1000:.0f} s wall", worst, lambda x: x < t_wall, ".0f", " ms"))
        checks.append((f"<= {t_peak} MiB peak", peak, lambda x: x <= t_peak, ".1f", " MiB"))
        for text, value, ok, form, unit in checks:
            if value is None:
                verdicts.append(f"  {meta['label']}: {text}: not measured")
            else:
                good = ok(value)
                missed |= not good
                verdicts.append(f"  {meta['label']}: {text}: {format(value, form)}{unit} "
                                f"{'met' if good else 'MISSED'}")

    head = ["image", "vormak ms", "-Q0 ms", "netpbm ms", "cat x2 ms", "netpbm/vormak", "vormak/cat",
            "instr/pixel", "peak MiB"]
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(str(c).ljust(widths[0]) if i == 0 else str(c).rjust(widths[i])
                               for i, c in enumerate(r))
    print(line(head))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))
    print()
    print("Times are hyperfine medians. Ratios, targets and peak use the slower of the two vormak")
    print("runs (default quiet level, stdout to /dev/null; and -Q0). instr/pixel: callgrind total")
    print("of a whole -Q0 run divided by the pixel count. Peak: /usr/bin/time -v maximum resident set.")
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
