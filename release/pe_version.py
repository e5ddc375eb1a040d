#!/usr/bin/env python3
"""Prints the file version of a program's version resource (the fixed part,
VS_FIXEDFILEINFO) as Windows Installer's File table writes it: a.b.c.d.
Usage: pe_version.py PROGRAM"""
import struct
import sys

data = open(sys.argv[1], "rb").read()
# The fixed part starts with its signature, then the structure's version, then
# the file version (most significant double word first).
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit("pe_version.py: %s has no version resource" % sys.argv[1])
ms, ls = struct.unpack_from("<II", data, at + 8)
print("%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))
