#!/usr/bin/env python3
"""Draws the raster artwork of the program: the request form's arrows
(forms/images/arrow.png pointing right, arrow_left.png and arrow_down.png,
each 256 x 256 grey with alpha) and the window icon
(data/Dovrel.ico, 16 and 32 pixels). Run from the repository root; the
outputs are committed, so the build never needs Python."""
import struct
import zlib


def arrow_alpha(x, y, size=256):
    # A right-pointing arrow: a shaft and a triangular head, anti-aliased by
    # 4 x 4 supersampling.
    hits = 0
    for sy in range(4):
        for sx in range(4):
            px = (x + (sx + 0.5) / 4) / size
            py = (y + (sy + 0.5) / 4) / size
            shaft = 0.12 <= px <= 0.58 and 0.42 <= py <= 0.58
            head = 0.55 <= px <= 0.90 and abs(py - 0.5) <= (0.90 - px) * 0.75
            hits += shaft or head
    return round(255 * hits / 16)


def png_grey_alpha(size, pixel):
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter: none
        for x in range(size):
            raw += bytes((150, pixel(x, y)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 4, 0, 0, 0)  # 8-bit grey + alpha
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def icon_pixel(x, y, size):
    # Blue sheet with a folded corner on a transparent ground (BGRA).
    u, v = x / size, y / size
    inside = 0.2 <= u <= 0.8 and 0.08 <= v <= 0.92
    corner = u > 0.6 and v < 0.28 and (u - 0.6) > (v - 0.08)
    if not inside or corner:
        return (0, 0, 0, 0)
    line = 0.3 <= u <= 0.7 and any(abs(v - c) < 0.04 for c in (0.45, 0.6, 0.75))
    return (255, 255, 255, 255) if line else (210, 130, 0, 255)


def ico(sizes):
    images = []
    for size in sizes:
        rows = []
        for y in reversed(range(size)):  # bottom-up rows
            rows.append(b"".join(bytes(icon_pixel(x, y, size)) for x in range(size)))
        xor = b"".join(rows)
        mask_row = ((size + 31) // 32) * 4
        and_mask = b"\x00" * (mask_row * size)  # alpha carries transparency
        bih = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                          len(xor) + len(and_mask), 0, 0, 0, 0)
        images.append((size, bih + xor + and_mask))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


if __name__ == "__main__":
    with open("forms/images/arrow.png", "wb") as f:
        f.write(png_grey_alpha(256, arrow_alpha))
    # The drop-down mark and the calendar's previous-month button: the same
    # arrow turned, so the three match.
    with open("forms/images/arrow_left.png", "wb") as f:
        f.write(png_grey_alpha(256, lambda x, y: arrow_alpha(255 - x, y)))
    with open("forms/images/arrow_down.png", "wb") as f:
        f.write(png_grey_alpha(256, lambda x, y: arrow_alpha(y, x)))
    with open("data/Dovrel.ico", "wb") as f:
        f.write(ico((16, 32)))
