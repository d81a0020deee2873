#!/usr/bin/env python3
"""Draws the application icon and writes native/resources/icons/.

The icon is drawn from shapes here (a rounded square, a chevron and a cursor bar), with 4x4
supersampling, and written with Python's zlib only, so the checked-in files can be remade on
any machine:

    python3 native/tools/make_icons.py [OUT_DIR]

Writes 32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.ico (PNG entries) and
icon.icns (PNG entries). PNGs are 8-bit RGBA without colour-space chunks, so a decoder gives
the stored bytes back unchanged.
"""
import math
import os
import struct
import sys
import zlib

BG_TOP = (0x24, 0x31, 0x4f)
BG_BOTTOM = (0x10, 0x17, 0x28)
MARK_TOP = (0x5e, 0xe6, 0xc8)
MARK_BOTTOM = (0x22, 0xa6, 0xb8)
CURSOR = (0xf5, 0xb8, 0x42)


def rounded_square(x, y, r):
    # Signed distance to a square [0.06, 0.94]^2 with corner radius r (negative inside).
    cx, cy, half = 0.5, 0.5, 0.44
    qx = abs(x - cx) - (half - r)
    qy = abs(y - cy) - (half - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def segment(x, y, ax, ay, bx, by):
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - t * dx, py - t * dy)


def chevron(x, y):
    width = 0.065
    d = min(segment(x, y, 0.27, 0.28, 0.46, 0.70), segment(x, y, 0.46, 0.70, 0.65, 0.28))
    return d - width


def cursor(x, y):
    # A bar at the right of the chevron's foot.
    cx, cy, hx, hy = 0.71, 0.69, 0.08, 0.035
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def render(size, samples=4):
    out = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(samples):
                y = (py + (sy + 0.5) / samples) / size
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    if rounded_square(x, y, 0.2) > 0:
                        continue
                    colour = mix(BG_TOP, BG_BOTTOM, y)
                    if chevron(x, y) <= 0:
                        colour = mix(MARK_TOP, MARK_BOTTOM, (y - 0.25) / 0.5)
                    elif cursor(x, y) <= 0:
                        colour = CURSOR
                    acc[0] += colour[0]
                    acc[1] += colour[1]
                    acc[2] += colour[2]
                    acc[3] += 1.0
            n = samples * samples
            if acc[3] == 0:
                out += b"\0\0\0\0"
                continue
            out += bytes(int(round(acc[i] / acc[3])) for i in range(3))
            out.append(int(round(255 * acc[3] / n)))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    # Directory of PNG-compressed entries; a size of 256 is written as 0.
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def icns(images):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources", "icons")
    os.makedirs(out, exist_ok=True)
    pngs = {size: png(size, render(size, 4 if size <= 128 else 3)) for size in (16, 32, 48, 64, 128, 256, 512)}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.ico": ico([(s, pngs[s]) for s in (16, 32, 48, 256)]),
        # icp4/icp5: 16 and 32 px; ic07/ic08/ic09: 128, 256, 512 px; ic11..ic13: the @2x sizes.
        "icon.icns": icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"ic11", pngs[32]), (b"ic12", pngs[64]),
                           (b"ic07", pngs[128]), (b"ic13", pngs[256]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
