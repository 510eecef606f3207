#!/usr/bin/env python3
"""Draws the application mark (a white ring on a rounded square in the theme colour) at every size
the web UI and the desktop window need, with nothing but the standard library.

Run from the repository root: python3 tools/make_icons.py
"""
import math
import struct
import zlib

THEME = (0x11, 0x9D, 0x8F)


def coverage(inside, x, y, samples=4):
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            if inside(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def draw(size):
    radius = size * 0.22
    ring_outer = size * 0.32
    ring_inner = size * 0.19
    c = size / 2

    def in_square(px, py):
        dx = max(abs(px - c) - (c - radius), 0)
        dy = max(abs(py - c) - (c - radius), 0)
        return dx * dx + dy * dy <= radius * radius

    def in_ring(px, py):
        d = math.hypot(px - c, py - c)
        return ring_inner <= d <= ring_outer

    pixels = bytearray()
    for y in range(size):
        for x in range(size):
            square = coverage(in_square, x, y)
            ring = coverage(in_ring, x, y)
            r = round(THEME[0] * (1 - ring) + 255 * ring)
            g = round(THEME[1] * (1 - ring) + 255 * ring)
            b = round(THEME[2] * (1 - ring) + 255 * ring)
            pixels += bytes((r, g, b, round(255 * square)))
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def ico(images):
    """An ICO file whose entries are PNG images (allowed since Windows Vista, read by every browser)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = []
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs.append(data)
    return out + b"".join(blobs)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    cache = {}

    def image(size):
        if size not in cache:
            cache[size] = png(size, draw(size))
        return cache[size]

    write("web/public/favicon.ico", ico([(s, image(s)) for s in (16, 32, 48)]))
    write("web/public/apple-touch-icon.png", image(180))
    write("web/public/icon-192.png", image(192))
    write("web/public/icon-512.png", image(512))
    write("icons/32x32.png", image(32))
    write("icons/128x128.png", image(128))
    write("icons/128x128@2x.png", image(256))
    write("icons/icon.ico", ico([(s, image(s)) for s in (16, 32, 48, 256)]))
    # The window icon as raw RGBA pixels, ready to embed.
    write("icons/32x32.rgba", draw(32))


if __name__ == "__main__":
    main()
