"""Checks the procedural background pictures and the tool that inlines them.

Run: /usr/bin/python3 -m unittest discover -s tests/pictures -v
"""

import base64
import io
import os
import re
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "pictures"))

import inline_pictures  # noqa: E402
import make_pictures  # noqa: E402

PICTURES_DIR = os.path.join(ROOT, "src", "page", "pictures")
MAX_BYTES = 150 * 1024


class GeneratedPictures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.first = make_pictures.renderAll()
        cls.second = make_pictures.renderAll()

    def test_two_runs_give_identical_bytes(self):
        self.assertEqual(sorted(self.first), ["cabinet.jpg", "panel.jpg"])
        for name in self.first:
            with self.subTest(name):
                self.assertEqual(self.first[name], self.second[name])

    def test_committed_pictures_match_the_generator(self):
        # A generator change without regenerating would ship stale pictures.
        for name, data in self.first.items():
            with self.subTest(name):
                with open(os.path.join(PICTURES_DIR, name), "rb") as f:
                    self.assertEqual(f.read(), data,
                                     "rerun tools/pictures/make_pictures.py")

    def test_sizes_and_format(self):
        cases = [("cabinet.jpg", (1000, 750)), ("panel.jpg", (916, 575))]
        for name, size in cases:
            with self.subTest(name):
                data = self.first[name]
                self.assertLess(len(data), MAX_BYTES)
                image = Image.open(io.BytesIO(data))
                self.assertEqual(image.format, "JPEG")
                self.assertEqual(image.mode, "RGB")
                self.assertEqual(image.size, size)

    def test_scene_regions(self):
        """The page puts dark labels on the metal below the grilles, a window
        over the recess and the walnut panel over the leather: each region must
        have the brightness that makes that work."""
        cabinet = np.asarray(Image.open(io.BytesIO(self.first["cabinet.jpg"])), np.float32)
        panel = np.asarray(Image.open(io.BytesIO(self.first["panel.jpg"])), np.float32)

        def luma(pixels):
            return float((pixels * [0.299, 0.587, 0.114]).sum(axis=-1).mean())

        # (name, picture, rows, columns, lowest mean, highest mean)
        cases = [
            ("metal band under the label row", cabinet, (137, 170), (0, 1000), 140, 230),
            ("black nameplate", cabinet, (84, 124), (420, 580), 0, 70),
            ("leather at the left side", cabinet, (200, 750), (0, 40), 10, 60),
            ("leather at the right side", cabinet, (200, 750), (960, 1000), 10, 60),
            ("grille darker than the metal", cabinet, (30, 110), (40, 130), 40, 120),
            ("walnut body", panel, (30, 570), (10, 906), 50, 120),
            ("cream moulding", panel, (1, 8), (10, 906), 190, 255),
        ]
        for name, picture, rows, cols, low, high in cases:
            with self.subTest(name):
                value = luma(picture[rows[0]:rows[1], cols[0]:cols[1]])
                self.assertGreaterEqual(value, low)
                self.assertLessEqual(value, high)

        # The logo has to be there: the nameplate's brightest text is near white.
        lettering = cabinet[82:106, 400:600].max(axis=-1)
        self.assertGreater(float(np.percentile(lettering, 99)), 180)

        # Walnut is brown: red over green over blue, near the panel's fallback
        # colour #6a3e23 so the page does not flash when the picture arrives.
        mean = panel[30:570, 10:906].reshape(-1, 3).mean(axis=0)
        self.assertGreater(mean[0], mean[1])
        self.assertGreater(mean[1], mean[2])
        for channel, fallback in zip(mean, (0x6a, 0x3e, 0x23)):
            self.assertLess(abs(channel - fallback), 30)

    def test_writes_files(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(make_pictures.main(["make_pictures.py", out]), 0)
            for name, data in self.first.items():
                with open(os.path.join(out, name), "rb") as f:
                    self.assertEqual(f.read(), data)


PAGE = ('<!doctype html>{nl}<html><head>{nl}<meta charset="utf-8">{nl}'
        '<style id="pictures">/* pictures:begin */{nl}'
        ':root{{--cabinet-picture:none;--panel-picture:none}}{nl}'
        '/* pictures:end */</style>{nl}'
        '<style>.stage{{background:var(--cabinet-picture)}} /* not a marker */</style>{nl}'
        '</head><body>äöü €</body></html>{nl}')


class InlinePictures(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.pictures = os.path.join(self.dir.name, "pictures")
        os.mkdir(self.pictures)
        # Tiny stand-ins keep the fixture readable; the tool does not decode them.
        self.cabinet = b"\xff\xd8cabinet\x00\xff\xd9"
        self.panel = b"\xff\xd8panel\x01\xff\xd9"
        for name, data in (("cabinet.jpg", self.cabinet), ("panel.jpg", self.panel)):
            with open(os.path.join(self.pictures, name), "wb") as f:
                f.write(data)

    def writePage(self, text):
        path = os.path.join(self.dir.name, "index.html")
        with open(path, "wb") as f:
            f.write(text.encode("utf-8"))
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_replaces_only_the_block_line_and_is_idempotent(self):
        for nl in ("\n", "\r\n"):
            with self.subTest(newline=repr(nl)):
                original = PAGE.format(nl=nl).encode("utf-8")
                path = self.writePage(PAGE.format(nl=nl))
                self.assertEqual(inline_pictures.run(path, self.pictures), 0)
                once = self.read(path)

                expected = (b":root{--cabinet-picture:url(\"data:image/jpeg;base64,"
                            + base64.b64encode(self.cabinet)
                            + b"\");--panel-picture:url(\"data:image/jpeg;base64,"
                            + base64.b64encode(self.panel) + b"\")}")
                oldLine = b":root{--cabinet-picture:none;--panel-picture:none}"
                self.assertEqual(once, original.replace(oldLine, expected))

                self.assertEqual(inline_pictures.run(path, self.pictures), 0)
                self.assertEqual(self.read(path), once)
                self.assertEqual(inline_pictures.run(path, self.pictures, checkOnly=True), 0)

    def test_new_pictures_replace_old_ones(self):
        path = self.writePage(PAGE.format(nl="\n"))
        inline_pictures.run(path, self.pictures)
        with open(os.path.join(self.pictures, "panel.jpg"), "wb") as f:
            f.write(b"\xff\xd8changed\xff\xd9")
        before = self.read(path)
        self.assertEqual(inline_pictures.run(path, self.pictures, checkOnly=True), 1)
        self.assertEqual(self.read(path), before, "check must not write")
        self.assertEqual(inline_pictures.run(path, self.pictures), 0)
        urls = re.findall(rb'base64,([A-Za-z0-9+/=]+)"', self.read(path))
        self.assertEqual([base64.b64decode(u) for u in urls],
                         [self.cabinet, b"\xff\xd8changed\xff\xd9"])
        self.assertEqual(self.read(path).count(b"pictures:begin"), 1)

    def test_broken_blocks_leave_the_file_alone(self):
        block = ('/* pictures:begin */\n:root{--cabinet-picture:none;--panel-picture:none}\n'
                 '/* pictures:end */')
        cases = [
            ("no block", "<html><head></head></html>\n"),
            ("begin only", "<style>/* pictures:begin */\n</style>\n"),
            ("end before begin", "<style>/* pictures:end */ x /* pictures:begin */</style>\n"),
            ("block twice", f"<style>{block}</style><style>{block}</style>\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                path = self.writePage(text)
                self.assertEqual(inline_pictures.run(path, self.pictures), 2)
                self.assertEqual(self.read(path), text.encode("utf-8"))


if __name__ == "__main__":
    unittest.main()
