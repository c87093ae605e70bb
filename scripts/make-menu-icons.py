#!/usr/bin/env python3
"""Draws the menu and toolbar icons of resources/res/ and the application
picture resources/main.png (64 by 64, RGBA).

Each icon is a rounded tile in its family's colour with a white sign on it.
Run it from the source root; it needs only Python.
"""
import importlib
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
write_png = importlib.import_module("make-kikbb").write_png

S = 64   # size in pixels
SS = 3   # subsamples per pixel and axis


def round_rect(x0, y0, x1, y1, r):
    def f(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return f


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r, w):
    return lambda x, y: (r - w) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def poly(*pts):
    def f(x, y):
        inside = False
        n = len(pts)
        for i in range(n):
            (ax, ay), (bx, by) = pts[i], pts[(i + 1) % n]
            if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
                inside = not inside
        return inside
    return f


def seg(ax, ay, bx, by, w):
    def f(x, y):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= (w / 2) ** 2
    return f


def union(*fs):
    return lambda x, y: any(f(x, y) for f in fs)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def arrow_down(cx, top, bottom):
    return union(rect(cx - 5, top, cx + 5, bottom - 12), poly((cx - 14, bottom - 14), (cx + 14, bottom - 14), (cx, bottom)))


def arrow_right(left, cy, right):
    return union(rect(left, cy - 4, right - 10, cy + 4), poly((right - 12, cy - 11), (right - 12, cy + 11), (right, cy)))


def phone(x0, y0, x1, y1):
    return minus(round_rect(x0, y0, x1, y1, 4), rect(x0 + 3, y0 + 5, x1 - 3, y1 - 7))


def database(x0, y0, x1, y1):
    cx, rx = (x0 + x1) / 2, (x1 - x0) / 2
    def f(x, y):
        e = ((x - cx) / rx) ** 2
        if e > 1:
            return False
        h = 4 * math.sqrt(1 - e)
        return y0 + 4 - h <= y <= y1 - 4 + h and not (abs(y - (y0 + 4 + h)) < 1.2)
    return f


def tile(fill):
    return (round_rect(3, 3, 60, 60, 11), fill)


SIGNS = {
    "backup": ((46, 125, 220), union(database(16, 30, 48, 54), arrow_down(32, 8, 30))),
    "i2i": ((0, 150, 136), union(phone(8, 14, 24, 50), phone(40, 14, 56, 50), arrow_right(25, 32, 40))),
    "db2i": ((103, 58, 183), union(database(6, 18, 26, 46), phone(42, 14, 58, 50), arrow_right(27, 32, 42))),
    "export": ((239, 131, 0), union(minus(rect(12, 10, 40, 54), rect(16, 14, 36, 50)), arrow_right(26, 32, 56))),
    "print": ((84, 110, 122), union(rect(10, 24, 54, 44), rect(18, 10, 46, 22), rect(18, 40, 46, 54))),
    "delete": ((211, 47, 47), union(rect(14, 14, 50, 19), rect(26, 9, 38, 14), minus(rect(18, 22, 46, 54), union(rect(24, 26, 27, 50), rect(31, 26, 34, 50), rect(38, 26, 41, 50))))),
    "load_itunes": ((233, 30, 99), union(ring(32, 32, 22, 4), circle(26, 40, 6), rect(30, 16, 33, 40), seg(32, 17, 42, 21, 4))),
    "open_db_folder": ((255, 179, 0), union(poly((8, 18), (24, 18), (28, 22), (56, 22), (56, 50), (8, 50)))),
    "exit": ((97, 97, 97), union(minus(rect(10, 10, 34, 54), rect(14, 14, 34, 50)), arrow_right(24, 32, 56))),
    "check-update": ((67, 160, 71), union(minus(ring(32, 32, 20, 6), poly((32, 32), (60, 4), (60, 32))), poly((40, 6), (58, 14), (42, 24)))),
    "clear-cache": ((121, 85, 72), union(seg(44, 10, 30, 36, 5), poly((16, 36), (42, 36), (48, 56), (10, 56)))),
    "help": ((30, 136, 229), union(minus(ring(32, 24, 12, 6), rect(14, 24, 32, 40)), rect(29, 30, 35, 42), circle(32, 50, 4))),
    "feedback": ((0, 172, 193), union(round_rect(8, 10, 56, 44, 8), poly((16, 42), (28, 42), (14, 56)))),
    "about": ((57, 73, 171), union(circle(32, 16, 5), rect(28, 26, 36, 52), rect(22, 26, 36, 30), rect(22, 48, 42, 52))),
    "unmount": ((245, 124, 0), union(arrow_down(32, 8, 40), rect(12, 46, 52, 52))),
    "view-cache": ((0, 121, 107), union(ring(28, 28, 16, 5), seg(40, 40, 54, 54, 7))),
}


def draw(path, fill, sign):
    inside_tile = round_rect(3, 3, 60, 60, 11)
    rgba = bytearray(S * S * 4)
    n = SS * SS
    for y in range(S):
        for x in range(S):
            t = s = 0
            for j in range(SS):
                for i in range(SS):
                    px, py = x + (i + 0.5) / SS, y + (j + 0.5) / SS
                    if inside_tile(px, py):
                        t += 1
                        if sign(px, py):
                            s += 1
            if t == 0:
                continue
            a = t / n
            w = s / t
            o = (y * S + x) * 4
            for k in range(3):
                rgba[o + k] = int(round(fill[k] * (1 - w) + 255 * w))
            rgba[o + 3] = int(round(255 * a))
    write_png(path, S, S, rgba)


# The application picture of the About dialog (resource ":main").
APP = ((0, 105, 180), union(round_rect(8, 12, 56, 42, 9), poly((18, 40), (30, 40), (14, 54)),
                            circle(20, 27, 3.5), circle(32, 27, 3.5), circle(44, 27, 3.5)))


def main():
    for name, (fill, sign) in SIGNS.items():
        draw("resources/res/%s.png" % name, fill, sign)
    draw("resources/main.png", *APP)


if __name__ == "__main__":
    main()
