#!/usr/bin/env python3
"""Table and targets of bench/quant/run from its results files."""
import re
import statistics
import sys
from collections import defaultdict

results, timing, large, cimg, cn, psnr, engine = sys.argv[1:8]
PEERS = ["pnmquant", "imagemagick", "pngquant-s1", "pngquant"]

rows = defaultdict(dict)
info = {}
with open(results) as f:
    next(f)
    for line in f:
        img, pixels, colours, n, tool, mse, sec, kib = line.rstrip("\n").split("\t")
        rows[(img, int(n))][tool] = (float(mse), float(sec), int(kib))
        info[img] = (int(pixels), int(colours))

print(f"engine: {engine}   MSE per channel over all pixels (time in s)")
hdr = f"{'image':14} {'colours':>8} {'N':>4} {'ours':>16} " + " ".join(f"{p:>18}" for p in PEERS)
print(hdr + f" {'ratio':>6}")
lower = 0
pairs = 0
exact = 0
ratios = defaultdict(list)
worst = (0.0, None)
for (img, n) in sorted(rows, key=lambda k: (k[0], k[1])):
    r = rows[(img, n)]
    o = r["ours"][0]
    best = min(r[p][0] for p in PEERS)
    pairs += 1
    if best == 0 and o == 0:
        exact += 1
        ratio = 1.0
        mark = "="
    else:
        ratio = o / best if best > 0 else float("inf")
        if all(o < r[p][0] for p in PEERS):
            lower += 1
            mark = ""
        else:
            mark = "!"
    ratios[n].append(ratio)
    if ratio > worst[0]:
        worst = (ratio, (img, n))
    cells = " ".join(f"{r[p][0]:10.3f} ({r[p][1]:4.2f})" for p in PEERS)
    print(f"{img:14} {info[img][1]:8} {n:4} {o:9.3f} ({r['ours'][1]:4.2f}) {cells} {ratio:6.3f}{mark}")
print("ratio: ours / best peer;  ! = not lower than every peer;  = = all exact (MSE 0 for ours and the best peer)")

ok = True
share = lower / pairs if pairs else 0
print()
print(f"target: lower MSE than every peer on >= 90 % of pairs: {lower}/{pairs} = {100 * share:.1f} %"
      f" ({exact} pairs exact for ours and the best peer)"
      f" -> {'met' if share >= 0.9 else 'MISSED'}")
ok &= share >= 0.9
for n in sorted(ratios):
    m = statistics.median(ratios[n])
    print(f"target: median ratio to the best peer at N={n:3}: {m:.3f} (<= 0.95) -> {'met' if m <= 0.95 else 'MISSED'}")
    ok &= m <= 0.95
print(f"target: largest ratio {worst[0]:.3f} at {worst[1]} (<= 1.2) -> {'met' if worst[0] <= 1.2 else 'MISSED'}")
ok &= worst[0] <= 1.2

t = defaultdict(list)
with open(timing) as f:
    next(f)
    for line in f:
        tool, n, sec, kib = line.split()
        t[(tool, int(n))].append((float(sec), int(kib)))
if large and t:
    def med(k):
        return statistics.median(s for s, _ in t[k])
    o256, p256, o16 = med(("ours", 256)), med(("pngquant", 256)), med(("ours", 16))
    rss = max(k for key in (("ours", 16), ("ours", 256)) for _, k in t[key])
    px, col = info[large]
    runs = len(t[("ours", 256)])
    print(f"large image {large}: {px} pixels, {col} colours; medians of {runs} alternating runs")
    print(f"target: N=256 wall time {o256:.3f} s <= pngquant default speed {p256:.3f} s -> {'met' if o256 <= p256 else 'MISSED'}")
    print(f"target: N=16 wall time {o16:.3f} s <= 1.0 s -> {'met' if o16 <= 1.0 else 'MISSED'}")
    print(f"target: peak RSS {rss / 1024:.1f} MiB <= 128 MiB -> {'met' if rss <= 128 * 1024 else 'MISSED'}")
    ok &= o256 <= p256 and o16 <= 1.0 and rss <= 128 * 1024
else:
    print("no image of at least 2500 x 1500: the time targets were not measured")
    ok = False

# pnmpsnr gives a PSNR per channel; their MSEs' mean must be our figure.
db = [float(x) for x in re.findall(r"(?:Red|Green|Blue):\s+([0-9.]+) dB", psnr)]
if len(db) == 3:
    implied = sum(255 ** 2 / 10 ** (d / 10) for d in db) / 3
    ours = rows[(cimg, int(cn))]["ours"][0]
    agree = abs(implied - ours) <= 0.01 * ours + 0.01
    print(f"check: pnmpsnr on {cimg} N={cn}: {db} dB -> MSE {implied:.3f}; ours {ours:.3f} -> {'agrees' if agree else 'DISAGREES'}")
    ok &= agree
else:
    print("check: pnmpsnr output not understood:", psnr.strip())
    ok = False
sys.exit(0 if ok else 2)
