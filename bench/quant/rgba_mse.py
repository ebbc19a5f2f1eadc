#!/usr/bin/python3
"""Premultiplied RGBA error of quantized images against their original:
every pixel as (r a, g a, b a, a) / 255 with samples in 0..255, the mean
squared difference per channel (alpha weighs like a colour channel).

  rgba_mse.py ORIGINAL.png CANDIDATE.png...   one MSE per line
"""
import sys

import numpy as np
from PIL import Image


def premultiplied(name):
    px = np.asarray(Image.open(name).convert("RGBA"), dtype=np.float64)
    a = px[..., 3:4]
    return np.concatenate([px[..., :3] * a / 255.0, a], axis=-1)


ref = premultiplied(sys.argv[1])
for name in sys.argv[2:]:
    print(f"{float(np.mean((premultiplied(name) - ref) ** 2)):.4f}")
