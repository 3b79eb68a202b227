#!/usr/bin/env python3
"""Renders the window's icon (window/qt/icons/vantor2.xpm, 32 x 32) as the PNG files of the
hicolor icon theme: vantor2-<size>.png for 32, 48, 64, 128 and 256 pixels, each a
nearest-neighbour upscale, so the larger icons show the same pixels as the window.

The PNGs are committed next to this script; the build only installs them. Run it
again whenever window/qt/icons/vantor2.xpm changes:

    packaging/icons/render_icons.py            # rewrite the PNGs
    packaging/icons/render_icons.py --check    # exit 1 when a PNG is out of date

Only the Python standard library is used (zlib for the PNG data stream). The output is
byte-for-byte deterministic: no time stamps or other ancillary chunks are written.
"""

import argparse
import pathlib
import re
import struct
import sys
import zlib

SIZES = (32, 48, 64, 128, 256)
HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_XPM = HERE.parent.parent / "window" / "qt" / "icons" / "vantor2.xpm"

# The X11 colour names an XPM may use besides #RRGGBB; the icon keeps to a small palette.
NAMED = {
    "black": (0, 0, 0), "white": (255, 255, 255), "red": (255, 0, 0),
    "green": (0, 255, 0), "blue": (0, 0, 255), "yellow": (255, 255, 0),
    "cyan": (0, 255, 255), "magenta": (255, 0, 255), "gray": (190, 190, 190),
    "grey": (190, 190, 190),
}


class XpmError(Exception):
    pass


def parse_colour(value):
    """RGBA of an XPM colour value: None/#RGB/#RRGGBB/#RRRRGGGGBBBB or a basic name."""
    s = value.strip()
    low = s.lower()
    if low == "none":
        return (0, 0, 0, 0)
    if low in NAMED:
        return NAMED[low] + (255,)
    if s.startswith("#"):
        digits = s[1:]
        if len(digits) % 3 == 0 and digits and all(c in "0123456789abcdefABCDEF" for c in digits):
            n = len(digits) // 3
            parts = [int(digits[i * n:(i + 1) * n], 16) for i in range(3)]
            scale = (16 ** n) - 1
            return tuple(round(p * 255 / scale) for p in parts) + (255,)
    raise XpmError(f"unsupported colour {value!r}")


def read_xpm(path):
    """Returns (width, height, rows of RGBA tuples) of an XPM 3 file."""
    text = pathlib.Path(path).read_text(encoding="ascii")
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)  # comments
    strings = re.findall(r'"((?:[^"\\]|\\.)*)"', text)
    if not strings:
        raise XpmError("no XPM strings found")
    header = strings[0].split()
    if len(header) < 4:
        raise XpmError("bad XPM header")
    width, height, ncolours, cpp = (int(v) for v in header[:4])
    if len(strings) < 1 + ncolours + height:
        raise XpmError("XPM shorter than its header says")
    palette = {}
    for entry in strings[1:1 + ncolours]:
        key, rest = entry[:cpp], entry[cpp:].split()
        # rest holds pairs "<context> <value>"; the colour context "c" is the one shown.
        value = None
        for i in range(0, len(rest) - 1, 2):
            if rest[i] == "c":
                value = rest[i + 1]
        if value is None:
            raise XpmError(f"colour {key!r} has no 'c' value")
        palette[key] = parse_colour(value)
    rows = []
    for line in strings[1 + ncolours:1 + ncolours + height]:
        if len(line) != width * cpp:
            raise XpmError(f"pixel row of {len(line)} characters, expected {width * cpp}")
        rows.append([palette[line[i:i + cpp]] for i in range(0, len(line), cpp)])
    return width, height, rows


def scale_nearest(rows, width, height, size):
    # Each target pixel takes the source pixel under its centre.
    return [[rows[(2 * y + 1) * height // (2 * size)][(2 * x + 1) * width // (2 * size)]
             for x in range(size)] for y in range(size)]


def png_bytes(rows):
    """An 8-bit RGBA PNG of the rows, deterministic (IHDR, IDAT, IEND only)."""
    height, width = len(rows), len(rows[0])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter type None
        for px in row:
            raw.extend(px)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--xpm", default=str(DEFAULT_XPM), help="the window icon (default: %(default)s)")
    parser.add_argument("--out", default=str(HERE), help="folder of the PNGs (default: %(default)s)")
    parser.add_argument("--check", action="store_true",
                        help="compare instead of writing; exit 1 when a PNG differs or is missing")
    args = parser.parse_args(argv)

    try:
        width, height, rows = read_xpm(args.xpm)
    except (OSError, XpmError, ValueError, KeyError) as e:
        print(f"render_icons: {args.xpm}: {e}", file=sys.stderr)
        return 2
    if (width, height) != (32, 32):
        print(f"render_icons: {args.xpm}: {width}x{height}, expected 32x32", file=sys.stderr)
        return 2

    stale = []
    out = pathlib.Path(args.out)
    if not args.check:
        out.mkdir(parents=True, exist_ok=True)
    for size in SIZES:
        data = png_bytes(scale_nearest(rows, width, height, size))
        target = out / f"vantor2-{size}.png"
        if args.check:
            if not target.is_file() or target.read_bytes() != data:
                stale.append(target.name)
        else:
            target.write_bytes(data)
    if stale:
        print("render_icons: out of date with the window icon: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
