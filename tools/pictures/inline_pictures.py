#!/usr/bin/python3
"""Carries the two background pictures inside the page as base64 data URLs.

The page holds one marked block:

    <style id="pictures">/* pictures:begin */
    :root{--cabinet-picture:none;--panel-picture:none}
    /* pictures:end */</style>

and this tool replaces only what lies between the two markers with one line
that defines both CSS variables.  Everything else in the file stays byte for
byte as it was, and a second run changes nothing, so the page's own history
only ever shows a picture change as one changed line.

Usage: inline_pictures.py [--html PATH] [--pictures DIR] [--check]
  --check  exit 1 (and write nothing) when the page does not already carry
           the current pictures.
"""

import argparse
import base64
import os
import sys
import tempfile

BEGIN = b"/* pictures:begin */"
END = b"/* pictures:end */"

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DEFAULT_HTML = os.path.join(ROOT, "src", "page", "index.html")
DEFAULT_PICTURES = os.path.join(ROOT, "src", "page", "pictures")


class BlockError(Exception):
    pass


def pictureLine(cabinetJpeg, panelJpeg):
    def url(data):
        return b'url("data:image/jpeg;base64,' + base64.b64encode(data) + b'")'
    return (b":root{--cabinet-picture:" + url(cabinetJpeg)
            + b";--panel-picture:" + url(panelJpeg) + b"}")


def inlineInto(html, line):
    """Returns html with the block's content replaced by line.

    Raises BlockError unless each marker occurs exactly once, begin first: with
    a missing or doubled marker there is no safe way to know what to replace.
    """
    if html.count(BEGIN) != 1 or html.count(END) != 1:
        raise BlockError("expected exactly one '/* pictures:begin */' and one "
                         "'/* pictures:end */' marker")
    start = html.index(BEGIN) + len(BEGIN)
    stop = html.index(END)
    if stop < start:
        raise BlockError("'/* pictures:end */' comes before '/* pictures:begin */'")
    # Keep the page's own line endings around the one line we own.
    newline = b"\r\n" if html[start:start + 2] == b"\r\n" else b"\n"
    return html[:start] + newline + line + newline + html[stop:]


def writeAtomically(path, data):
    """Replaces the file in one rename, so a crash never leaves half a page."""
    directory = os.path.dirname(os.path.abspath(path))
    mode = os.stat(path).st_mode & 0o7777
    fd, temp = tempfile.mkstemp(dir=directory, prefix=".inline-", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(temp, mode)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def run(htmlPath, picturesDir, checkOnly=False):
    """Returns 0 when the page carries the pictures (after writing, unless
    checking), 1 when a check finds it stale, 2 on a missing or broken block."""
    with open(os.path.join(picturesDir, "cabinet.jpg"), "rb") as f:
        cabinet = f.read()
    with open(os.path.join(picturesDir, "panel.jpg"), "rb") as f:
        panel = f.read()
    with open(htmlPath, "rb") as f:
        html = f.read()
    try:
        updated = inlineInto(html, pictureLine(cabinet, panel))
    except BlockError as error:
        print(f"{htmlPath}: {error}", file=sys.stderr)
        return 2
    if updated == html:
        print(f"{htmlPath}: pictures already inlined")
        return 0
    if checkOnly:
        print(f"{htmlPath}: pictures are stale; run tools/pictures/inline_pictures.py",
              file=sys.stderr)
        return 1
    writeAtomically(htmlPath, updated)
    print(f"{htmlPath}: pictures inlined ({len(cabinet)} + {len(panel)} bytes of JPEG)")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--html", default=DEFAULT_HTML)
    parser.add_argument("--pictures", default=DEFAULT_PICTURES)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args(argv[1:])
    return run(args.html, args.pictures, args.check)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
