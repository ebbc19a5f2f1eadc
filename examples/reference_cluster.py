#!/usr/bin/env python3
"""Slow reference of the cluster example, written from the k-means rules
alone: prints what `cluster IMAGE K STEPS` must print.

Rules: the training set is the image's distinct colours in ascending order,
each weighted by its pixel count; the codebook starts as the first K colours,
and every colour starts in partition 0. A step moves each colour to its
nearest code colour (squared Euclidean; on a tie it stays where it is, else
the lowest index wins), then sets each code colour with pixels to the rounded
(half up) weighted mean of its members. The error is the weighted squared
distance per element."""
import sys


def read_ppm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    assert fields[0] == b"P6" and fields[3] == b"255", "raw PPM of maximum 255 only"
    width, height = int(fields[1]), int(fields[2])
    raster = data[pos + 1:pos + 1 + 3 * width * height]
    return [tuple(raster[i:i + 3]) for i in range(0, len(raster), 3)]


def main():
    path, k, steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    counts = {}
    for p in read_ppm(path):
        counts[p] = counts.get(p, 0) + 1
    colours = sorted(counts)
    total = sum(counts.values())
    print(f"{len(colours)} colours, {total} pixels")
    codes = [list(c) for c in colours[:k]]
    freqs = [counts[c] for c in colours[:k]]
    where = [0] * len(colours)

    def dist(a, b):
        return sum((x - y) ** 2 for x, y in zip(a, b))

    for step in range(1, steps + 1):
        for v, colour in enumerate(colours):
            best = where[v]
            for i in range(k):
                if dist(codes[i], colour) < dist(codes[best], colour):
                    best = i
            where[v] = best
        for i in range(k):
            members = [c for v, c in enumerate(colours) if where[v] == i]
            f = sum(counts[c] for c in members)
            freqs[i] = f
            if f > 0:
                codes[i] = [int(sum(counts[c] * c[e] for c in members) / f + 0.5)
                            for e in range(3)]
        error = sum(counts[c] * dist(codes[where[v]], c) for v, c in enumerate(colours))
        print(f"step {step}: error {error / (3 * total):.4f}")
    for code, f in zip(codes, freqs):
        print(f"{code[0]:3d} {code[1]:3d} {code[2]:3d} {f}")


main()
