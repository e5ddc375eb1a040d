#!/usr/bin/env python3
"""Decodes the PNG files that the crash tests wrote, independently of the
program's encoder: every chunk's CRC, the header (8-bit palette image of the
given size), the palette, the zlib stream (with its Adler-32) and the rows, and
the colours of the sample pixels.

Usage: check_png.py MANIFEST
Each manifest line: FILE WIDTH HEIGHT [X,Y,R,G,B ...], FILE beside the manifest.
"""
import os
import struct
import sys
import zlib


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    at, chunks = 8, []
    while at < len(data):
        if at + 12 > len(data):
            raise ValueError("truncated chunk at %d" % at)
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise ValueError("bad CRC in chunk %r" % kind)
        chunks.append((kind, body))
        at += 12 + length
    kinds = [k for k, _ in chunks]
    if kinds[0] != b"IHDR" or kinds[-1] != b"IEND" or chunks[-1][1]:
        raise ValueError("chunk order %r" % kinds)
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if (depth, colour, compression, filtering, interlace) != (8, 3, 0, 0, 0):
        raise ValueError("header %r is not an 8-bit palette image" % ((depth, colour, compression, filtering, interlace),))
    if kinds.count(b"PLTE") != 1 or kinds.index(b"PLTE") > kinds.index(b"IDAT"):
        raise ValueError("palette missing or after the image data")
    plte = dict(chunks)[b"PLTE"]
    if len(plte) % 3 or not 1 <= len(plte) // 3 <= 256:
        raise ValueError("palette of %d bytes" % len(plte))
    palette = [tuple(plte[i:i + 3]) for i in range(0, len(plte), 3)]
    first = kinds.index(b"IDAT")
    count = kinds.count(b"IDAT")
    if kinds[first:first + count] != [b"IDAT"] * count:
        raise ValueError("image data chunks not consecutive")
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    if len(raw) != height * (width + 1):
        raise ValueError("%d bytes of rows, %d expected" % (len(raw), height * (width + 1)))
    rows, previous = [], bytearray(width)
    for y in range(height):
        kind = raw[y * (width + 1)]
        if kind > 4:
            raise ValueError("row %d has filter type %d" % (y, kind))
        line = bytearray(raw[y * (width + 1) + 1:(y + 1) * (width + 1)])
        for x in range(width if kind else 0):
            left = line[x - 1] if x else 0
            up, corner = previous[x], previous[x - 1] if x else 0
            line[x] = (line[x] + [0, left, up, (left + up) // 2, paeth(left, up, corner)][kind]) & 0xFF
        if max(line, default=0) >= len(palette):
            raise ValueError("row %d uses a colour beyond the palette" % y)
        rows.append(line)
        previous = line
    return width, height, palette, rows


def main():
    manifest = sys.argv[1]
    folder = os.path.dirname(manifest)
    failures, checked = 0, 0
    with open(manifest) as lines:
        for line in lines:
            fields = line.split()
            if not fields:
                continue
            name, width, height = fields[0], int(fields[1]), int(fields[2])
            try:
                with open(os.path.join(folder, name), "rb") as png:
                    got_width, got_height, palette, rows = decode(png.read())
                if (got_width, got_height) != (width, height):
                    raise ValueError("size %dx%d, %dx%d expected" % (got_width, got_height, width, height))
                for sample in fields[3:]:
                    x, y, r, g, b = (int(v) for v in sample.split(","))
                    if palette[rows[y][x]] != (r, g, b):
                        raise ValueError("pixel %d,%d is %r, %r expected" % (x, y, palette[rows[y][x]], (r, g, b)))
                print("%s: %dx%d, %d colours, %d samples right" % (name, width, height, len(palette), len(fields) - 3))
                checked += 1
            except (ValueError, OSError, zlib.error, struct.error, IndexError) as error:
                print("%s: %s" % (name, error))
                failures += 1
    if checked == 0:
        print("no PNG files listed in %s" % manifest)
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
