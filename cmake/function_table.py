#!/usr/bin/env python3
"""The table of the program's functions that the build embeds in the program, so
that a crash report names the functions on the machine it was made on.

  function_table.py make NM CXXFILT PROGRAM TABLE RC
      reads the functions of PROGRAM (linked without the table), writes the table
      to TABLE and the resource script that embeds it to RC.
  function_table.py check NM FIRST SECOND TABLE
      after the second link (the same objects and the table): the functions of
      both links lie at the same addresses and the table's build identifier is
      that of SECOND's code. Deletes SECOND and fails otherwise.

Layout of the table (little endian), as crash/report/symbol_table.h reads it:
"OFNT", u32 version 1, 32 ASCII hex digits build identifier, u32 count, u32 size
of the names, count entries {u32 offset in the image, u32 offset of the name}
sorted by offset, the last one marking the end of the code (name 0xFFFFFFFF),
then the names, each ending in a zero byte.

The build identifier is the first half of the SHA-256 of every section the
program loads except its resources and relocations, with the sections' names and
addresses: the code and data that the table describes. The resources (where the
table itself lives) and the relocations come after all of them in the image, so
embedding the table moves nothing that the identifier covers."""
import hashlib
import re
import struct
import subprocess
import sys
from pathlib import Path

MAGIC = b"OFNT"
VERSION = 1
NO_NAME = 0xFFFFFFFF
# Sections that the identifier leaves out: where the table goes, what follows it,
# and what is not loaded.
SKIPPED = (".rsrc", ".reloc")
# A name longer than this (deep template instances) is cut, to keep the table small.
MAX_NAME = 240


def sections(pe):
    """(name, virtual address, virtual size, raw bytes, characteristics) of each section, and the image base."""
    (pe_offset,) = struct.unpack_from("<I", pe, 0x3C)
    if pe[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    count = struct.unpack_from("<H", pe, pe_offset + 6)[0]
    optional_size = struct.unpack_from("<H", pe, pe_offset + 20)[0]
    optional = pe_offset + 24
    magic = struct.unpack_from("<H", pe, optional)[0]
    image_base = struct.unpack_from("<Q", pe, optional + 24)[0] if magic == 0x20B else \
        struct.unpack_from("<I", pe, optional + 28)[0]
    string_table = None
    symbols, symbol_count = struct.unpack_from("<II", pe, pe_offset + 12)
    if symbols:
        string_table = symbols + 18 * symbol_count
    result = []
    table = optional + optional_size
    for i in range(count):
        raw_name, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", pe, table + 40 * i)
        characteristics = struct.unpack_from("<I", pe, table + 40 * i + 36)[0]
        name = raw_name.rstrip(b"\0").decode("ascii")
        if name.startswith("/") and string_table is not None:  # a long name in the COFF string table
            start = string_table + int(name[1:])
            name = pe[start:pe.index(b"\0", start)].decode("ascii")
        result.append((name, vaddr, vsize, pe[rawptr:rawptr + min(vsize, rawsize)], characteristics))
    return image_base, result


def build_id(pe):
    _, found = sections(pe)
    digest = hashlib.sha256()
    for name, vaddr, vsize, data, characteristics in found:
        discardable = characteristics & 0x02000000
        if name in SKIPPED or name.startswith(".debug") or discardable:
            continue
        digest.update(struct.pack("<8sII", name.encode("ascii"), vaddr, vsize))
        digest.update(data)
    return digest.hexdigest()[:32]


def code_range(pe):
    image_base, found = sections(pe)
    for name, vaddr, vsize, _, _ in found:
        if name == ".text":
            return image_base, vaddr, vaddr + vsize
    raise ValueError("no .text section")


def functions(nm, program):
    """(address, raw name) of every function symbol, sorted."""
    out = subprocess.run([nm, "--defined-only", program], check=True, capture_output=True, text=True).stdout
    result = set()
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in ("T", "t") and not parts[2].startswith("."):
            result.add((int(parts[0], 16), parts[2]))
    return sorted(result)


def demangle(cxxfilt, names, underscore):
    """Names as people read them: the target's leading underscore and the stdcall
    suffix (@8) dropped, C++ names demangled."""
    plain = []
    for name in names:
        if underscore and name.startswith("_"):
            name = name[1:]
        plain.append(re.sub(r"@\d+(?=\.|$)", "", name))  # also before a clone's ".cold"
    out = subprocess.run([cxxfilt, "-n"], input="\n".join(plain) + "\n", check=True, capture_output=True,
                         text=True).stdout.splitlines()
    if len(out) != len(plain):
        raise ValueError("c++filt gave %d names for %d" % (len(out), len(plain)))
    return [name if len(name) <= MAX_NAME else name[:MAX_NAME - 3] + "..." for name in out]


def make(nm, cxxfilt, program, table_path, rc_path):
    pe = Path(program).read_bytes()
    image_base, code_start, code_end = code_range(pe)
    machine = struct.unpack_from("<H", pe, struct.unpack_from("<I", pe, 0x3C)[0] + 4)[0]
    underscore = machine == 0x14C  # i386 symbols carry a leading underscore
    found = [(address - image_base, name) for address, name in functions(nm, program)
             if code_start <= address - image_base < code_end]
    names = demangle(cxxfilt, [name for _, name in found], underscore)
    # One name per address: the first in sorted order, so the choice is the same every build.
    by_offset = {}
    for (offset, _), name in zip(found, names):
        by_offset.setdefault(offset, name)
    blob = bytearray()
    offsets = {}
    entries = []
    for offset in sorted(by_offset):
        name = by_offset[offset]
        if name not in offsets:
            offsets[name] = len(blob)
            blob += name.encode("utf-8") + b"\0"
        entries.append((offset, offsets[name]))
    entries.append((code_end, NO_NAME))
    table = bytearray(MAGIC + struct.pack("<I", VERSION) + build_id(pe).encode("ascii"))
    table += struct.pack("<II", len(entries), len(blob))
    for offset, name in entries:
        table += struct.pack("<II", offset, name)
    table += blob
    Path(table_path).write_bytes(bytes(table))
    Path(rc_path).write_text('// Generated by cmake/function_table.py: the program\'s function table.\n'
                             'FUNCTIONTABLE RCDATA "%s"\n' % Path(table_path).resolve().as_posix())
    return 0


def check(nm, first, second, table_path):
    problems = []
    if functions(nm, first) != functions(nm, second):
        problems.append("the functions lie at other addresses than in the link without the table")
    table = Path(table_path).read_bytes()
    second_pe = Path(second).read_bytes()
    if build_id(Path(first).read_bytes()) != build_id(second_pe):
        problems.append("the code differs from the link without the table")
    if table[8:40].decode("ascii") != build_id(second_pe):
        problems.append("the table's build identifier is not the program's")
    if table not in second_pe:
        problems.append("the program does not hold the table")
    for problem in problems:
        print("function table: %s: %s" % (second, problem), file=sys.stderr)
    if problems:
        Path(second).unlink()
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "make":
        sys.exit(make(*sys.argv[2:]))
    if len(sys.argv) == 6 and sys.argv[1] == "check":
        sys.exit(check(*sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
