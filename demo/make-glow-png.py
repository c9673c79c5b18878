#!/usr/bin/env python3
"""Writes demo/www/pics/glow.png: a 64x64 RGBA picture of a soft radial glow.

Standard library only (zlib and struct). The output is deterministic, so
running it again reproduces the committed file byte for byte.
"""

import math
import os
import struct
import zlib

SIZE = 64
OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "www", "pics", "glow.png")


def chunk(kind: bytes, data: bytes) -> bytes:
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def pixel(x: int, y: int) -> bytes:
    centre = (SIZE - 1) / 2
    distance = math.hypot(x - centre, y - centre) / (SIZE / 2)
    glow = max(0.0, 1.0 - distance) ** 1.5
    red = 255
    green = round(160 + 95 * glow)
    blue = round(40 + 180 * glow * glow)
    alpha = round(255 * glow)
    return bytes((red, green, blue, alpha))


def png() -> bytes:
    rows = b"".join(b"\x00" + b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main() -> None:
    os.makedirs(os.path.dirname(OUTPUT), exist_ok=True)
    with open(OUTPUT, "wb") as out:
        out.write(png())


if __name__ == "__main__":
    main()
