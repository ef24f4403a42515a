#!/usr/bin/env python3
"""Independent check of `reliefgate toolpath`: builds small reliefs, runs the command, reads the
program it wrote and sweeps the tool along every move with its own arithmetic (numpy), then
checks that no grid point is cut below the relief, the scallop of a ball on a flat area, and
that the command's own --simulate surface agrees.

usage: sweep_check.py RELIEFGATE WORKDIR
Exit status 0 when every case passes; the failures are printed."""
import math
import os
import re
import struct
import subprocess
import sys

import numpy as np

EMPTY = -32767
STEP = 0.05   # mm between grid points
UNIT = 0.001  # mm per height unit


def write_qrl(path, heights):
    h = np.asarray(heights, dtype=np.int16)
    rows, cols = h.shape
    valid = h[h != EMPTY]
    head = bytearray(128)
    struct.pack_into('<HHhhffffff', head, 2, rows, cols, int(valid.min()), int(valid.max()),
                     STEP, STEP, UNIT, 0.0, 0.0, 0.0)
    with open(path, 'wb') as f:
        f.write(bytes(head) + h.astype('<i2').tobytes())


def read_qrl(path):
    data = open(path, 'rb').read()
    rows, cols = struct.unpack_from('<HH', data, 2)
    xs, ys, zs, xo, yo, zo = struct.unpack_from('<ffffff', data, 10)
    h = np.frombuffer(data, dtype='<i2', count=rows * cols, offset=128).reshape(rows, cols)
    return h.astype(np.int64), (xs, ys, zs, xo, yo, zo)


# ---- the tool shapes: height of the tool's lower surface above its tip at distance d <= R ----

def lift(tool, d):
    kind, radius, angle = tool
    d = np.minimum(d, radius)
    if kind == 'ball':
        return radius - np.sqrt(np.maximum(radius * radius - d * d, 0.0))
    if kind == 'flat':
        return np.zeros_like(d)
    return d / math.tan(math.radians(angle) / 2)


def parse_tool(text):
    parts = text.split(':')
    if parts[0] == 'vee':
        return ('vee', float(parts[2]) / 2, float(parts[1]))
    return (parts[0], float(parts[1]) / 2, 0.0)


# ---- the program --------------------------------------------------------------------------

WORD = re.compile(r'([A-Z])(-?[0-9]+(?:\.[0-9]+)?)')
ALLOWED = {'G0', 'G1', 'G17', 'G21', 'G90', 'M2', 'M3', 'M5'}


def dialect_problems(text):
    """A parse check of our own, weaker than a real interpreter: every line a comment or a
    sequence of known words with plain decimal numbers, a feed before the first G1, the
    spindle on before cutting, M2 last, no line longer than 255 characters."""
    problems = []
    feed = spindle = False
    lines = text.split('\n')
    if lines and lines[-1] == '':
        lines.pop()
    for n, line in enumerate(lines, 1):
        if len(line) > 255:
            problems.append(f'line {n} longer than 255 characters')
        if line.startswith('('):
            if not line.endswith(')') or '(' in line[1:-1] or ')' in line[1:-1]:
                problems.append(f'line {n}: malformed comment')
            continue
        rest = WORD.sub('', line).strip()
        if rest:
            problems.append(f'line {n}: not a word: {rest!r}')
        words = WORD.findall(line)
        for letter, number in words:
            if letter in 'GM' and letter + number not in ALLOWED:
                problems.append(f'line {n}: unexpected {letter}{number}')
            if letter not in 'GMXYZFS':
                problems.append(f'line {n}: unexpected letter {letter}')
        if ('F', '') in [(w[0], '') for w in words]:
            feed = True
        if ('M', '3') in words:
            spindle = True
        if ('G', '1') in words and not (feed and spindle):
            problems.append(f'line {n}: G1 before a feed and the spindle')
    if not lines or lines[-1] != 'M2':
        problems.append('the program does not end with M2')
    return problems


def moves_of(text):
    """Straight moves (x0, y0, z0, x1, y1, z1) of the G0/G1 lines, from the first point where
    X, Y and Z are all known."""
    pos = {'X': None, 'Y': None, 'Z': None}
    out = []
    for line in text.split('\n'):
        if not line or line.startswith('('):
            continue
        new = dict(pos)
        moved = False
        for letter, number in WORD.findall(line):
            if letter in 'XYZ':
                new[letter] = float(number)
                moved = True
        if moved and None not in pos.values() and None not in new.values():
            out.append((pos['X'], pos['Y'], pos['Z'], new['X'], new['Y'], new['Z']))
        pos = new
    return np.array(out, dtype=float)


def sweep(moves, tool, rows, cols, xstep, ystep, window=None):
    """Lowest height the tool's lower surface reaches over each grid point (inf: never).
    The grid points stand where the file's single-precision steps put them; window (row from,
    row to, column from, column to) limits the points looked at."""
    radius = tool[1]
    cut = np.full(rows * cols, np.inf)
    gx = np.arange(cols) * xstep
    gy = (rows - 1) * ystep - np.arange(rows) * ystep  # row 0 is the highest Y
    r0, r1, c0, c1 = window if window else (0, rows, 0, cols)
    inx = (np.arange(cols) >= c0) & (np.arange(cols) < c1)
    iny = (np.arange(rows) >= r0) & (np.arange(rows) < r1)
    for chunk in range(0, len(moves), 256):
        idx, mv = [], []
        for k, (x0, y0, z0, x1, y1, z1) in enumerate(moves[chunk:chunk + 256]):
            c = np.nonzero(inx & (gx >= min(x0, x1) - radius - 1e-9) &
                           (gx <= max(x0, x1) + radius + 1e-9))[0]
            r = np.nonzero(iny & (gy >= min(y0, y1) - radius - 1e-9) &
                           (gy <= max(y0, y1) + radius + 1e-9))[0]
            p = (r[:, None] * cols + c[None, :]).ravel()
            idx.append(p)
            mv.append(np.full(p.size, chunk + k))
        p = np.concatenate(idx)
        if p.size == 0:
            continue
        m = moves[np.concatenate(mv)]
        px, py = gx[p % cols], gy[p // cols]
        x0, y0, z0, x1, y1, z1 = m.T
        vx, vy = x1 - x0, y1 - y0
        rx, ry = px - x0, py - y0
        # |r - t v|^2 <= R^2: a t^2 - 2 b t + c <= 0
        a = vx * vx + vy * vy
        b = rx * vx + ry * vy
        c = rx * rx + ry * ry - radius * radius
        with np.errstate(divide='ignore', invalid='ignore'):
            disc = b * b - a * c
            root = np.sqrt(np.maximum(disc, 0))
            t0 = np.where(a > 0, (b - root) / a, 0.0)
            t1 = np.where(a > 0, (b + root) / a, 1.0)
        inside = np.where(a > 0, disc >= 0, c <= 0)
        t0, t1 = np.maximum(t0, 0.0), np.minimum(t1, 1.0)
        inside &= t0 <= t1

        def f(t):
            d = np.hypot(rx - t * vx, ry - t * vy)
            return z0 + t * (z1 - z0) + lift(tool, d)

        lo, hi = t0.copy(), t1.copy()
        for _ in range(60):  # the height along the move is convex: ternary search
            m1, m2 = lo + (hi - lo) / 3, hi - (hi - lo) / 3
            left = f(m1) < f(m2)
            hi = np.where(left, m2, hi)
            lo = np.where(left, lo, m1)
        best = np.minimum(np.minimum(f(t0), f(t1)), f((lo + hi) / 2))
        best = np.where(inside, best, np.inf)
        np.minimum.at(cut, p, best)
    return cut.reshape(rows, cols)


# ---- the cases ----------------------------------------------------------------------------

def reliefs():
    n = 48
    y, x = np.mgrid[0:n, 0:n] * STEP
    smooth = np.rint(600 * np.sin(2.1 * x) * np.cos(1.7 * y) + 300 * x).astype(int)
    step = np.zeros((n, n), int)
    step[:, 24:] = 1500
    spike = np.zeros((n, n), int)
    spike[20, 23] = 2000
    groove = np.full((n, n), 1000)
    groove[:, 22:24] = 0  # 0.1 mm wide, the tool is 1 mm
    empty = smooth[:36].copy()  # not square: the Y pass reads the grid transposed
    empty[10:20, 15:30] = EMPTY
    return {'smooth': smooth, 'step': step, 'spike': spike, 'groove': groove, 'empty': empty}


def main():
    binary, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    failures = []
    tools = ['ball:1', 'flat:1', 'vee:90:1']
    for name, heights in reliefs().items():
        source = os.path.join(work, name + '.qrl')
        write_qrl(source, heights)
        for t, tool_text in enumerate(tools):
            direction = 'xy' if (name, tool_text) in (('step', 'vee:90:1'), ('empty', 'ball:1')) else 'x'
            nc = os.path.join(work, f'{name}-{t}.nc')
            sim = os.path.join(work, f'{name}-{t}-sim.qrl')
            args = [binary, 'toolpath', source, nc, '--tool', tool_text, '--stepover', '0.1',
                    '--direction', direction, '--simulate', sim, '--quiet']
            run = subprocess.run(args, capture_output=True, text=True)
            case = f'{name} {tool_text} {direction}'
            if run.returncode != 0:
                failures.append(f'{case}: exit {run.returncode}: {run.stderr.strip()}')
                continue
            text = open(nc).read()
            problems = dialect_problems(text)
            if problems:
                failures.append(f'{case}: ' + '; '.join(problems[:3]))
            tool = parse_tool(tool_text)
            relief, (xs, ys, zs, xo, yo, zo) = read_qrl(source)
            rows, cols = relief.shape
            cut = sweep(moves_of(text), tool, rows, cols, xs, ys)
            valid = relief != EMPTY
            z = relief * UNIT
            gouge = np.max(np.where(valid, z - cut, -np.inf))
            if gouge > 1e-3:
                r, c = np.unravel_index(np.argmax(np.where(valid, z - cut, -np.inf)), z.shape)
                failures.append(f'{case}: gouge {gouge:.4f} mm at row {r} column {c}')
            if not np.all(np.isfinite(cut[valid])):
                failures.append(f'{case}: grid points the tool never passes')
            # The command's own sweep, in height units, against ours (stock up to the top).
            top = z[valid].max()
            ours = np.rint(np.minimum(cut, top) / UNIT)
            theirs, _ = read_qrl(sim)
            worst = np.max(np.abs(ours - theirs))
            if worst > 1:
                r, c = np.unravel_index(np.argmax(np.abs(ours - theirs)), ours.shape)
                failures.append(f'{case}: --simulate differs by {worst:.0f} units at row {r} '
                                f'column {c}')
            if name == 'step' and tool[0] == 'ball':
                # Flat low area, away from the step and the edges: lines every 0.1 mm leave
                # ridges of R - sqrt(R^2 - (S/2)^2) halfway between them.
                radius, s = tool[1], 0.1
                expected = radius - math.sqrt(radius * radius - (s / 2) ** 2)
                area = (cut - z)[12:36, 2:10]
                if abs(area.max() - expected) > UNIT:
                    failures.append(f'{case}: scallop {area.max():.5f} mm on the flat area, '
                                    f'expected {expected:.5f}')
            print(f'{case}: {len(text.splitlines())} lines, gouge {max(gouge, 0):.5f} mm, '
                  f'sim within {worst:.0f} unit(s)')
    # Roughing with a flat tool: every grid point keeps at least the stock asked for, measured
    # with the rough tool's own sweep, and where the relief is flat and away from the step the
    # layers come down to exactly that.
    leave, stepdown = 0.2, 0.5
    for name in ('smooth', 'step', 'empty'):
        source = os.path.join(work, name + '.qrl')
        nc = os.path.join(work, f'{name}-rough.nc')
        sim = os.path.join(work, f'{name}-rough-sim.qrl')
        direction = 'xy' if name == 'empty' else 'x'
        args = [binary, 'toolpath', source, nc, '--rough', str(stepdown), '--leave', str(leave),
                '--rough-tool', 'flat:1', '--direction', direction, '--simulate', sim, '--quiet']
        run = subprocess.run(args, capture_output=True, text=True)
        case = f'{name} rough flat:1 {direction}'
        if run.returncode != 0:
            failures.append(f'{case}: exit {run.returncode}: {run.stderr.strip()}')
            continue
        text = open(nc).read()
        problems = dialect_problems(text)
        if problems:
            failures.append(f'{case}: ' + '; '.join(problems[:3]))
        relief, (xs, ys, zs, xo, yo, zo) = read_qrl(source)
        rows, cols = relief.shape
        cut = sweep(moves_of(text), ('flat', 0.5, 0.0), rows, cols, xs, ys)
        valid = relief != EMPTY
        z = relief * UNIT
        top = z[valid].max()
        left = np.where(valid, cut - z, np.inf)  # the stock itself ends at the top
        if left.min() < leave - 1e-3:
            r, c = np.unravel_index(np.argmin(left), z.shape)
            failures.append(f'{case}: only {left.min():.4f} mm left at row {r} column {c}')
        if name == 'step':
            area = left[2:46, 2:12]  # the low half, further than the tool's radius from the step
            if abs(area.max() - leave) > 0.011 or abs(area.min() - leave) > 1e-3:
                failures.append(f'{case}: {area.min():.4f} .. {area.max():.4f} mm left on the '
                                f'low flat area, expected {leave}')
        ours = np.rint(np.minimum(cut, top) / UNIT)
        theirs, _ = read_qrl(sim)
        worst = np.max(np.abs(ours - theirs))
        if worst > 1:
            failures.append(f'{case}: --simulate differs by {worst:.0f} units')
        print(f'{case}: {len(text.splitlines())} lines, least stock {left.min():.4f} mm, '
              f'sim within {worst:.0f} unit(s)')
    for f in failures:
        print('FAIL', f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
