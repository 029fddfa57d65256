#!/usr/bin/python3
"""Draws the organ page's two background pictures from code alone.

cabinet.jpg (1000 x 750): brushed-metal header with four speaker grilles and
the black nameplate, above a dark leather field.  panel.jpg (916 x 575): the
walnut panel that carries the drawbars, with its cream rail moulding on top.

Every random number comes from generators with fixed seeds, so the same
numpy/Pillow/libjpeg give byte-identical files on every run: the pictures are
committed and inlined into the page, and a rerun must not churn the diff.

Usage: make_pictures.py [OUTPUT_DIR]   (default: src/page/pictures)
"""

import io
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

CABINET_SIZE = (1000, 750)
PANEL_SIZE = (916, 575)
JPEG_QUALITY = 85

# Where the page puts its own things on top of the cabinet; the picture leaves
# room for them rather than drawing something that would be half covered.
HEADER_BOTTOM = 175          # the wood panel starts here
ROTOR_WINDOW = (329, 9, 667, 71)
NAMEPLATE = (372, 80, 628, 128)
GRILLES = [(16, 12, 158, 126), (170, 12, 316, 126),
           (684, 12, 830, 126), (842, 12, 984, 126)]

MAKER = "MALTREY VODIVU"
EDITION = "SORVALE"

FONT_DIR = "/usr/share/fonts/truetype/dejavu"


# --------------------------------------------------------------------------
# Noise and masks

def smoothNoise(rng, height, width, cellY, cellX):
    """Value noise in 0..1: a coarse random grid upsampled bicubically."""
    gridH = height // cellY + 3
    gridW = width // cellX + 3
    grid = rng.random((gridH, gridW)).astype(np.float32)
    image = Image.fromarray(grid, mode="F").resize(
        (gridW * cellX, gridH * cellY), Image.BICUBIC)
    big = np.asarray(image)
    return big[cellY:cellY + height, cellX:cellX + width]


def fractalNoise(rng, height, width, cellY, cellX, octaves):
    """Sum of value-noise octaves, centred on 0 and roughly in -1..1."""
    total = np.zeros((height, width), np.float32)
    amplitude, norm = 1.0, 0.0
    for _ in range(octaves):
        total += amplitude * (smoothNoise(rng, height, width,
                                          max(1, cellY), max(1, cellX)) - 0.5)
        norm += amplitude * 0.5
        amplitude *= 0.5
        cellY, cellX = max(1, cellY // 2), max(1, cellX // 2)
    return total / norm


def boxBlurX(values, radius):
    """Horizontal box blur with wrap-around; cheap stand-in for a brush stroke."""
    padded = np.concatenate([values[:, -radius:], values, values[:, :radius + 1]],
                            axis=1)
    summed = np.cumsum(padded, axis=1, dtype=np.float64)
    width = values.shape[1]
    window = 2 * radius + 1
    result = (summed[:, window:window + width] - summed[:, :width]) / window
    return result.astype(np.float32)


def roundedMask(size, box, radius, supersample=4):
    """Anti-aliased float mask (0..1) of a rounded rectangle on a canvas."""
    width, height = size
    big = Image.new("L", (width * supersample, height * supersample), 0)
    draw = ImageDraw.Draw(big)
    x0, y0, x1, y1 = box
    draw.rounded_rectangle(
        (x0 * supersample, y0 * supersample,
         x1 * supersample - 1, y1 * supersample - 1),
        radius=radius * supersample, fill=255)
    small = big.resize((width, height), Image.BOX)
    return np.asarray(small, np.float32) / 255.0


def blend(canvas, colour, mask):
    """Paint colour (RGB triple or H x W x 3 array) through a 0..1 mask."""
    mask = mask[..., None]
    canvas *= 1.0 - mask
    canvas += np.asarray(colour, np.float32) * mask


def font(name, size):
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


def textMask(size, position, text, typeface, tracking=0.0, anchor="ms"):
    """Float mask of text; tracking adds space between letters (spaced capitals)."""
    layer = Image.new("L", size, 0)
    draw = ImageDraw.Draw(layer)
    if tracking == 0.0:
        draw.text(position, text, fill=255, font=typeface, anchor=anchor)
    else:
        advances = [typeface.getlength(ch) for ch in text]
        total = sum(advances) + tracking * (len(text) - 1)
        x = position[0] - total / 2.0
        for ch, advance in zip(text, advances):
            draw.text((x, position[1]), ch, fill=255, font=typeface, anchor="ls")
            x += advance + tracking
    return np.asarray(layer, np.float32) / 255.0


def shifted(mask, dx, dy):
    """Mask moved by whole pixels, for drop shadows and bevel highlights."""
    return np.roll(np.roll(mask, dy, axis=0), dx, axis=1)


def bevel(canvas, mask, light, dark):
    """Lights the edge facing up-left and darkens the edge facing down-right of
    a shape, which is what makes a flat mask read as raised or sunken."""
    upper = np.clip(mask - shifted(mask, 1, 1), 0, 1)
    lower = np.clip(mask - shifted(mask, -1, -1), 0, 1)
    canvas *= 1.0 + (light * upper)[..., None]
    canvas *= 1.0 - (dark * lower)[..., None]


# --------------------------------------------------------------------------
# Cabinet

def brushedMetal(rng, height, width):
    """Grey satin metal: long horizontal strokes over a soft broad sheen."""
    strokes = boxBlurX(rng.standard_normal((height, width)).astype(np.float32), 40)
    strokes = boxBlurX(strokes, 25)
    strokes /= strokes.std() + 1e-6
    rows = rng.standard_normal((height, 1)).astype(np.float32)
    fine = boxBlurX(rng.standard_normal((height, width)).astype(np.float32), 3)
    fine /= fine.std() + 1e-6
    xs = np.linspace(0.0, 1.0, width, dtype=np.float32)[None, :]
    ys = np.linspace(0.0, 1.0, height, dtype=np.float32)[:, None]
    sheen = 14.0 * np.cos((xs - 0.5) * 2.6) ** 6 + 10.0 * (1.0 - ys)
    value = 168.0 + sheen + 6.0 * strokes + 3.0 * rows + 2.5 * fine
    tint = np.array([0.985, 1.0, 1.025], np.float32)
    return value[..., None] * tint


def perforation(height, width, pitch, radius):
    """Anti-aliased mask of round holes on a staggered (hexagonal) lattice."""
    rowPitch = pitch * 0.866
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float32)
    xs += 0.5
    ys += 0.5
    best = np.full((height, width), 1e9, np.float32)
    nearest = np.round(ys / rowPitch)
    for dr in (-1.0, 0.0, 1.0):
        row = nearest + dr
        offset = (np.mod(row, 2.0)) * pitch * 0.5
        column = np.round((xs - offset) / pitch)
        dx = xs - (column * pitch + offset)
        dy = ys - row * rowPitch
        best = np.minimum(best, dx * dx + dy * dy)
    return np.clip(radius + 0.5 - np.sqrt(best), 0.0, 1.0)


def drawGrille(canvas, box):
    """A sunken, chrome-rimmed grille of perforated plate with the speaker
    cone faintly visible through the holes."""
    size = (canvas.shape[1], canvas.shape[0])
    x0, y0, x1, y1 = box
    outer = roundedMask(size, box, 9)
    inner = roundedMask(size, (x0 + 4, y0 + 4, x1 - 4, y1 - 4), 6)

    # Recess shadow around the grille so it sits in the metal, not on it.
    shadow = np.asarray(Image.fromarray((outer * 255).astype(np.uint8))
                        .filter(ImageFilter.GaussianBlur(3)), np.float32) / 255.0
    canvas *= (1.0 - 0.35 * shadow * (1.0 - outer))[..., None]

    # Chrome rim: bright at the top, darker at the bottom.
    ys = np.arange(canvas.shape[0], dtype=np.float32)[:, None]
    rimShade = np.clip(225.0 - (ys - y0) / (y1 - y0) * 110.0, 90, 235)
    rim = np.repeat(rimShade[..., None], 3, axis=2) * np.ones((1, canvas.shape[1], 1))
    blend(canvas, rim, outer - inner * outer)
    bevel(canvas, outer, 0.25, 0.45)

    # Speaker cone seen through the holes: dark, with a surround ring and a
    # dust cap, lit from above.
    local = (slice(y0, y1), slice(x0, x1))
    height, width = y1 - y0, x1 - x0
    gy, gx = np.mgrid[0:height, 0:width].astype(np.float32)
    cx, cy = width / 2.0, height / 2.0
    r = np.sqrt((gx - cx) ** 2 + (gy - cy) ** 2) / (min(width, height) * 0.47)
    cone = 20.0 + 50.0 * np.exp(-((r - 0.93) / 0.07) ** 2) \
        + 55.0 * np.exp(-((r - 0.2) / 0.1) ** 2) + 25.0 * np.clip(1 - r, 0, 1)
    cone *= 1.0 - 0.35 * (gy / height)
    cone = np.where(r > 1.08, 14.0, cone)
    holes = perforation(height, width, 5.0, 1.7)
    plateShade = 120.0 - 35.0 * (gy / height)
    plate = plateShade * (1.0 - holes) + cone * holes
    plateRgb = plate[..., None] * np.array([0.97, 0.99, 1.03], np.float32)
    plateMask = inner[local]
    region = canvas[local]
    region *= 1.0 - plateMask[..., None]
    region += plateRgb * plateMask[..., None]
    # Inner shadow along the top of the plate: it lies below the rim.
    innerTop = np.clip(inner - shifted(inner, 0, 3), 0, 1)
    canvas *= (1.0 - 0.45 * innerTop)[..., None]


def drawRotorRecess(canvas):
    """A dark sunken frame for the page's rotor window, slightly larger than it,
    so the window looks built into the header."""
    size = (canvas.shape[1], canvas.shape[0])
    x0, y0, x1, y1 = ROTOR_WINDOW
    recess = roundedMask(size, (x0 - 5, y0 - 5, x1 + 5, y1 + 5), 10)
    blend(canvas, (34, 30, 28), recess)
    bevel(canvas, recess, -0.5, -0.9)   # sunken: dark top-left, light bottom-right


def drawNameplate(canvas):
    size = (canvas.shape[1], canvas.shape[0])
    x0, y0, x1, y1 = NAMEPLATE
    trim = roundedMask(size, NAMEPLATE, 7)
    plate = roundedMask(size, (x0 + 2, y0 + 2, x1 - 2, y1 - 2), 5)

    shadow = np.asarray(Image.fromarray((trim * 255).astype(np.uint8))
                        .filter(ImageFilter.GaussianBlur(2.5)), np.float32) / 255.0
    canvas *= (1.0 - 0.5 * shifted(shadow, 1, 2) * (1.0 - trim))[..., None]

    ys = np.arange(canvas.shape[0], dtype=np.float32)[:, None] * np.ones((1, canvas.shape[1]))
    t = (ys - y0) / (y1 - y0)
    chrome = np.clip(235.0 - 130.0 * t + 40.0 * np.exp(-((t - 0.55) / 0.12) ** 2), 80, 245)
    blend(canvas, chrome[..., None] * np.ones(3, np.float32), trim)

    # Glossy black: a soft reflection across the upper half.
    gloss = 10.0 + 26.0 * np.clip(1.0 - t * 2.2, 0, 1) ** 1.5
    blend(canvas, gloss[..., None] * np.array([1.0, 1.0, 1.06], np.float32), plate)

    # Logo: a chrome ring holding three bars (drawbars seen end-on), then the
    # maker's name; the edition name below in spaced capitals.
    makerFont = font("DejaVuSerif-BoldItalic.ttf", 17)
    nameWidth = makerFont.getlength(MAKER)
    emblemSize = 16
    gap = 7
    left = (x0 + x1) / 2.0 - (emblemSize + gap + nameWidth) / 2.0
    baseline = y0 + 23
    emblemBox = (int(round(left)), baseline - 14, int(round(left)) + emblemSize, baseline + 2)
    ring = roundedMask(size, emblemBox, emblemSize // 2) - roundedMask(
        size, (emblemBox[0] + 2, emblemBox[1] + 2, emblemBox[2] - 2, emblemBox[3] - 2),
        emblemSize // 2 - 2)
    bars = np.zeros_like(ring)
    for i, heightPx in enumerate((8, 11, 6)):
        bx = emblemBox[0] + 4 + i * 3
        bars += roundedMask(size, (bx, emblemBox[3] - 3 - heightPx, bx + 2, emblemBox[3] - 3), 1)
    emblem = np.clip(ring + bars, 0, 1)
    lettering = textMask(size, (left + emblemSize + gap, baseline), MAKER, makerFont,
                         anchor="ls")
    logo = np.clip(emblem + lettering, 0, 1)
    silver = np.clip(250.0 - 90.0 * np.clip((ys - (baseline - 13)) / 15.0, 0, 1), 150, 250)
    blend(canvas, (0, 0, 0), shifted(logo, 1, 1) * 0.8)
    blend(canvas, silver[..., None] * np.array([1.0, 1.0, 1.02], np.float32), logo)

    editionFont = font("DejaVuSans.ttf", 11)
    edition = textMask(size, ((x0 + x1) / 2.0, y1 - 9), EDITION, editionFont, tracking=7.0)
    blend(canvas, (232, 204, 140), edition)

    # Two fine gold rules either side of the edition name.
    for side in (-1, 1):
        start = (x0 + x1) / 2.0 + side * 52
        end = (x0 + x1) / 2.0 + side * 106
        lo, hi = int(min(start, end)), int(max(start, end))
        canvas[y1 - 13:y1 - 12, lo:hi] = canvas[y1 - 13:y1 - 12, lo:hi] * 0.4 + \
            np.array([200, 170, 110], np.float32) * 0.6


def leather(rng, height, width):
    """Dark pebbled hide: jittered cells whose borders read as creases, lit
    from above, with a broad mottle so it does not look like a tiling."""
    cell = 7.0
    gridH = int(height / cell) + 3
    gridW = int(width / cell) + 3
    jitter = rng.random((gridH, gridW, 2)).astype(np.float32)
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float32)
    cy = np.floor(ys / cell).astype(np.int32)
    cx = np.floor(xs / cell).astype(np.int32)
    first = np.full((height, width), 1e9, np.float32)
    second = np.full((height, width), 1e9, np.float32)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            gy = cy + dy
            gx = cx + dx
            point = jitter[gy + 1, gx + 1]
            py = (gy + point[..., 0]) * cell
            px = (gx + point[..., 1]) * cell
            d = np.sqrt((ys - py) ** 2 + (xs - px) ** 2)
            second = np.minimum(second, np.maximum(first, d))
            first = np.minimum(first, d)
    crease = np.clip((second - first) / 2.2, 0, 1)          # 0 on a border
    bump = np.clip(1.0 - first / cell, 0, 1) * crease
    light = np.clip(bump - np.roll(bump, 1, axis=0), -1, 1)  # lit from above
    mottle = fractalNoise(rng, height, width, 90, 90, 4)
    grain = rng.standard_normal((height, width)).astype(np.float32)
    value = 30.0 + 9.0 * crease + 14.0 * light + 7.0 * mottle + 1.5 * grain
    return value[..., None] * np.array([1.08, 0.93, 0.82], np.float32)


def makeCabinet():
    rng = np.random.default_rng(0x0C4B1)
    width, height = CABINET_SIZE
    canvas = leather(rng, height, width)

    # Side vignette: the cabinet's edges turn away from the light.
    xs = np.linspace(-1.0, 1.0, width, dtype=np.float32)
    canvas *= (1.0 - 0.25 * np.abs(xs) ** 6)[None, :, None]

    metal = brushedMetal(rng, HEADER_BOTTOM, width)
    # A rounded lower lip on the header: light highlight, then a dark edge.
    lip = np.ones(HEADER_BOTTOM, np.float32)
    # Kept to the last few rows: the page's group titles sit just above it.
    lip[-5:] = np.array([1.07, 1.02, 0.82, 0.62, 0.45], np.float32)
    lip[:2] = (0.7, 0.88)
    metal *= lip[:, None, None]
    metal *= (1.0 - 0.12 * np.abs(xs) ** 8)[None, :, None]
    canvas[:HEADER_BOTTOM] = metal

    # Shadow the header casts onto the leather at the sides.
    for i in range(10):
        canvas[HEADER_BOTTOM + i] *= 0.45 + 0.55 * (i / 10.0)

    for box in GRILLES:
        drawGrille(canvas, box)
    drawRotorRecess(canvas)
    drawNameplate(canvas)
    return Image.fromarray(np.clip(canvas + 0.5, 0, 255).astype(np.uint8), "RGB")


# --------------------------------------------------------------------------
# Walnut panel

def makePanel():
    rng = np.random.default_rng(0x3A1_7E)
    width, height = PANEL_SIZE
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float32)

    # Grain runs along the panel; a slow warp gives the long, gently sweeping
    # figure of walnut and a faster one the small wiggles in each line.
    warp = 22.0 * fractalNoise(rng, height, width, 160, 520, 3) \
        + 2.5 * fractalNoise(rng, height, width, 24, 110, 3)
    arch = 26.0 * np.exp(-((xs - width * 0.58) / (width * 0.3)) ** 2) \
        * np.exp(-((ys - height * 0.62) / (height * 0.45)) ** 2)
    t = ys + warp + arch
    # Line spacing varies through a bounded phase offset rather than a varying
    # divisor: dividing a large t by a varying period draws rings far down.
    phase = t / 7.5 + 2.0 * smoothNoise(rng, height, width, 140, 400)

    # Each growth line gets its own darkness, so the lines do not read as a
    # printed pattern; they are thin, dark on the late side and fading out.
    lineIndex = np.floor(phase).astype(np.int64)
    strengths = 0.25 + 0.75 * rng.random(4096).astype(np.float32) ** 1.5
    strength = strengths[np.mod(lineIndex, 4096)]
    frac = phase - np.floor(phase)
    latewood = strength * np.exp(-((frac - 0.8) / 0.13) ** 2)

    # Streaks of lighter and darker heartwood that follow the grain.
    streakValues = rng.random(int(height / 14) + 40).astype(np.float32)
    streakPos = np.arange(streakValues.size, dtype=np.float32) * 14.0 - 200.0
    streak = np.interp(t.ravel(), streakPos, streakValues).reshape(t.shape)

    # Pores: short dark flecks stretched along the grain.
    pores = smoothNoise(rng, height, width, 1, 12)
    pores = np.clip((pores - 0.8) * 6.0, 0, 1)

    figure = fractalNoise(rng, height, width, 80, 260, 4)
    light = np.array([142, 92, 58], np.float32)
    mid = np.array([106, 62, 35], np.float32)
    dark = np.array([50, 28, 18], np.float32)
    w = np.clip(0.35 + 0.55 * streak + 0.35 * figure, 0, 1)[..., None]
    colour = mid * (1 - w) + light * w
    colour *= (0.92 + 0.16 * streak)[..., None]
    lines = 0.6 * latewood[..., None]
    colour = colour * (1 - lines) + dark * lines
    colour *= (1.0 - 0.2 * pores)[..., None]

    # Varnish: a soft sheen from the upper left, darker toward the bottom.
    sheen = np.exp(-(((xs - width * 0.3) / (width * 0.5)) ** 2 + ((ys - 80) / 260.0) ** 2))
    colour *= (0.9 + 0.2 * sheen - 0.1 * ys / height)[..., None]

    # Darkened edges: the panel sits slightly below the cabinet face.
    edge = np.minimum.reduce([xs, width - 1 - xs, height - 1 - ys]) / 6.0
    colour *= (0.6 + 0.4 * np.clip(edge, 0, 1))[..., None]

    # Cream rail moulding along the top, with the shadow it casts on the wood.
    moulding = [(0.86,), (1.0,), (0.99,), (0.97,), (0.95,), (0.92,), (0.9,),
                (0.87,), (0.83,), (0.74,), (0.5,)]
    cream = np.array([236, 224, 196], np.float32)
    for row, (shade,) in enumerate(moulding):
        colour[row] = cream[None, :] * shade * (1.0 + 0.015 * np.sin(xs[row] / 37.0))[:, None]
    top = len(moulding)
    for i in range(9):
        colour[top + i] *= 0.45 + 0.55 * (i / 9.0) ** 0.7

    grain = rng.standard_normal((height, width, 1)).astype(np.float32)
    colour += 1.2 * grain
    return Image.fromarray(np.clip(colour + 0.5, 0, 255).astype(np.uint8), "RGB")


# --------------------------------------------------------------------------

def jpegBytes(image):
    out = io.BytesIO()
    image.save(out, "JPEG", quality=JPEG_QUALITY, optimize=True)
    return out.getvalue()


def renderAll():
    """Both pictures as JPEG bytes, keyed by file name."""
    return {"cabinet.jpg": jpegBytes(makeCabinet()),
            "panel.jpg": jpegBytes(makePanel())}


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    outputDir = argv[1] if len(argv) > 1 else os.path.join(here, "..", "..", "src", "page",
                                                           "pictures")
    os.makedirs(outputDir, exist_ok=True)
    for name, data in renderAll().items():
        with open(os.path.join(outputDir, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
