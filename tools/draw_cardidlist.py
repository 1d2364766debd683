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

# name: (red, green, blue); index 0 is the transparent background.
PALETTE = {
    "magenta": (0xFF, 0x00, 0xFF),
    "black": (0x00, 0x00, 0x00),
    "white": (0xFF, 0xFF, 0xFF),
    "grey_dark": (0x40, 0x40, 0x48),
    "grey": (0x80, 0x80, 0x88),
    "grey_light": (0xC8, 0xC8, 0xD0),
    "grey_pale": (0xE8, 0xE8, 0xEC),
    "card_blue": (0x20, 0x60, 0xD0),
    "card_blue_light": (0x60, 0xA0, 0xF0),
    "card_blue_dark": (0x10, 0x30, 0x80),
    "chip_gold": (0xE0, 0xB8, 0x40),
    "yellow": (0xFF, 0xE0, 0x00),
    "yellow_dark": (0xA0, 0x80, 0x00),
    "slot_green": (0x20, 0xE0, 0x40),
    "red": (0xE0, 0x10, 0x10),
    "red_dark": (0x90, 0x00, 0x00),
    "red_light": (0xFF, 0x60, 0x60),
    "note_green": (0x50, 0xA8, 0x50),
    "note_green_light": (0xB0, 0xE0, 0xA8),
    "note_green_dark": (0x10, 0x58, 0x20),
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
    c.rounded(0, 21, 26, 36, "grey", "grey_dark")
    c.fill(1, 22, 25, 24, "grey_light")  # the top face
    c.fill(4, 28, 22, 33, "grey_dark")  # front panel
    c.fill(19, 30, 21, 31, "slot_green")  # ready light
    # The card, upright, its lower end disappearing into the slot.
    c.rounded(5, 1, 21, 26, "card_blue", "card_blue_dark")
    c.fill(6, 2, 20, 3, "card_blue_light")  # light along the top edge
    c.fill(8, 2, 10, 23, "black")  # the magnetic stripe
    c.fill(14, 6, 19, 10, "chip_gold")  # the chip
    c.frame(14, 6, 19, 10, "yellow_dark")
    c.fill(13, 14, 19, 14, "white")  # embossed number
    c.fill(13, 17, 17, 17, "white")
    c.fill(2, 24, 24, 25, "black")  # the slot's lip, in front of the card
    c.fill(1, 26, 25, 26, "grey_light")
    # The yellow arrow pointing down into the slot, outlined for contrast.
    c.fill(27, 1, 32, 14, "yellow_dark")
    for i in range(7):  # the head: rows 14 to 20, narrowing downwards
        c.fill(24 + i, 14 + i, 35 - i, 14 + i, "yellow_dark")
    c.fill(28, 2, 31, 14, "yellow")
    for i in range(5):
        c.fill(26 + i, 15 + i, 33 - i, 15 + i, "yellow")
    return c


def keypad():
    c = Canvas(CELL_W, CELL_H)
    c.rounded(0, 0, 35, 36, "grey", "grey_dark")
    # Keys: a pale face of 8 x 7 with a dark shadow to the right and below.
    key_w, key_h, gap_x, gap_y = 9, 8, 2, 1
    x0, y0 = 3, 1
    labels = ["123", "456", "789", ".0."]
    for row, line in enumerate(labels):
        for col, label in enumerate(line):
            if label == ".":
                continue
            kx = x0 + col * (key_w + gap_x)
            ky = y0 + row * (key_h + gap_y)
            c.fill(kx + 1, ky + 1, kx + key_w - 1, ky + key_h - 1, "grey_dark")
            c.fill(kx, ky, kx + key_w - 2, ky + key_h - 2, "grey_pale")
            c.glyph(kx + 2, ky + 1, DIGITS[label], "black")
    return c


def cancel_disc():
    c = Canvas(CELL_W, CELL_H)
    c.disc(18, 18.5, 17, "red_dark")
    c.disc(18, 18.5, 15.5, "red")
    c.disc(14, 13, 5, "red_light")  # a highlight, upper left
    c.disc(18, 18.5, 13.5, "red")
    # The white cross: two diagonals, three pixels wide.
    for i in range(-8, 9):
        for w in (-1, 0, 1):
            c.set(18 + i + w, 18 + i, "white")
            c.set(17 - i + w, 18 + i, "white")
    return c


def banknote():
    c = Canvas(CELL_W, CELL_H)
    c.fill(0, 7, 35, 29, "note_green_dark")
    c.fill(1, 8, 34, 28, "note_green")
    c.frame(3, 10, 32, 26, "note_green_dark")  # the printed border
    c.disc(18, 18.5, 7.5, "note_green_light")  # the medallion
    c.glyph(16, 14, DOLLAR, "note_green_dark")
    c.fill(6, 13, 8, 15, "note_green_light")  # corner values
    c.fill(27, 21, 29, 23, "note_green_light")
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
