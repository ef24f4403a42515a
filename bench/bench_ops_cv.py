#!/usr/bin/env python3
"""OpenCV baselines on the same relief array: closing with an elliptic element and a 7x7
filter2D on float32. Prints result lines like bench_ops (best of three runs)."""
import sys
import time

try:
    import numpy as np
    import cv2
except ImportError:
    print("opencv               not available (python3-opencv, python3-numpy)")
    sys.exit(0)


def best(f, runs=3):
    t = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    path = sys.argv[1]
    raw = np.fromfile(path, dtype=np.uint8)
    cols = int(raw[4]) | (int(raw[5]) << 8)
    rows = int(raw[2]) | (int(raw[3]) << 8)
    a = raw[128:128 + 2 * rows * cols].view("<i2").reshape(rows, cols).copy()
    cells = rows * cols
    for radius in (int(s) for s in sys.argv[2:]):
        k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * radius + 1, 2 * radius + 1))
        s = best(lambda: cv2.morphologyEx(a, cv2.MORPH_CLOSE, k))
        print(f"cv_close_r{radius:<11d} {cols:6d}x{rows:<6d} {s:9.3f} s {'-':>8s} MB {cells / s:12.3e} cells/s")
    f = a.astype(np.float32)
    k7 = np.ones((7, 7), np.float32) / 49.0
    s = best(lambda: cv2.filter2D(f, -1, k7))
    print(f"cv_filter2D_7x7      {cols:6d}x{rows:<6d} {s:9.3f} s {'-':>8s} MB {cells / s:12.3e} cells/s")


main()
