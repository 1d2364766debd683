#!/usr/bin/env python3
"""Draws the plug-in's CARDIDLIST bitmap: four 36 x 37 pictures side by side on
magenta, the colour that the image list treats as transparent.

  0  a card with a magnetic stripe going into a reader, with a yellow arrow
  1  a numeric keypad, keys 1 to 9 and 0
  2  a red disc with a white cross
  3  a green banknote with a dollar sign

Writes an uncompressed bottom-up 8-bit BMP (BITMAPINFOHEADER and a palette of
the colours used). Python standard library only.

  python3 tools/draw_cardidlist.py [output.bmp]
"""

import struct
import sys

CELL_W, CELL_H, CELLS = 36, 37, 4
WIDTH, HEIGHT = CELL_W * CELLS, CELL_H

# The sixteen standard colours only: the plug-in loads the strip into an
# image list of the platform's default depth, which may be four bits per
# pixel, and these survive that unchanged. Index 0 is the background.
PALETTE = {
    "magenta": (0xFF, 0x00, 0xFF),
    "black": (0x00, 0x00, 0x00),
    "maroon": (0x80, 0x00, 0x00),
    "green": (0x00, 0x80, 0x00),
    "olive": (0x80, 0x80, 0x00),
    "navy": (0x00, 0x00, 0x80),
    "purple": (0x80, 0x00, 0x80),
    "teal": (0x00, 0x80, 0x80),
    "silver": (0xC0, 0xC0, 0xC0),
    "grey": (0x80, 0x80, 0x80),
    "red": (0xFF, 0x00, 0x00),
    "lime": (0x00, 0xFF, 0x00),
    "yellow": (0xFF, 0xFF, 0x00),
    "blue": (0x00, 0x00, 0xFF),
    "aqua": (0x00, 0xFF, 0xFF),
    "white": (0xFF, 0xFF, 0xFF),
}
NAMES = list(PALETTE)
INDEX = {name: i for i, name in enumerate(NAMES)}

# 3 x 5 digits and a 5 x 9 dollar sign; '#' is ink.
DIGITS = {
    "0": ["###", "#.#", "#.#", "#.#", "###"],
    "1": [".#.", "##.", ".#.", ".#.", "###"],
    "2": ["###", "..#", "###", "#..", "###"],
    "3": ["###", "..#", ".##", "..#", "###"],
    "4": ["#.#", "#.#", "###", "..#", "..#"],
    "5": ["###", "#..", "###", "..#", "###"],
    "6": ["###", "#..", "###", "#.#", "###"],
    "7": ["###", "..#", ".#.", ".#.", ".#."],
    "8": ["###", "#.#", "###", "#.#", "###"],
    "9": ["###", "#.#", "###", "..#", "###"],
}
DOLLAR = [
    "..#..",
    ".####",
    "#.#..",
    "#.#..",
    ".###.",
    "..#.#",
    "..#.#",
    "####.",
    "..#..",
]


class Canvas:
    """Palette indices, row 0 at the top."""

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[INDEX["magenta"]] * width for _ in range(height)]

    def set(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = INDEX[colour]

    def fill(self, x0, y0, x1, y1, colour):
        """Fills the inclusive rectangle."""
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.set(x, y, colour)

    def frame(self, x0, y0, x1, y1, colour):
        self.fill(x0, y0, x1, y0, colour)
        self.fill(x0, y1, x1, y1, colour)
        self.fill(x0, y0, x0, y1, colour)
        self.fill(x1, y0, x1, y1, colour)

    def rounded(self, x0, y0, x1, y1, fill, edge):
        """A rectangle with its corner pixels cut and a one-pixel edge."""
        self.fill(x0 + 1, y0, x1 - 1, y1, edge)
        self.fill(x0, y0 + 1, x1, y1 - 1, edge)
        self.fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, fill)

    def disc(self, cx, cy, r, colour):
        """Pixels whose centre lies within r of (cx, cy); centre in pixel units."""
        for y in range(self.height):
            for x in range(self.width):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                    self.set(x, y, colour)

    def glyph(self, x, y, rows, colour):
        for dy, row in enumerate(rows):
            for dx, c in enumerate(row):
                if c == "#":
                    self.set(x + dx, y + dy, colour)

    def paste(self, other, ox):
        for y in range(other.height):
            self.pixels[y][ox : ox + other.width] = other.pixels[y]


def card_into_reader():
    c = Canvas(CELL_W, CELL_H)
    # The reader: a box with a slot across its top face.
    c.rounded(0, 21, 26, 36, "grey", "black")
    c.fill(1, 22, 25, 24, "silver")  # the top face
    c.fill(4, 28, 22, 33, "black")  # front panel
    c.fill(19, 30, 21, 31, "lime")  # ready light
    # The card, upright, its lower end disappearing into the slot.
    c.rounded(5, 1, 21, 26, "blue", "navy")
    c.fill(8, 2, 10, 23, "black")  # the magnetic stripe
    c.fill(14, 6, 19, 10, "yellow")  # the chip
    c.frame(14, 6, 19, 10, "olive")
    c.fill(13, 14, 19, 14, "white")  # embossed number
    c.fill(13, 17, 17, 17, "white")
    c.fill(2, 24, 24, 25, "black")  # the slot's lip, in front of the card
    c.fill(1, 26, 25, 26, "silver")
    # The yellow arrow pointing down into the slot, outlined for contrast.
    c.fill(27, 1, 32, 14, "olive")
    for i in range(7):  # the head: rows 14 to 20, narrowing downwards
        c.fill(24 + i, 14 + i, 35 - i, 14 + i, "olive")
    c.fill(28, 2, 31, 14, "yellow")
    for i in range(5):
        c.fill(26 + i, 15 + i, 33 - i, 15 + i, "yellow")
    return c


def keypad():
    c = Canvas(CELL_W, CELL_H)
    c.rounded(0, 0, 35, 36, "grey", "black")
    # Keys: a white face of 8 x 7 with a black shadow to the right and below.
    key_w, key_h, gap_x, gap_y = 9, 8, 2, 1
    x0, y0 = 3, 1
    labels = ["123", "456", "789", ".0."]
    for row, line in enumerate(labels):
        for col, label in enumerate(line):
            if label == ".":
                continue
            kx = x0 + col * (key_w + gap_x)
            ky = y0 + row * (key_h + gap_y)
            c.fill(kx + 1, ky + 1, kx + key_w - 1, ky + key_h - 1, "black")
            c.fill(kx, ky, kx + key_w - 2, ky + key_h - 2, "white")
            c.glyph(kx + 2, ky + 1, DIGITS[label], "black")
    return c


def cancel_disc():
    c = Canvas(CELL_W, CELL_H)
    c.disc(18, 18.5, 17, "maroon")
    c.disc(18, 18.5, 15.5, "red")
    # The white cross: two diagonals, three pixels wide.
    for i in range(-8, 9):
        for w in (-1, 0, 1):
            c.set(18 + i + w, 18 + i, "white")
            c.set(17 - i + w, 18 + i, "white")
    return c


def banknote():
    c = Canvas(CELL_W, CELL_H)
    c.fill(0, 7, 35, 29, "black")
    c.fill(1, 8, 34, 28, "green")
    c.frame(3, 10, 32, 26, "lime")  # the printed border
    c.disc(18, 18.5, 7.5, "white")  # the medallion
    c.glyph(16, 14, DOLLAR, "green")
    c.fill(6, 13, 8, 15, "lime")  # corner values
    c.fill(27, 21, 29, 23, "lime")
    return c


def write_bmp(path, canvas):
    row_bytes = (canvas.width + 3) & ~3
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE.values())
    pixel_data = b"".join(
        bytes(canvas.pixels[y]) + b"\0" * (row_bytes - canvas.width)
        for y in reversed(range(canvas.height))
    )
    info = struct.pack(
        "<IiiHHIIiiII",
        40,  # biSize
        canvas.width,
        canvas.height,  # positive: bottom-up
        1,  # biPlanes
        8,  # biBitCount
        0,  # BI_RGB
        len(pixel_data),
        2835,  # 72 dpi
        2835,
        len(PALETTE),  # biClrUsed
        0,
    )
    offset = 14 + len(info) + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixel_data), 0, 0, offset)
    with open(path, "wb") as f:
        f.write(header + info + palette + pixel_data)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "plugin/resources/cardidlist.bmp"
    strip = Canvas(WIDTH, HEIGHT)
    for i, draw in enumerate((card_into_reader, keypad, cancel_disc, banknote)):
        strip.paste(draw(), i * CELL_W)
    write_bmp(path, strip)


if __name__ == "__main__":
    main()
