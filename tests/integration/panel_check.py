#!/usr/bin/python3
"""Is the organ panel on screen? Crops a screenshot to a window and measures how much of it
has the walnut cabinet's colour (a warm brown: red over green over blue, clearly
saturated, neither dark nor pale) and the ivory of drawbars and keys. A blank, white, black
or error page has next to none of the walnut. Prints the figures; exit status 1 below the
limits; the last figures are the walnut area's bounding box. usage: panel_check.py IMAGE X Y WIDTH HEIGHT"""
import sys
import numpy as np
from PIL import Image

path, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:6])
img = np.asarray(Image.open(path).convert("RGB"), dtype=np.int32)[y:y + h, x:x + w]
r, g, b = img[..., 0], img[..., 1], img[..., 2]
walnut = (r > g) & (g > b) & (r - b > 40) & (r > 60) & (r < 230)
ivory = (r > 200) & (g > 190) & (b > 160) & (r - b < 60)
walnut_share, ivory_share = walnut.mean(), ivory.mean()
spread = img.std()
cols = np.nonzero(walnut.mean(axis=0) > 0.25)[0]
rows = np.nonzero(walnut.mean(axis=1) > 0.25)[0]
box = f"{cols[0]} {rows[0]} {cols[-1]} {rows[-1]}" if len(cols) and len(rows) else "none"
# The walnut box last, so callers can tell when the page has stopped moving.
print(f"walnut {walnut_share:.3f} ivory {ivory_share:.3f} spread {spread:.1f} box {box}")
# The panel shows about a third walnut and a tenth ivory at any scale.
ok = walnut_share > 0.15 and ivory_share > 0.04 and spread > 30
sys.exit(0 if ok else 1)
