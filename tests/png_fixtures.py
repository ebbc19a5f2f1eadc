#!/usr/bin/env python3
"""Writes the PNG fixtures of png_test from first principles (zlib, struct).

png_fixtures.py rgba DIR      every colour type and bit depth, plain and
                              Adam7, with and without tRNS: DIR/NAME.png
png_fixtures.py meta DIR [ICC] chunks before and after the image data
png_fixtures.py huge DIR      headers of huge interlaced images with a
                              100-byte IDAT and 46 KB after IEND
png_fixtures.py wide DIR      one row of 1,000,000 16-bit RGBA pixels
"""
import random
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind.encode("ascii") + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def ihdr(width, height, depth, ctype, interlace):
    return chunk("IHDR", struct.pack(">IIBBBBB", width, height, depth, ctype, 0, 0, interlace))


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def pack_row(samples, depth):
    """Samples of one row to bytes: big-endian, low depths packed from the top bit."""
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in samples)
    if depth == 8:
        return bytes(samples)
    out, acc, bits = bytearray(), 0, 0
    for v in samples:
        acc = (acc << depth) | v
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def raw_data(pixels, width, height, depth, ctype, interlace):
    """Filtered (filter 0) rows, through the seven passes when interlaced."""
    rows = []
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        for y in range(y0, height, dy):
            line = [s for x in range(x0, width, dx) for s in pixels[y][x]]
            if line:
                rows.append(b"\0" + pack_row(line, depth))
    return b"".join(rows)


def png(width, height, depth, ctype, interlace, pixels, before=b"", after=b""):
    data = zlib.compress(raw_data(pixels, width, height, depth, ctype, interlace), 9)
    return (b"\x89PNG\r\n\x1a\n" + ihdr(width, height, depth, ctype, interlace) + before +
            chunk("IDAT", data[:len(data) // 2]) + chunk("IDAT", data[len(data) // 2:]) + after +
            chunk("IEND", b""))


def to8(v, depth):
    return (v * 255 + 32767) // 65535 if depth == 16 else v * 255 // ((1 << depth) - 1)


def rgba_cases(folder):
    rng = random.Random(23)
    width, height = 13, 11
    cases = []
    for ctype, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)),
                          (6, (8, 16))):
        for depth in depths:
            for key in ((False, True) if ctype in (0, 2, 3) else (False,)):
                for interlace in (0, 1):
                    cases.append((ctype, depth, key, interlace))
    for ctype, depth, key, interlace in cases:
        top = (1 << depth) - 1
        n = CHANNELS[ctype]
        entries = min(top + 1, 9)
        pixels = [[tuple(rng.randrange(entries if ctype == 3 else top + 1) for _ in range(n))
                   for _ in range(width)] for _ in range(height)]
        before = b""
        palette = [(rng.randrange(256), rng.randrange(256), rng.randrange(256))
                   for _ in range(entries)]
        alphas = [rng.randrange(256) for _ in range(max(1, entries - 2))]
        keyed = pixels[3][5]
        if ctype == 3:
            before += chunk("PLTE", b"".join(bytes(c) for c in palette))
        if key:
            if ctype == 3:
                before += chunk("tRNS", bytes(alphas))
            elif ctype == 0:
                before += chunk("tRNS", struct.pack(">H", keyed[0]))
            else:
                before += chunk("tRNS", struct.pack(">HHH", *keyed))
        expected = bytearray()
        for row in pixels:
            for p in row:
                if ctype == 3:
                    r, g, b = palette[p[0]]
                    a = alphas[p[0]] if key and p[0] < len(alphas) else 255
                elif ctype in (0, 4):
                    r = g = b = to8(p[0], depth)
                    a = to8(p[1], depth) if ctype == 4 else (0 if key and p == keyed else 255)
                else:
                    r, g, b = (to8(v, depth) for v in p[:3])
                    a = to8(p[3], depth) if ctype == 6 else (0 if key and p == keyed else 255)
                expected += bytes((r, g, b, a))
        name = "t%d-d%d-%s-%s" % (ctype, depth, "trns" if key else "none", "adam7" if interlace else "plain")
        with open("%s/%s.png" % (folder, name), "wb") as f:
            f.write(png(width, height, depth, ctype, interlace, pixels, before))
        with open("%s/%s.rgba" % (folder, name), "wb") as f:
            f.write(expected)
        print(name)


def text(kind, key, value, lang="", translated=""):
    if kind == "tEXt":
        return chunk(kind, key.encode("latin-1") + b"\0" + value.encode("latin-1"))
    if kind == "zTXt":
        return chunk(kind, key.encode("latin-1") + b"\0\0" + zlib.compress(value.encode("latin-1")))
    compressed = kind == "iTXtz"
    body = value.encode("utf-8")
    return chunk("iTXt", key.encode("latin-1") + b"\0" + bytes((1 if compressed else 0, 0)) +
                 lang.encode("ascii") + b"\0" + translated.encode("utf-8") + b"\0" +
                 (zlib.compress(body) if compressed else body))


def meta(folder, icc):
    pixels = [[(x * 40, y * 60, 7) for x in range(5)] for y in range(3)]
    chrm = struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)
    before = (chunk("gAMA", struct.pack(">I", 45455)) + chunk("cHRM", chrm) +
              text("tEXt", "Title", "Bit planes") +
              chunk("pHYs", struct.pack(">IIB", 11811, 5906, 1)) +
              text("zTXt", "Comment", "squeezed " * 20) +
              text("iTXt", "Author", "J\u00f6rg \u00c5ngstr\u00f6m", "de-AT", "Verfasser"))
    after = text("iTXtz", "Description", "after the pixels \u2713" * 5, "en", "") + \
        text("tEXt", "Software", "png_fixtures.py")
    with open(folder + "/meta.png", "wb") as f:
        f.write(png(5, 3, 8, 2, 0, pixels, before, after))
    # sRGB with a pHYs of unknown unit; a misplaced gAMA after PLTE is not
    # taken, nor a second pHYs.
    palette = chunk("PLTE", bytes((1, 2, 3, 200, 100, 0)))
    before = (chunk("sRGB", bytes((2,))) + chunk("pHYs", struct.pack(">IIB", 2, 3, 0)) + palette +
              chunk("gAMA", struct.pack(">I", 100000)) + chunk("pHYs", struct.pack(">IIB", 9, 9, 1)))
    with open(folder + "/srgb.png", "wb") as f:
        f.write(png(2, 2, 8, 3, 1, [[(0,), (1,)], [(1,), (0,)]], before))
    if icc:
        profile = open(icc, "rb").read()
        before = chunk("iCCP", b"Fixture profile\0\0" + zlib.compress(profile))
        with open(folder + "/icc.png", "wb") as f:
            f.write(png(2, 2, 8, 2, 0, [[(1, 2, 3), (4, 5, 6)], [(7, 8, 9), (0, 0, 0)]], before))


def huge(folder):
    for name, depth, ctype, side in (("rgba16", 16, 6, 20000), ("rgba8", 8, 6, 20000),
                                     ("grey1", 1, 0, 200000)):
        data = zlib.compress(b"\0" * 100000, 9)
        data = (data + b"\0" * 100)[:100]
        with open("%s/huge-%s.png" % (folder, name), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + ihdr(side, side, depth, ctype, 1) + chunk("IDAT", data) +
                    chunk("IEND", b"") + b"\0" * 46000)


def wide(folder):
    data = zlib.compress(b"\0" * (1 + 8 * 1000000), 9)
    with open(folder + "/wide.png", "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + ihdr(1000000, 1, 16, 6, 0) + chunk("IDAT", data) +
                chunk("IEND", b""))


if __name__ == "__main__":
    {"rgba": lambda: rgba_cases(sys.argv[2]),
     "meta": lambda: meta(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else ""),
     "huge": lambda: huge(sys.argv[2]),
     "wide": lambda: wide(sys.argv[2])}[sys.argv[1]]()
