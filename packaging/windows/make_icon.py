#!/usr/bin/env python3
"""Makes the Windows program's icon, window/win32/vantor2.ico, from the window's icon
window/qt/icons/vantor2.xpm (32 x 32): three images, 16 x 16 and 48 x 48 in 32-bit colour with
alpha (nearest-neighbour scalings, as packaging/icons/render_icons.py makes the PNGs) and
32 x 32 in 16 colours (4 bits a pixel, the XPM's own palette, a transparency mask).

The .ico is committed; the build only compiles it into vantor2.exe. Run this again
whenever window/qt/icons/vantor2.xpm changes:

    packaging/windows/make_icon.py            # rewrite window/win32/vantor2.ico
    packaging/windows/make_icon.py --check    # exit 1 when it is out of date

Only the Python standard library is used; the output is byte-for-byte deterministic.
"""

import argparse
import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "packaging" / "icons"))
from render_icons import XpmError, read_xpm, scale_nearest  # noqa: E402

DEFAULT_XPM = ROOT / "window" / "qt" / "icons" / "vantor2.xpm"
DEFAULT_ICO = ROOT / "window" / "win32" / "vantor2.ico"


def row_bytes(bits_per_pixel, width):
    """Bytes of one bitmap row, padded to a multiple of four."""
    return ((width * bits_per_pixel + 31) // 32) * 4


def and_mask(rows):
    """The 1-bit mask, bottom row first: 1 where the pixel is transparent."""
    width = len(rows[0])
    out = bytearray()
    for row in reversed(rows):
        line = bytearray(row_bytes(1, width))
        for x, px in enumerate(row):
            if px[3] < 128:
                line[x // 8] |= 0x80 >> (x % 8)
        out += line
    return bytes(out)


def header(width, height, bits, colours):
    # BITMAPINFOHEADER; the height counts the colour bitmap and the mask together.
    size = row_bytes(bits, width) * height + row_bytes(1, width) * height
    return struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, bits, 0, size, 0, 0, colours, 0)


def image_32bit(rows):
    width, height = len(rows[0]), len(rows)
    data = bytearray(header(width, height, 32, 0))
    for row in reversed(rows):
        for r, g, b, a in row:
            data += bytes((b, g, r, a)) if a else bytes(4)
    return bytes(data + and_mask(rows))


def image_16_colours(rows):
    width, height = len(rows[0]), len(rows)
    palette = []
    for row in rows:
        for px in row:
            colour = px[:3] if px[3] else (0, 0, 0)
            if colour not in palette:
                palette.append(colour)
    if len(palette) > 16:
        raise XpmError(f"{len(palette)} colours in the 32 x 32 image, at most 16 fit")
    palette += [(0, 0, 0)] * (16 - len(palette))
    data = bytearray(header(width, height, 4, 16))
    for r, g, b in palette:
        data += bytes((b, g, r, 0))
    for row in reversed(rows):
        line = bytearray(row_bytes(4, width))
        for x, px in enumerate(row):
            index = palette.index(px[:3] if px[3] else (0, 0, 0))
            line[x // 2] |= index << (4 if x % 2 == 0 else 0)
        data += line
    return bytes(data + and_mask(rows))


def ico_bytes(rows, width, height):
    images = [  # (size, colour count in the directory, bits a pixel, data)
        (16, 0, 32, image_32bit(scale_nearest(rows, width, height, 16))),
        (32, 16, 4, image_16_colours(rows)),
        (48, 0, 32, image_32bit(scale_nearest(rows, width, height, 48))),
    ]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, colours, bits, data in images:
        out += struct.pack("<BBBBHHII", size, size, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    for *_, data in images:
        out += data
    return bytes(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--xpm", default=str(DEFAULT_XPM), help="the window icon (default: %(default)s)")
    parser.add_argument("--out", default=str(DEFAULT_ICO), help="the .ico to write (default: %(default)s)")
    parser.add_argument("--check", action="store_true", help="compare instead of writing; exit 1 when it differs")
    args = parser.parse_args(argv)
    try:
        width, height, rows = read_xpm(args.xpm)
        if (width, height) != (32, 32):
            raise XpmError(f"{width}x{height}, expected 32x32")
        data = ico_bytes(rows, width, height)
    except (OSError, XpmError, ValueError, KeyError) as e:
        print(f"make_icon: {args.xpm}: {e}", file=sys.stderr)
        return 2
    target = pathlib.Path(args.out)
    if args.check:
        if not target.is_file() or target.read_bytes() != data:
            print(f"make_icon: {target} is out of date with {args.xpm}", file=sys.stderr)
            return 1
        return 0
    target.write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
