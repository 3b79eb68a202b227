#!/usr/bin/env python3
"""Draws the window icon: 32 x 32 pixels, 16 colours, on a transparent ground.

A green battery with a red plus sign on a yellow band at its top, beside a red spanner on
a black square with a grey shadow. Deterministic: running it again writes the same file.

    python3 window/qt/icons/draw_icon.py > window/qt/icons/vantor2.xpm
"""
SIZE = 32

# One character per colour; ' ' is the transparent ground.
PALETTE = [
    (" ", "None"),
    ("k", "#000000"),  # black square
    ("s", "#808080"),  # grey shadow
    ("S", "#C0C0C0"),  # light grey (battery terminal)
    ("G", "#006000"),  # battery outline
    ("g", "#00C000"),  # battery body
    ("h", "#60E060"),  # battery highlight
    ("y", "#FFFF00"),  # band
    ("o", "#C0A000"),  # band edge
    ("r", "#FF0000"),  # plus sign, spanner
    ("R", "#A00000"),  # spanner edge
    ("w", "#FFFFFF"),  # glint
]

grid = [[" "] * SIZE for _ in range(SIZE)]


def put(x, y, c):
    if 0 <= x < SIZE and 0 <= y < SIZE:
        grid[y][x] = c


def rect(x0, y0, x1, y1, c):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            put(x, y, c)


# Battery: terminal, body with outline, highlight stripe, yellow band with a red plus.
rect(5, 2, 9, 4, "S")
rect(5, 2, 9, 2, "G")
rect(1, 5, 13, 29, "G")
rect(2, 6, 12, 28, "g")
rect(3, 15, 3, 27, "h")
rect(2, 6, 12, 14, "y")
rect(2, 14, 12, 14, "o")
rect(6, 7, 8, 13, "r")      # plus: upright bar
rect(4, 9, 10, 11, "r")     # plus: cross bar

# Grey shadow, then the black square over it.
rect(18, 12, 31, 25, "s")
rect(16, 10, 29, 23, "k")


# Red spanner across the square: the handle runs from the lower left up to an open-ended
# head at the upper right whose jaws face up; a darker edge under the handle, a glint on
# the head. One row per pixel row of the square ('.' leaves it black).
SPANNER = [
    "..............",
    "........rr..rr",
    "........rw..rr",
    "........rr..rr",
    "........rrrrrr",
    ".......rrrrrR.",
    "......rrrRR...",
    ".....rrrR.....",
    "....rrrR......",
    "...rrrR.......",
    "..rrrR........",
    ".rrrR.........",
    ".rrR..........",
    "..............",
]


def spanner():
    for dy, row in enumerate(SPANNER):
        for dx, c in enumerate(row):
            if c != ".":
                put(16 + dx, 10 + dy, c)


spanner()

used = {c for row in grid for c in row}
palette = [(c, v) for c, v in PALETTE if c in used]
assert len(palette) <= 16

print("/* XPM */")
print("static const char *const vantor2_xpm[] = {")
print(f'"{SIZE} {SIZE} {len(palette)} 1",')
for c, v in palette:
    print(f'"{c} c {v}",')
for i, row in enumerate(grid):
    end = "," if i < SIZE - 1 else ""
    print(f'"{"".join(row)}"{end}')
print("};")
