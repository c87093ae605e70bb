#!/usr/bin/env python3
"""Draws the bubble pictures of presentation/kikbb/ (and the two list icons).

Each bubble set is drawn once as a whole small bubble and cut into nine cells
whose corner sizes are the painter's border widths (top, right, bottom, left):
received bb1 11/12/12/14, sent bb2 12/19/17/16. The middle row and column are
uniform, so they stretch without seams. Run it from the source root; it needs
Python and, for the placeholder photo, ImageMagick's convert.
"""
import os
import struct
import subprocess
import sys
import zlib

MID = 8  # width of the middle column and height of the middle row
SS = 4   # subsamples per pixel and axis


def write_png(path, w, h, rgba):
    raw = b"".join(b"\x00" + bytes(rgba[y * w * 4:(y + 1) * w * 4]) for y in range(h))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (x - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (y - q[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def draw(w, h, inside, fill, border):
    px = bytearray(w * h * 4)
    for y in range(h):
        for x in range(w):
            outer = inner = 0
            for sy in range(SS):
                for sx in range(SS):
                    fx = x + (sx + 0.5) / SS
                    fy = y + (sy + 0.5) / SS
                    if inside(fx, fy):
                        outer += 1
                        if all(inside(fx + dx, fy + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))):
                            inner += 1
            n = SS * SS
            if outer == 0:
                continue
            # border where the shape is, fill where it is at least a pixel inside
            a = outer / n
            t = inner / outer
            rgb = [round(border[i] * (1 - t) + fill[i] * t) for i in range(3)]
            px[(y * w + x) * 4:(y * w + x) * 4 + 4] = bytes(rgb + [round(255 * a)])
    return px


def bubble(prefix, borders, inside, fill, border, outdir):
    top, right, bottom, left = borders
    w, h = left + MID + right, top + MID + bottom
    px = draw(w, h, inside(w, h), fill, border)
    cols = [(0, left), (left, MID), (left + MID, right)]
    rows = [(0, top), (top, MID), (top + MID, bottom)]
    k = 1
    for ry, rh in rows:
        for cx, cw in cols:
            cell = bytearray()
            for y in range(ry, ry + rh):
                cell += px[(y * w + cx) * 4:(y * w + cx + cw) * 4]
            write_png(os.path.join(outdir, "%s_%02d.png" % (prefix, k)), cw, rh, cell)
            k += 1


def received(w, h):
    # body from x=5, tail at the bottom left
    def f(x, y):
        return in_round_rect(x, y, 5, 0.5, w - 0.5, h - 0.5, 8) or \
            in_triangle(x, y, (0.5, h - 0.5), (5.5, h - 12), (13, h - 0.5))
    return f


def sent(w, h):
    # body up to 8 pixels from the right, tail at the bottom right
    def f(x, y):
        return in_round_rect(x, y, 0.5, 0.5, w - 8, h - 0.5, 8) or \
            in_triangle(x, y, (w - 0.5, h - 0.5), (w - 8.5, h - 13), (w - 16, h - 0.5))
    return f


def icon(path, fill, arrow_right):
    # a small speech bubble with an arrow, 16 x 16
    def inside(x, y):
        return in_round_rect(x, y, 1, 2, 15, 12, 3) or in_triangle(x, y, (3, 11), (7, 11), (3, 15))
    px = draw(16, 16, inside, fill, tuple(max(0, c - 60) for c in fill))
    # the arrow: a white chevron in the middle of the bubble
    pts = [(6, 5), (7, 6), (8, 7), (7, 8), (6, 9)] if arrow_right else [(9, 5), (8, 6), (7, 7), (8, 8), (9, 9)]
    for x, y in pts:
        for dx in (0, 1):
            o = (y * 16 + x + dx) * 4
            px[o:o + 4] = bytes([255, 255, 255, 255])
    write_png(path, 16, 16, px)


def empty_photo(path):
    # the placeholder of a missing preview: a grey frame with a sun and hills
    subprocess.run(["convert", "-size", "64x64", "xc:#E4E7EB", "-fill", "#B8BEC6",
                    "-draw", "circle 22,22 28,22", "-draw", "polygon 6,56 26,30 38,44 46,36 58,56",
                    "-quality", "90", path], check=True)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    kikbb = os.path.join(root, "presentation", "kikbb")
    res = os.path.join(root, "resources", "res")
    bubble("bb1", (11, 12, 12, 14), received, (255, 255, 255), (196, 204, 214), kikbb)
    empty_photo(os.path.join(kikbb, "empty_photo.jpg"))
    bubble("bb2", (12, 19, 17, 16), sent, (214, 240, 196), (150, 196, 120), kikbb)
    icon(os.path.join(res, "icon_sms-sent.png"), (84, 170, 60), True)
    icon(os.path.join(res, "icon_sms-receive.png"), (70, 130, 210), False)


if __name__ == "__main__":
    main()
