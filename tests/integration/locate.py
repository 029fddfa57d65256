#!/usr/bin/python3
"""Maps points measured on the page in a reference picture (headless Chromium) onto the
screen: the page is its fixed-size panel scaled and shifted, so the walnut cabinet's
bounding box in both pictures gives the scale and offset. Points come on stdin as
"name x y" in reference pixels and go out as "name x y" in screen pixels.
usage: locate.py REFERENCE.png SCREEN.png X Y WIDTH HEIGHT"""
import sys
import numpy as np
from PIL import Image


def walnut_box(path, x=0, y=0, w=None, h=None):
    img = np.asarray(Image.open(path).convert("RGB"), dtype=np.int32)
    img = img[y:y + (h or img.shape[0]), x:x + (w or img.shape[1])]
    r, g, b = img[..., 0], img[..., 1], img[..., 2]
    walnut = (r > g) & (g > b) & (r - b > 40) & (r > 60) & (r < 230)
    cols = np.nonzero(walnut.mean(axis=0) > 0.25)[0]
    rows = np.nonzero(walnut.mean(axis=1) > 0.25)[0]
    if len(cols) == 0 or len(rows) == 0:
        sys.exit("no walnut panel in " + path)
    return x + cols[0], y + rows[0], cols[-1] - cols[0] + 1, rows[-1] - rows[0] + 1


ref = walnut_box(sys.argv[1])
scr = walnut_box(sys.argv[2], *map(int, sys.argv[3:7]))
sx, sy = scr[2] / ref[2], scr[3] / ref[3]
print(f"reference box {ref} screen box {scr} scale {sx:.3f} {sy:.3f}", file=sys.stderr)
for line in sys.stdin:
    name, px, py = line.split()
    print(name, round(scr[0] + (float(px) - ref[0]) * sx), round(scr[1] + (float(py) - ref[1]) * sy))
