#!/usr/bin/env python3
"""Draws the settings button's gear icon and writes it as SettingIcon.png.

A 1024 x 1024 RGBA PNG: an opaque dark grey gear of eight teeth with a round
hole, centred on a fully transparent background. Only the standard library is
used, so the icon can be made again on any machine:

    python3 resources/make_setting_icon.py [output.png]
"""

import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 1024
CENTRE = SIZE / 2.0
GREY = (0x3F, 0x3F, 0x3F)

TEETH = 8
TIP_RADIUS = 470.0
ROOT_RADIUS = 375.0
HOLE_RADIUS = 150.0

# Shares of one tooth period (they add up to 1): flank up, tip, flank down, gap.
RISE, TIP, FALL = 0.07, 0.34, 0.07

SUBSAMPLES = 4  # per axis, only for pixels on an edge


def outer_radius(angle):
    """Radius of the gear's outline at the given angle (radians)."""
    # Phase 0 is the foot of a rising flank; the offset puts the middle of a
    # tooth's tip at angle 0, so that the gear sits symmetrically.
    phase = (angle * TEETH / (2.0 * math.pi) + RISE + 0.5 * TIP) % 1.0
    if phase < RISE:
        t = phase / RISE
    elif phase < RISE + TIP:
        t = 1.0
    elif phase < RISE + TIP + FALL:
        t = 1.0 - (phase - RISE - TIP) / FALL
    else:
        t = 0.0
    return ROOT_RADIUS + (TIP_RADIUS - ROOT_RADIUS) * t


def inside(x, y):
    dx = x - CENTRE
    dy = y - CENTRE
    r = math.hypot(dx, dy)

    if r < HOLE_RADIUS or r > TIP_RADIUS:
        return False

    if r <= ROOT_RADIUS:
        return True

    return r <= outer_radius(math.atan2(dy, dx))


def render():
    # Inside test at every pixel corner; a pixel whose four corners agree is
    # taken as wholly in or out, the others are supersampled.
    corners = [[inside(x, y) for x in range(SIZE + 1)] for y in range(SIZE + 1)]

    rows = []
    step = 1.0 / SUBSAMPLES
    offsets = [(i + 0.5) * step for i in range(SUBSAMPLES)]

    for y in range(SIZE):
        top = corners[y]
        bottom = corners[y + 1]
        row = bytearray([0])  # filter type: none

        for x in range(SIZE):
            a, b, c, d = top[x], top[x + 1], bottom[x], bottom[x + 1]

            if a == b == c == d:
                coverage = 1.0 if a else 0.0
            else:
                hits = sum(1 for oy in offsets for ox in offsets if inside(x + ox, y + oy))
                coverage = hits / float(SUBSAMPLES * SUBSAMPLES)

            if coverage > 0.0:
                row += bytes((GREY[0], GREY[1], GREY[2], int(round(coverage * 255))))
            else:
                row += b"\x00\x00\x00\x00"

        rows.append(bytes(row))

    return b"".join(rows)


def chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, pixels):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    data = (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))
    Path(path).write_bytes(data)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).with_name("SettingIcon.png"))
    write_png(out, render())


if __name__ == "__main__":
    main()
