#!/usr/bin/env python3
"""Draws the stock wallpaper, public/wallpapers/stock.png: a deep teal night with two soft glows
and a faint grid, 1920x1200, written with zlib alone."""
import math, struct, zlib, random, os

W, H = 1920, 1200
random.seed(7)

def glow(x, y, cx, cy, rx, ry):
    d = ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2
    return math.exp(-d * 2.2)

rows = []
for y in range(H):
    row = bytearray([0])
    t = y / H
    for x in range(W):
        s = x / W
        # base: diagonal from near-black teal to black
        k = (s * 0.4 + t * 0.6)
        r = 5 + 3 * (1 - k)
        g = 10 + 14 * (1 - k)
        b = 15 + 16 * (1 - k)
        a = glow(x, y, W * 0.22, H * 0.18, W * 0.55, H * 0.6)
        c = glow(x, y, W * 0.84, H * 0.82, W * 0.5, H * 0.5)
        r += 20 * a + 70 * c
        g += 95 * a + 22 * c
        b += 110 * a + 80 * c
        # faint perspective grid near the bottom
        if y > H * 0.62:
            depth = (y - H * 0.62) / (H * 0.38)
            gx = ((x - W / 2) / (1 + depth * 3)) % 80
            gy = (1 / (depth + 0.05)) % 1.0
            if gx < 1.2 or gy < 0.04:
                r += 6 * depth; g += 30 * depth; b += 36 * depth
        n = random.random() * 1.2 if (x + y) % 3 == 0 else 0.5
        row += bytes(min(255, int(v + n)) for v in (r, g, b))
    rows.append(bytes(row))

def chunk(tag, data):
    return struct.pack('>I', len(data)) + tag + data + struct.pack('>I', zlib.crc32(tag + data) & 0xffffffff)

png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, 8, 2, 0, 0, 0)) \
    + chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b'')
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'public', 'wallpapers', 'stock.png')
with open(out, 'wb') as f:
    f.write(png)
print(out, len(png))
