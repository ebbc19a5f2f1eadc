#!/usr/bin/python3
"""Perceptual distance of quantized images from their original, as the eye
sees dithering: both images blurred by a Gaussian of sigma 1 (scikit-image),
then SSIM over the colour channels and the MSE per channel.

  perceptual.py ORIGINAL CANDIDATE...   one line per candidate: ssim mse
"""
import sys

import numpy as np
from PIL import Image
from skimage.filters import gaussian
from skimage.metrics import structural_similarity


def load(name):
    return np.asarray(Image.open(name).convert("RGB"), dtype=np.float64) / 255.0


def blurred(img):
    return gaussian(img, sigma=1, channel_axis=-1, preserve_range=True)


ref = blurred(load(sys.argv[1]))
for name in sys.argv[2:]:
    cand = blurred(load(name))
    ssim = structural_similarity(ref, cand, channel_axis=-1, data_range=1.0)
    mse = float(np.mean((ref * 255 - cand * 255) ** 2))
    print(f"{ssim:.5f} {mse:.4f}")
