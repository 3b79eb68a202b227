#!/usr/bin/env python3
"""Writes image/firmware.hex, the firmware image the tool carries.

Deterministic: the same seed always gives the same text, byte for byte, so the
committed file can be checked against a fresh run. The build never runs this
program; it only reads the committed firmware.hex.

Layout of the text (2,067 lines, upper-case hex, no blanks, no end-of-file record):
  line 1          extended linear address 0x0000
  lines 2-2049    16-byte data records 0x0000-0x7FFF
                    0x0000-0x01FF  all 0xFF (carried, never sent)
                    0x0200-0x262F  the application, scrambled; every eight-byte block
                                   holds a byte other than 0xFF; 573 of its 579 lines
                                   carry a checksum field that does not match their bytes
                    0x2630-0x7FFF  all 0xFF
  line 2050       extended linear address 0x00F0
  lines 2051-2066 16-byte data records 0xF00000-0xF000FF (data EEPROM)
  line 2067       extended linear address 0x0030, nothing after it

Usage: generate_firmware.py [-o OUTPUT | --stdout]
"""

import argparse
import os
import sys

SEED = 0x56414E544F523202

APP_FIRST = 0x0200
APP_END = 0x2630          # one past the last application byte
PROGRAM_END = 0x8000
APP_LINES = (APP_END - APP_FIRST) // 16          # 579
APP_MATCHING_CHECKSUMS = 6

# Data EEPROM, 0xF00000-0xF000FF: offsets of the eight-byte blocks that stay all 0xFF.
# 0x20-0x2F and 0xA0-0xEF are blank regions; 0xF8 is the one blank block of a line that
# still carries data, which leaves 19 of 32 blocks and 5 of the upper 16 non-blank.
EEPROM_BLANK_BLOCKS = {0x20, 0x28, 0xA0, 0xA8, 0xB0, 0xB8, 0xC0, 0xC8, 0xD0, 0xD8,
                       0xE0, 0xE8, 0xF8}

# Bytes the serial framing escapes; the application must contain each of them.
ESCAPED_BYTES = (0x04, 0x05, 0x0F)


class SplitMix64:
    """Small fixed PRNG, so the output never depends on the Python version."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF

    def next64(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)

    def below(self, n):
        return self.next64() % n

    def byte(self):
        return self.next64() & 0xFF


def checksum(fields):
    return (-sum(fields)) & 0xFF


def record(count, offset, rtype, data, check=None):
    fields = [count, (offset >> 8) & 0xFF, offset & 0xFF, rtype] + list(data)
    if check is None:
        check = checksum(fields)
    return ":" + "".join("%02X" % b for b in fields) + "%02X" % check


def extended_linear(upper):
    return record(2, 0, 4, [(upper >> 8) & 0xFF, upper & 0xFF])


def application_bytes(rng):
    size = APP_END - APP_FIRST
    data = [rng.byte() for _ in range(size)]
    # First and last bytes are real code, never the erased value.
    while data[0] == 0xFF:
        data[0] = rng.byte()
    while data[-1] == 0xFF:
        data[-1] = rng.byte()
    # No eight-byte block may be all 0xFF.
    for block in range(0, size, 8):
        if all(b == 0xFF for b in data[block:block + 8]):
            data[block + rng.below(8)] = rng.below(0xFF)
    # Make sure the framing's escaped values occur, away from the first and last byte.
    for value in ESCAPED_BYTES:
        if value not in data:
            data[1 + rng.below(size - 2)] = value
    return data


def eeprom_bytes(rng):
    data = [0xFF] * 256
    for block in range(0, 256, 8):
        if block in EEPROM_BLANK_BLOCKS:
            continue
        for i in range(8):
            # Roughly half the cells hold a value, the rest stay erased.
            if rng.below(2):
                data[block + i] = rng.below(0xFF)
        if all(b == 0xFF for b in data[block:block + 8]):
            data[block + rng.below(8)] = rng.below(0xFF)
    return data


def generate():
    rng = SplitMix64(SEED)
    app = application_bytes(rng)
    eeprom = eeprom_bytes(rng)
    matching = set()
    while len(matching) < APP_MATCHING_CHECKSUMS:
        matching.add(rng.below(APP_LINES))

    lines = [extended_linear(0x0000)]
    for offset in range(0, PROGRAM_END, 16):
        if APP_FIRST <= offset < APP_END:
            index = (offset - APP_FIRST) // 16
            chunk = app[offset - APP_FIRST:offset - APP_FIRST + 16]
            right = checksum([16, offset >> 8, offset & 0xFF, 0] + chunk)
            if index in matching:
                lines.append(record(16, offset, 0, chunk, right))
            else:
                lines.append(record(16, offset, 0, chunk, (right + 1 + rng.below(255)) & 0xFF))
        else:
            lines.append(record(16, offset, 0, [0xFF] * 16))
    lines.append(extended_linear(0x00F0))
    for offset in range(0, 256, 16):
        lines.append(record(16, offset, 0, eeprom[offset:offset + 16]))
    lines.append(extended_linear(0x0030))
    return "".join(line + "\n" for line in lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output",
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                             "firmware.hex"))
    parser.add_argument("--stdout", action="store_true", help="write the text to stdout")
    args = parser.parse_args()
    text = generate()
    if args.stdout:
        sys.stdout.write(text)
    else:
        with open(args.output, "w", newline="\n") as out:
            out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
