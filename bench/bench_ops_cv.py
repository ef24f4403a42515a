#!/usr/bin/env python3
"""OpenCV baselines on the same relief array, warm, in process, best of five runs: closing with
an elliptic element of each radius given, filter2D 5x5 and 7x7 on float32, medianBlur 3 on the
16-bit heights. One thread unless RG_CV_THREADS says otherwise (pin the process to compare one
core with one core). Prints result lines like bench_ops."""
import os
import sys
import time

try:
    import numpy as np
    import cv2
except ImportError:
    print("opencv               not available (python3-opencv, python3-numpy)")
    sys.exit(0)


def best(f, runs=5):
    f()  # warm
    t = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def line(name, cols, rows, s):
    cells = rows * cols
    print(f"{name:<20s} {cols:6d}x{rows:<6d} {s:9.4f} s {'-':>8s} MB {cells / s:12.3e} cells/s")


def main():
    cv2.setNumThreads(int(os.environ.get("RG_CV_THREADS", "1")))
    path = sys.argv[1]
    raw = np.fromfile(path, dtype=np.uint8)
    cols = int(raw[4]) | (int(raw[5]) << 8)
    rows = int(raw[2]) | (int(raw[3]) << 8)
    a = raw[128:128 + 2 * rows * cols].view("<i2").reshape(rows, cols).copy()
    for radius in (int(s) for s in sys.argv[2:]):
        k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * radius + 1, 2 * radius + 1))
        line(f"cv_close_r{radius}", cols, rows, best(lambda: cv2.morphologyEx(a, cv2.MORPH_CLOSE, k)))
    f = a.astype(np.float32)
    for n in (5, 7):
        kn = np.ones((n, n), np.float32) / float(n * n)
        line(f"cv_filter2D_{n}x{n}", cols, rows, best(lambda: cv2.filter2D(f, -1, kn)))
    line("cv_medianBlur_3", cols, rows, best(lambda: cv2.medianBlur(a, 3)))


main()
