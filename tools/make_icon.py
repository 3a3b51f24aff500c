#!/usr/bin/env python3
"""Draws the application icon (assets/varnock-icon.png and .ico) with the standard library only.

A dark rounded tile with a green scan bracket and a bright bar across it: a zone being read.
Run it again after changing the drawing; the files it writes are committed.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

BG = (7, 10, 15)
TILE = (16, 25, 35)
EDGE = (38, 56, 75)
ACCENT = (140, 255, 112)
SCAN = (104, 216, 255)


def coverage_rounded_rect(x, y, x0, y0, x1, y1, r):
    # Signed distance of a rounded rectangle, turned into an anti-aliased coverage.
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    d = math.hypot(x - cx, y - cy) - r
    return max(0.0, min(1.0, 0.5 - d))


def draw(size):
    s = size / 256.0
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            x, y = (px + 0.5) / s, (py + 0.5) / s
            a_tile = coverage_rounded_rect(x, y, 8, 8, 248, 248, 44)
            a_inner = coverage_rounded_rect(x, y, 14, 14, 242, 242, 38)
            color = [EDGE[i] * (1 - a_inner) + TILE[i] * a_inner for i in range(3)]
            # Scan bracket: four green corners of a zone.
            in_bracket = False
            for (cx, cy, dx, dy) in ((60, 60, 1, 1), (196, 60, -1, 1), (60, 196, 1, -1), (196, 196, -1, -1)):
                lx, ly = (x - cx) * dx, (y - cy) * dy
                if (0 <= lx <= 52 and 0 <= ly <= 16) or (0 <= lx <= 16 and 0 <= ly <= 52):
                    in_bracket = True
            if in_bracket:
                color = list(ACCENT)
            # A "V" of two strokes inside the zone.
            for (ax, ay, bx, by) in ((92, 92, 128, 170), (164, 92, 128, 170)):
                t = max(0.0, min(1.0, ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)))
                d = math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay)))
                a = max(0.0, min(1.0, 9.5 - d))
                color = [color[i] * (1 - a) + ACCENT[i] * a for i in range(3)]
            # The scan line.
            if 124 <= y <= 132 and 40 <= x <= 216:
                color = [color[i] * 0.35 + SCAN[i] * 0.65 for i in range(3)]
            row.append((int(round(color[0])), int(round(color[1])), int(round(color[2])), int(round(255 * a_tile))))
        pixels.append(row)
    return pixels


def png_bytes(pixels):
    h, w = len(pixels), len(pixels[0])
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(images):
    # ICO entries may hold PNG data directly (Windows Vista and later, and Qt's reader).
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "assets")
    out.mkdir(parents=True, exist_ok=True)
    big = png_bytes(draw(256))
    (out / "varnock-icon.png").write_bytes(big)
    (out / "varnock-icon.ico").write_bytes(ico_bytes([(16, png_bytes(draw(16))), (32, png_bytes(draw(32))),
                                                      (48, png_bytes(draw(48))), (256, big)]))


if __name__ == "__main__":
    main()
