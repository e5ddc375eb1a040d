#!/usr/bin/env python3
"""Checks the release that scripts/release.sh wrote to dist/: the zip's name and
the version resource of the program inside agree with app/version.h, it holds
exactly the program and the user README, the program carries the table of its
functions for the crash reports and that table belongs to its code, and its
checksum file is right. The Windows Installer package beside it: every table
rule of package_rules.py (the service entry kept across upgrades and deleted only
by the removal for good, the custom actions and every sequence, launch
conditions, upgrade rows, searches, components against the last release's
tables, files, summary information, ICE03, ICE30, ICE61, ICE63, ICE68), the very
program of the zip and the release's custom actions inside, its checksum file,
and the same bytes again when the same commit is released a second time.
Usage: check_release.py [TOP-FOLDER]
       check_release.py --record   (keeps the release's package tables in
                                    release/tables/<version>/ once it has shipped)"""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "release"))
import package_rules  # noqa: E402
import pe_resources  # noqa: E402

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def source_version(top):
    text = (top / "app" / "version.h").read_text()
    return tuple(int(re.search(r"#define ORVEN_VERSION_%s (\d+)" % part, text).group(1))
                 for part in ("MAJOR", "MINOR", "PATCH"))


def check_pe(pe, what):
    """A shipped PE file: 32-bit Intel, without a link time stamp."""
    (pe_offset,) = struct.unpack_from("<I", pe, 0x3C)
    if not check(pe[:2] == b"MZ" and pe[pe_offset:pe_offset + 4] == b"PE\0\0", "%s: no PE signature" % what):
        return False
    machine, _, stamp = struct.unpack_from("<HHI", pe, pe_offset + 4)
    check(machine == 0x14C, "%s: machine 0x%x, not i386" % (what, machine))
    check(stamp == 0, "%s: the PE header carries a link time stamp" % what)
    check(struct.unpack_from("<H", pe, pe_offset + 24)[0] == 0x10B, "%s: not a 32-bit PE" % what)
    return True


def resource_data(pe, type_id, name=None):
    try:
        return pe_resources.resource_data(pe, type_id, name)
    except pe_resources.PeError as error:
        check(False, "PE resources: %s" % error)
        return None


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


def check_package(top, package, text, pe, actions):
    """The Windows Installer package: its tables, the program and the custom
    actions inside, and that a second release of the same commit gives the same
    bytes."""
    with tempfile.TemporaryDirectory() as work:
        subprocess.run(["msiextract", "-C", work, str(package)], check=True, capture_output=True)
        programs = list(Path(work).rglob("OrvenModbusGwSrv.exe"))
        check(programs and all(p.read_bytes() == pe for p in programs), "package: does not hold the zip's program")
        readmes = list(Path(work).rglob("README.txt"))
        readme = readmes[0].read_bytes() if readmes else b""
        for failure in package_rules.table_failures(package, text, pe, actions, readme):
            check(False, "package: " + failure)

        # The same commit again: the same bytes (unsigned releases only; a
        # signature differs with every signing).
        streams = subprocess.run(["msiinfo", "streams", str(package)], check=True, capture_output=True).stdout
        if b"DigitalSignature" not in streams:
            env = dict(os.environ, ORVEN_DIST=work + "/again")
            for name in ("ORVEN_SIGN_CERT", "ORVEN_SIGN_KEY"):
                env.pop(name, None)
            subprocess.run(["bash", str(top / "scripts" / "release.sh")], check=True, capture_output=True, env=env)
            for made in (package, package.with_suffix(".zip")):
                again = Path(work) / "again" / made.name
                check(again.read_bytes() == made.read_bytes(), "%s: a second release of the commit differs" % made.name)

    digest = hashlib.sha256(package.read_bytes()).hexdigest()
    checksum = package.with_name(package.name + ".sha256")
    check(checksum.is_file() and checksum.read_text() == "%s  %s\n" % (digest, package.name),
          "%s.sha256 does not hold the package's SHA-256" % package.name)


def check_version_resource(pe, what, text, original_name):
    blob = resource_data(pe, 16)  # RT_VERSION
    if not check(blob is not None, "%s: no version resource" % what):
        return
    file_version, product_version, strings, _ = pe_resources.version_info(blob)
    wanted = tuple(int(part) for part in text.split(".")) + (0,)
    check(file_version == wanted, "%s: FILEVERSION %s, not %s" % (what, file_version, text))
    check(product_version == wanted, "%s: PRODUCTVERSION %s, not %s" % (what, product_version, text))
    for key in ("FileVersion", "ProductVersion"):
        check(strings.get(key) == text, "%s: version string %s is %r, not %r" % (what, key, strings.get(key), text))
    check(strings.get("OriginalFilename") == original_name, "%s: OriginalFilename is %r" %
          (what, strings.get("OriginalFilename")))


def main():
    top = Path(sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] != "--record" else Path(__file__).resolve().parents[2])
    major, minor, patch = source_version(top)
    text = "%d.%d.%d" % (major, minor, patch)
    if "--record" in sys.argv[1:]:
        msi = top / "dist" / ("OrvenModbusGwSrv-%s-win32.msi" % text)
        print("release package: tables of %s kept in %s" % (msi.name, package_rules.record_tables(msi, text)))
        return 0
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

    check_pe(pe, "program")
    check_version_resource(pe, "program", text, "OrvenModbusGwSrv.exe")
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

    # The package's custom actions as they went into it: the built DLL, or the
    # copy release.sh signed where the release is signed.
    msi = top / "dist" / ("OrvenModbusGwSrv-%s-win32.msi" % text)
    signed = msi.is_file() and b"DigitalSignature" in subprocess.run(
        ["msiinfo", "streams", str(msi)], capture_output=True).stdout
    source = top / ("build/release" if signed else "out/win32") / "OrvenEntryActions.dll"
    actions = source.read_bytes() if source.is_file() else b""
    if check(actions, "missing: %s" % source):
        check_pe(actions, "custom actions")
        check_version_resource(actions, "custom actions", text, "OrvenEntryActions.dll")

    if check(msi.is_file(), "missing: dist/%s" % msi.name):
        check_package(top, msi, text, pe, actions)
    return report(name)


def report(name=None):
    for failure in failures:
        print("release package: " + failure)
    if not failures:
        print("release package: %s holds OrvenModbusGwSrv.exe (version resource %s, function table of its build) "
              "and README.txt; checksum right" % (name, name.split("-")[1]))
        print("release package: the .msi beside it holds the same program and the release's custom actions, "
              "follows every table rule of package_rules.py (service entry, custom actions, sequences, launch "
              "conditions, upgrade rows, searches, components against the last release, files, summary "
              "information, ICE03/30/61/63/68), and a second release of the commit gives the same bytes")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
