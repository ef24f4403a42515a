#!/usr/bin/python3
"""Finishing programs for the same N x N relief (bench/toolpath_relief.py: 0.05 mm cells, ball
3 mm, stepover 0.3 mm, lines along X and along Y) from reliefgate and from image-to-gcode,
each on one core: time, program lines, and the gouge and scallop that the independent sweep of
tests/toolpath/sweep_check.py finds over a central window of the grid.

usage: toolpath_bench.py RELIEFGATE LINUXCNC_ROOT N WORKDIR [CORE]
LINUXCNC_ROOT: where linuxcnc-uspace was unpacked (apt-get download + dpkg -x); its Python
needs LD_LIBRARY_PATH holding the unpacked usr/lib and libboost-python's library folder.
With LINUXCNC_ROOT '-' only reliefgate runs."""
import os
import subprocess
import sys
import time

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, '..', 'tests', 'toolpath'))
import sweep_check  # noqa: E402

binary, root, n, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
core = sys.argv[5] if len(sys.argv) > 5 else '0'
os.makedirs(work, exist_ok=True)
relief = os.path.join(work, f'relief{n}.qrl')
subprocess.run([sys.executable, os.path.join(here, 'toolpath_relief.py'), str(n), relief],
               check=True)

I2G = r'''
import builtins, contextlib, importlib.machinery, io, os, sys, time, types
import numpy as np
root, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, os.path.join(root, "usr/lib/python3/dist-packages"))
builtins._ = lambda s: s
loader = importlib.machinery.SourceFileLoader("i2g", os.path.join(root, "usr/bin/image-to-gcode"))
m = types.ModuleType("i2g")
m.__file__ = loader.path
loader.exec_module(m)
y, x = np.mgrid[0:n, 0:n]
depth, pixel = 3.0, 0.05
im = (0.5 + 0.25 * np.sin(x / 17.0) * np.cos(y / 23.0) + 0.2 * np.sin((x + y) / 9.0)).astype(np.float32) * depth - depth
tool = m.make_tool_shape(m.ball_tool, 3.0, pixel)
buf = io.StringIO()
t0 = time.perf_counter()
with contextlib.redirect_stdout(buf):
    m.convert(im, "G21", tool, pixel, 6, 5.0, 0.001, 600, m.Convert_Scan_Alternating(),
              m.Convert_Scan_Alternating(), False, m.SimpleEntryCut(600), 10000, 0, 0.4, 600)
open(out, "w").write(buf.getvalue())
print("%.3f" % (time.perf_counter() - t0))
'''


def timed(args):
    t0 = time.perf_counter()
    run = subprocess.run(['taskset', '-c', core] + args, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f'{args[0]} failed: {run.stderr}')
    return time.perf_counter() - t0, run.stdout


def program_moves(path):
    """Straight moves of a program; arcs (G2/G3 in the plane G17, G18 or G19 selects, centre
    offsets I J K from the start) become chords within 0.0001 mm. The shorter way round is
    taken, which is what both directions give for the arcs of less than half a turn that
    image-to-gcode writes."""
    import math
    import re
    text = open(path).read()
    word = re.compile(r'([A-Z])\s*(-?[0-9]*\.?[0-9]+)')
    pos = {'X': None, 'Y': None, 'Z': None}
    mode, plane = 0, 17
    out = []
    for line in text.split('\n'):
        line = re.sub(r'\(.*?\)', '', line).upper()
        words = word.findall(line)
        new, centre = dict(pos), {'I': 0.0, 'J': 0.0, 'K': 0.0}
        moved = False
        for letter, number in words:
            v = float(number)
            if letter == 'G' and v in (0, 1, 2, 3):
                mode = int(v)
            elif letter == 'G' and v in (17, 18, 19):
                plane = int(v)
            elif letter in 'XYZ':
                new[letter] = v
                moved = True
            elif letter in 'IJK':
                centre[letter] = v
        if moved and None not in pos.values() and None not in new.values():
            if mode in (2, 3):
                a, b = {17: ('X', 'Y'), 18: ('Z', 'X'), 19: ('Y', 'Z')}[plane]
                off = {'X': 'I', 'Y': 'J', 'Z': 'K'}
                ca, cb = pos[a] + centre[off[a]], pos[b] + centre[off[b]]
                r = math.hypot(pos[a] - ca, pos[b] - cb)
                t0 = math.atan2(pos[b] - cb, pos[a] - ca)
                t1 = math.atan2(new[b] - cb, new[a] - ca)
                sweep = (t1 - t0 + math.pi) % (2 * math.pi) - math.pi
                step = 2 * math.acos(max(-1.0, 1 - 1e-4 / r)) if r > 1e-4 else math.pi
                k = max(1, int(math.ceil(abs(sweep) / step)))
                other = ({'X', 'Y', 'Z'} - {a, b}).pop()
                last = dict(pos)
                for i in range(1, k + 1):
                    t = t0 + sweep * i / k
                    p = {a: ca + r * math.cos(t), b: cb + r * math.sin(t),
                         other: pos[other] + (new[other] - pos[other]) * i / k}
                    if i == k:
                        p = dict(new)
                    out.append((last['X'], last['Y'], last['Z'], p['X'], p['Y'], p['Z']))
                    last = p
            else:
                out.append((pos['X'], pos['Y'], pos['Z'], new['X'], new['Y'], new['Z']))
        pos = new
    return text, np.array(out, dtype=float)


def measure(moves):
    """Gouge and scallop over the central window (the sweep of all moves that reach it)."""
    h, (xs, ys, zs, xo, yo, zo) = sweep_check.read_qrl(relief)
    rows, cols = h.shape
    lo, hi = n // 2 - 24, n // 2 + 24
    radius = 1.5
    x0, x1 = lo * xs - radius, hi * xs + radius
    ytop = (rows - 1) * ys
    y0, y1 = ytop - hi * ys - radius, ytop - lo * ys + radius
    keep = ((np.minimum(moves[:, 0], moves[:, 3]) <= x1) & (np.maximum(moves[:, 0], moves[:, 3]) >= x0)
            & (np.minimum(moves[:, 1], moves[:, 4]) <= y1) & (np.maximum(moves[:, 1], moves[:, 4]) >= y0))
    cut = sweep_check.sweep(moves[keep], ('ball', radius, 0.0), rows, cols, xs, ys,
                            window=(lo, hi, lo, hi))
    z = (zo + h * zs)[lo:hi, lo:hi]
    d = np.minimum(cut[lo:hi, lo:hi], z.max() + 10) - z
    return max(0.0, float(-d.min())), float(d.max()), float(d.mean())


rows = []
for tolerance in ('0.01', '0.001'):
    out = os.path.join(work, f'reliefgate{n}-{tolerance}.nc')
    wall, said = timed([binary, 'toolpath', relief, out, '--tool', 'ball:3', '--stepover', '0.3',
                        '--direction', 'xy', '--tolerance', tolerance, '--threads', '1',
                        '--quiet'])
    text, mv = program_moves(out)
    rows.append((f'reliefgate --tolerance {tolerance}', wall, len(text.splitlines())) + measure(mv))
if root != '-':
    out = os.path.join(work, f'image-to-gcode{n}.nc')
    wall, said = timed([sys.executable, '-c', I2G, root, str(n), out])
    # Its image runs from its top left corner at X 0, Y = the image height, heights as given.
    text, mv = program_moves(out)
    # Its X and Y are those of the corner of the tool's 60 x 60 pixel window: the tool's axis
    # stands 30 pixels right of it and 30 rows below, which in our frame is +1.5 mm in X and
    # +1.45 mm in Y (its Y counts from the row below the image).
    mv[:, [0, 3]] += 1.5
    mv[:, [1, 4]] += 1.45
    rows.append(('image-to-gcode (tolerance 0.001)', wall, len(text.splitlines())) + measure(mv))

print(f'{n} x {n} relief, 0.05 mm cells, ball 3 mm, stepover 0.3 mm, X and Y passes, one core '
      f'(taskset -c {core}); gouge and scallop over the central 48 x 48 cells')
print(f'{"program":36} {"seconds":>8} {"lines":>9} {"gouge mm":>9} {"largest scallop":>16} '
      f'{"mean scallop":>13}')
for name, wall, lines, gouge, largest, mean in rows:
    print(f'{name:36} {wall:8.2f} {lines:9d} {gouge:9.4f} {largest:16.4f} {mean:13.4f}')
