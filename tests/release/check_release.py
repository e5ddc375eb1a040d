#!/usr/bin/env python3
"""Checks the release package that scripts/release.sh wrote to dist/: its name
and the version resource of the program inside agree with app/version.h, it holds
exactly the program and the user README, the program carries the table of its
functions for the crash reports and that table belongs to its code, and its
checksum file is right.
Usage: check_release.py [TOP-FOLDER]"""
import hashlib
import re
import struct
import sys
import zipfile
from pathlib import Path

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def source_version(top):
    text = (top / "app" / "version.h").read_text()
    return tuple(int(re.search(r"#define ORVEN_VERSION_%s (\d+)" % part, text).group(1))
                 for part in ("MAJOR", "MINOR", "PATCH"))


def resource_data(pe, type_id, name=None):
    """The data of the first resource of that type (and name, a string), or None."""
    (pe_offset,) = struct.unpack_from("<I", pe, 0x3C)
    check(pe[pe_offset:pe_offset + 4] == b"PE\0\0", "program: no PE signature")
    machine, sections, stamp = struct.unpack_from("<HHI", pe, pe_offset + 4)
    check(machine == 0x14C, "program: machine 0x%x, not i386" % machine)
    check(stamp == 0, "program: the PE header carries a link time stamp")
    optional_size = struct.unpack_from("<H", pe, pe_offset + 20)[0]
    optional = pe_offset + 24
    check(struct.unpack_from("<H", pe, optional)[0] == 0x10B, "program: not a 32-bit PE")
    rsrc_rva = struct.unpack_from("<I", pe, optional + 96 + 2 * 8)[0]  # data directory 2
    section_table = optional + optional_size

    def offset_of(rva):
        for i in range(sections):
            _, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", pe, section_table + 40 * i)
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise ValueError("RVA 0x%x in no section" % rva)

    root = offset_of(rsrc_rva)

    def entry_name(value):
        if not value & 0x80000000:
            return value
        at = root + (value & 0x7FFFFFFF)
        length = struct.unpack_from("<H", pe, at)[0]
        return pe[at + 2:at + 2 + 2 * length].decode("utf-16-le")

    def first_entry(directory, wanted=None):
        named, ids = struct.unpack_from("<HH", pe, directory + 12)
        for i in range(named + ids):
            entry, target = struct.unpack_from("<II", pe, directory + 16 + 8 * i)
            if wanted is None or entry_name(entry) == wanted:
                return target
        return None

    target = first_entry(root, type_id)
    if target is None:
        return None
    for wanted in (name, None):  # name, then language
        target = first_entry(root + (target & 0x7FFFFFFF), wanted)
        if target is None:
            return None
    data_rva, size = struct.unpack_from("<II", pe, root + target)
    start = offset_of(data_rva)
    return pe[start:start + size]


def version_info(blob):
    """The fixed file and product versions and the string table of a VS_VERSIONINFO."""
    strings = {}

    def walk(at, end, depth):
        while at + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", blob, at)
            if length == 0:
                break
            key_end = at + 6
            while blob[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = blob[at + 6:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            if depth == 3 and kind == 1:  # a string: its value in UTF-16, with the closing zero
                strings[key] = blob[value_at:value_at + 2 * value_length].decode("utf-16-le").rstrip("\0")
                children = value_at + 2 * value_length
            else:
                children = value_at + value_length
            walk((children + 3) & ~3, at + length, depth + 1)
            at = (at + length + 3) & ~3

    signature = blob.find(struct.pack("<I", 0xFEEF04BD))
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", blob, signature + 8)
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    length = struct.unpack_from("<H", blob, 0)[0]
    # The root's children: StringFileInfo (depth 1) > language table (2) > strings (3).
    value_at = (6 + len("VS_VERSION_INFO\0") * 2 + 3) & ~3
    walk((value_at + struct.unpack_from("<H", blob, 2)[0] + 3) & ~3, length, 1)
    return split(file_ms, file_ls), split(product_ms, product_ls), strings


def check_function_table(top, pe):
    """The crash reports' table of function names (crash/report/symbol_table.h): present,
    well formed, made for this very code (its build identifier is the one the
    program's code gives), and naming the functions a report of the service needs."""
    sys.path.insert(0, str(top / "cmake"))
    import function_table
    table = resource_data(pe, 10, "FUNCTIONTABLE")  # RT_RCDATA
    if not check(table is not None, "program: no function table (RCDATA FUNCTIONTABLE)"):
        return
    if not check(table[:8] == b"OFNT" + struct.pack("<I", 1), "function table: wrong magic or version"):
        return
    build_id = table[8:40].decode("ascii", "replace")
    check(build_id == function_table.build_id(pe),
          "function table: build identifier %s is not the program's %s" % (build_id, function_table.build_id(pe)))
    count, names_size = struct.unpack_from("<II", table, 40)
    entries = [struct.unpack_from("<II", table, 48 + 8 * i) for i in range(count)]
    names = table[48 + 8 * count:]
    check(len(names) == names_size, "function table: %d bytes of names, not %d" % (len(names), names_size))
    _, code_start, code_end = function_table.code_range(pe)
    offsets = [offset for offset, _ in entries]
    check(offsets == sorted(set(offsets)), "function table: entries not sorted by offset")
    check(entries[-1] == (code_end, 0xFFFFFFFF), "function table: does not end at the end of the code")
    check(all(code_start <= offset < code_end for offset in offsets[:-1]), "function table: an entry outside the code")
    known = {names[at:names.index(b"\0", at)].decode("utf-8") for _, at in entries[:-1]}
    for wanted in ("main", "runtime::ServiceMain(unsigned long, char**)", "runtime::RunSupervisor()",
                   "runtime::WaitForApplication(unsigned long)"):
        check(wanted in known, "function table: no %r" % wanted)


def main():
    top = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
    major, minor, patch = source_version(top)
    text = "%d.%d.%d" % (major, minor, patch)
    name = "OrvenModbusGwSrv-%s-win32.zip" % text
    package = top / "dist" / name
    if not check(package.is_file(), "missing: dist/%s" % name):
        return report()

    with zipfile.ZipFile(package) as archive:
        entries = archive.infolist()
        check([e.filename for e in entries] == ["OrvenModbusGwSrv.exe", "README.txt"],
              "zip holds %s, not the program and README.txt" % [e.filename for e in entries])
        check(len({e.date_time for e in entries}) == 1, "zip entries differ in their time stamps")
        check(all(not e.extra for e in entries), "zip entries carry extra fields")
        pe = archive.read("OrvenModbusGwSrv.exe")
        readme = archive.read("README.txt").decode("ascii")

    blob = resource_data(pe, 16)  # RT_VERSION
    if check(blob is not None, "program: no version resource"):
        file_version, product_version, strings = version_info(blob)
        check(file_version == (major, minor, patch, 0), "FILEVERSION %s, not %s" % (file_version, text))
        check(product_version == (major, minor, patch, 0), "PRODUCTVERSION %s, not %s" % (product_version, text))
        for key in ("FileVersion", "ProductVersion"):
            check(strings.get(key) == text, "version string %s is %r, not %r" % (key, strings.get(key), text))
        check(strings.get("OriginalFilename") == "OrvenModbusGwSrv.exe", "OriginalFilename is %r" %
              strings.get("OriginalFilename"))

    check_function_table(top, pe)

    for section in ("Switches", "Exit codes", "Files", "Event log"):
        check("\r\n%s\r\n" % section in readme, "README.txt lacks its section %r" % section)
    for word in ("cmake", "wine", "ctest", "build.sh", "test.sh"):
        check(word not in readme.lower(), "README.txt speaks of %r" % word)
    check("\n" not in readme.replace("\r\n", ""), "README.txt has line ends other than CR LF")

    digest = hashlib.sha256(package.read_bytes()).hexdigest()
    checksum = top / "dist" / (name + ".sha256")
    check(checksum.is_file() and checksum.read_text() == "%s  %s\n" % (digest, name),
          "dist/%s.sha256 does not hold the zip's SHA-256" % name)
    return report(name)


def report(name=None):
    for failure in failures:
        print("release package: " + failure)
    if not failures:
        print("release package: %s holds OrvenModbusGwSrv.exe (version resource %s, function table of its build) "
              "and README.txt; checksum right" % (name, name.split("-")[1]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
