#!/usr/bin/python3
"""Writes the N x N benchmark relief of the toolpath benchmark as a .QRL: the synthetic
surface image_to_gcode_bench.py builds (0.05 mm cells, heights -3 .. 0 mm), at 0.0001 mm a
height unit, and optionally the same surface as a 16-bit grey PNG.
usage: toolpath_relief.py N OUT.QRL [OUT.PNG]"""
import struct
import sys

import numpy as np

n, out = int(sys.argv[1]), sys.argv[2]
y, x = np.mgrid[0:n, 0:n]
depth, pixel, unit = 3.0, 0.05, 0.0001
im = (0.5 + 0.25 * np.sin(x / 17.0) * np.cos(y / 23.0) + 0.2 * np.sin((x + y) / 9.0)).astype(
    np.float32) * depth - depth
h = np.rint(im / unit).astype(np.int16)
head = bytearray(128)
struct.pack_into('<HHhhffffff', head, 2, n, n, int(h.min()), int(h.max()), pixel, pixel, unit,
                 0.0, 0.0, 0.0)
with open(out, 'wb') as f:
    f.write(bytes(head) + h.astype('<i2').tobytes())
if len(sys.argv) > 3:
    from PIL import Image
    Image.fromarray((h.astype(np.int32) + 32768).astype(np.uint16)).save(sys.argv[3])
