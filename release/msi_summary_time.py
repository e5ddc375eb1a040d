#!/usr/bin/env python3
"""Sets the creation and last-saved times in a Windows Installer package's summary
information to a given Unix time, in place. wixl writes the time of the build
there (it does not read SOURCE_DATE_EPOCH); with the commit's time the same commit
gives the same package bytes.
Usage: msi_summary_time.py PACKAGE UNIX-TIME
       msi_summary_time.py --show PACKAGE   (prints both times as Unix times)"""
import struct
import sys

FREE, END_OF_CHAIN = 0xFFFFFFFF, 0xFFFFFFFE
VT_FILETIME = 64
PID_CREATE_DTM, PID_LASTSAVE_DTM = 12, 13
EPOCH_AS_FILETIME = 11644473600  # seconds from 1601-01-01 to 1970-01-01


class CompoundFile:
    """Just enough of the compound file format to find where a stream's bytes lie."""

    def __init__(self, data):
        if data[:8] != bytes.fromhex("d0cf11e0a1b11ae1"):
            raise ValueError("not a compound file")
        self.data = data
        self.sector_size = 1 << struct.unpack_from("<H", data, 0x1E)[0]
        self.mini_size = 1 << struct.unpack_from("<H", data, 0x20)[0]
        first_dir, = struct.unpack_from("<I", data, 0x30)
        self.cutoff, first_minifat, minifat_count, first_difat, difat_count = struct.unpack_from("<IIIII", data, 0x38)
        fat_sectors = [s for s in struct.unpack_from("<109I", data, 0x4C) if s != FREE]
        sector = first_difat
        for _ in range(difat_count):
            entries = struct.unpack_from("<%dI" % (self.sector_size // 4), data, self.offset(sector))
            fat_sectors += [s for s in entries[:-1] if s != FREE]
            sector = entries[-1]
        self.fat = []
        for s in fat_sectors:
            self.fat += struct.unpack_from("<%dI" % (self.sector_size // 4), data, self.offset(s))
        self.minifat = []
        for s in self.chain(first_minifat) if minifat_count else []:
            self.minifat += struct.unpack_from("<%dI" % (self.sector_size // 4), data, self.offset(s))
        self.entries = []
        for s in self.chain(first_dir):
            for i in range(self.sector_size // 128):
                at = self.offset(s) + 128 * i
                length, kind = struct.unpack_from("<HB", data, at + 0x40)
                name = data[at:at + max(length - 2, 0)].decode("utf-16-le")
                start, size = struct.unpack_from("<II", data, at + 0x74)
                self.entries.append((name, kind, start, size))
        self.mini_stream = self.chain(self.entries[0][2])  # the root entry holds the mini stream

    def offset(self, sector):
        return (sector + 1) * self.sector_size

    def chain(self, start, table=None):
        table = self.fat if table is None else table
        sectors = []
        while start not in (END_OF_CHAIN, FREE) and len(sectors) <= len(table):
            sectors.append(start)
            start = table[start]
        return sectors

    def stream_offsets(self, name):
        """The file offset of every byte of the named stream, in order."""
        for entry_name, kind, start, size in self.entries:
            if kind == 2 and entry_name == name:
                break
        else:
            raise KeyError(name)
        offsets = []
        if size < self.cutoff:
            for mini in self.chain(start, self.minifat):
                at = mini * self.mini_size
                base = self.offset(self.mini_stream[at // self.sector_size]) + at % self.sector_size
                offsets += range(base, base + self.mini_size)
        else:
            for s in self.chain(start):
                offsets += range(self.offset(s), self.offset(s) + self.sector_size)
        return offsets[:size]


def time_fields(data):
    """File offsets of the FILETIME values of the creation and last-saved times."""
    cfb = CompoundFile(data)
    where = cfb.stream_offsets("\x05SummaryInformation")
    stream = bytes(data[o] for o in where)
    section, = struct.unpack_from("<I", stream, 28 + 16)
    _, count = struct.unpack_from("<II", stream, section)
    fields = {}
    for i in range(count):
        pid, value_at = struct.unpack_from("<II", stream, section + 8 + 8 * i)
        kind, = struct.unpack_from("<I", stream, section + value_at)
        if pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM) and kind == VT_FILETIME:
            fields[pid] = [where[section + value_at + 4 + k] for k in range(8)]
    return fields


def main(argv):
    if len(argv) == 3 and argv[1] == "--show":
        data = open(argv[2], "rb").read()
        for pid, places in sorted(time_fields(data).items()):
            value, = struct.unpack("<Q", bytes(data[p] for p in places))
            print(value // 10**7 - EPOCH_AS_FILETIME)
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    data = bytearray(open(argv[1], "rb").read())
    fields = time_fields(data)
    if set(fields) != {PID_CREATE_DTM, PID_LASTSAVE_DTM}:
        print("%s: the summary information lacks its time stamps" % argv[1], file=sys.stderr)
        return 1
    stamp = struct.pack("<Q", (int(argv[2]) + EPOCH_AS_FILETIME) * 10**7)
    for places in fields.values():
        for place, byte in zip(places, stamp):
            data[place] = byte
    open(argv[1], "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
