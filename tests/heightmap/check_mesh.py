#!/usr/bin/python3
"""Checks a bounded-mesh STL against the relief it came from.

usage: check_mesh.py RELIEF.QRL MESH.STL TOLERANCE_MM [--solid BASE_MM]

Verifies, independently of the program's own code:
  - every normal is a unit vector agreeing with the facet's winding;
  - every directed edge is used once, and its reverse once (on a surface the edges of the outer
    border are the only ones without a partner);
  - the upper surface covers every grid point, and its vertical error there (empty cells count
    at the lowest valid height) is at most the tolerance;
  - a solid is closed, encloses a positive volume (normals outwards), has its base BASE mm below
    the lowest height and is one part.
Prints "OK" and figures, or the first problems found, and exits non-zero on a problem.
"""
import sys
import numpy as np


def read_relief(path):
    b = open(path, 'rb').read()
    rows, cols = (int(v) for v in np.frombuffer(b, '<u2', 2, 2))
    xs, ys, zs, xo, yo, zo = (float(v) for v in np.frombuffer(b, '<f4', 6, 10))
    h = np.frombuffer(b, '<i2', rows * cols, 128).reshape(rows, cols).astype(np.int64)
    return h, (xs, ys, zs, xo, yo, zo)


def read_stl(path):
    b = open(path, 'rb').read()
    n = int.from_bytes(b[80:84], 'little')
    dt = np.dtype([('n', '<f4', (3,)), ('v', '<f4', (3, 3)), ('a', '<u2')])
    assert len(b) == 84 + 50 * n, 'file size does not match the facet count'
    return np.frombuffer(b, dt, n, 84)


def main():
    relief, mesh, tol = sys.argv[1], sys.argv[2], float(sys.argv[3])
    solid = '--solid' in sys.argv
    base = float(sys.argv[sys.argv.index('--solid') + 1]) if solid else None
    h, (xs, ys, zs, xo, yo, zo) = read_relief(relief)
    rows, cols = h.shape
    valid = h >= -32766
    filled = np.where(valid, h, h[valid].min())
    f = read_stl(mesh)
    v = f['v'].astype(np.float64)
    n = f['n'].astype(np.float64)
    problems = []

    cross = np.cross(v[:, 1] - v[:, 0], v[:, 2] - v[:, 0])
    if np.any(np.abs(np.linalg.norm(n, axis=1) - 1) > 1e-5):
        problems.append('normals that are not unit vectors')
    if np.any(np.einsum('ij,ij->i', n, cross) <= 0):
        problems.append('normals against the winding')

    # Vertices by exact coordinates; directed edges.
    pts, ids = np.unique(v.reshape(-1, 3), axis=0, return_inverse=True)
    ids = ids.reshape(-1, 3)
    e = np.concatenate([ids[:, [0, 1]], ids[:, [1, 2]], ids[:, [2, 0]]])
    key = e[:, 0] * len(pts) + e[:, 1]
    rkey = e[:, 1] * len(pts) + e[:, 0]
    uk, counts = np.unique(key, return_counts=True)
    if np.any(counts > 1):
        problems.append('%d directed edges used more than once' % int(np.sum(counts > 1)))
    lonely = ~np.isin(rkey, uk)
    xmin, xmax = np.float32(xo), np.float32(np.float32(cols - 1) * np.float32(xs) + np.float32(xo))
    if solid:
        if np.any(lonely):
            problems.append('%d edges without an opposite partner (not closed)' % int(lonely.sum()))
    else:
        a, b = pts[e[lonely, 0]], pts[e[lonely, 1]]
        xlo, xhi = pts[:, 0].min(), pts[:, 0].max()
        ylo, yhi = pts[:, 1].min(), pts[:, 1].max()
        on = lambda p: (p[:, 0] == xlo) | (p[:, 0] == xhi) | (p[:, 1] == ylo) | (p[:, 1] == yhi)
        same = ((a[:, 0] == b[:, 0]) & ((a[:, 0] == xlo) | (a[:, 0] == xhi))) | \
               ((a[:, 1] == b[:, 1]) & ((a[:, 1] == ylo) | (a[:, 1] == yhi)))
        if not np.all(on(a) & on(b) & same):
            problems.append('inner edges used only once (T-junctions or holes)')

    # The upper surface: facets facing up. Back to grid coordinates, exactly.
    top = n[:, 2] > 1e-6
    if solid:
        zmin = min(filled.min() * zs, filled.max() * zs) + zo
        low = v[:, :, 2].max(axis=1) <= zmin - base + 1e-4
        top &= ~low
    tv = v[top]
    c = np.rint((tv[:, :, 0] - xo) / xs).astype(np.int64)
    r = (rows - 1) - np.rint((tv[:, :, 1] - yo) / ys).astype(np.int64)
    if np.any(c < 0) or np.any(c >= cols) or np.any(r < 0) or np.any(r >= rows):
        problems.append('surface vertices off the grid')
        c, r = np.clip(c, 0, cols - 1), np.clip(r, 0, rows - 1)
    worst = 0.0
    covered = np.zeros((rows, cols), bool)
    zgrid = filled * zs + zo
    for t in range(len(tv)):
        C, R, Z = c[t], r[t], tv[t, :, 2]
        c0, c1, r0, r1 = C.min(), C.max(), R.min(), R.max()
        gc, gr = np.meshgrid(np.arange(c0, c1 + 1), np.arange(r0, r1 + 1))
        d = (C[1] - C[0]) * (R[2] - R[0]) - (R[1] - R[0]) * (C[2] - C[0])
        if d == 0:
            problems.append('a surface facet of no area')
            continue
        w1 = ((gc - C[0]) * (R[2] - R[0]) - (gr - R[0]) * (C[2] - C[0])) / d
        w2 = ((C[1] - C[0]) * (gr - R[0]) - (R[1] - R[0]) * (gc - C[0])) / d
        w0 = 1 - w1 - w2
        inside = (w0 >= -1e-12) & (w1 >= -1e-12) & (w2 >= -1e-12)
        z = w0 * Z[0] + w1 * Z[1] + w2 * Z[2]
        err = np.abs(z - zgrid[gr, gc])[inside]
        if err.size:
            worst = max(worst, float(err.max()))
        covered[gr[inside], gc[inside]] = True
    if not covered.all():
        problems.append('%d grid points not covered by the surface' % int((~covered).sum()))
    if worst > tol + 1e-5:
        problems.append('vertical error %.6f mm above the tolerance %.6f' % (worst, tol))

    if solid:
        # Positive enclosed volume: the normals point outwards.
        vol = np.sum(np.einsum('ij,ij->i', v[:, 0], np.cross(v[:, 1], v[:, 2]))) / 6
        if vol <= 0:
            problems.append('the solid encloses no positive volume (normals inwards)')
        zlo = v[:, :, 2].min()
        want = min(filled.min() * zs, filled.max() * zs) + zo - base
        if abs(zlo - want) > 1e-4:
            problems.append('base at %.6f instead of %.6f' % (zlo, want))
        parent = np.arange(len(pts))

        def find(a):
            while parent[a] != a:
                parent[a] = parent[parent[a]]
                a = parent[a]
            return a
        for a, b in e:
            ra, rb = find(a), find(b)
            if ra != rb:
                parent[ra] = rb
        parts = len({find(a) for a in range(len(pts))})
        if parts != 1:
            problems.append('%d parts' % parts)

    if problems:
        print('\n'.join(problems))
        sys.exit(1)
    print('OK facets %d worst %.6f' % (len(f), worst))


main()
