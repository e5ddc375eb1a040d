#!/usr/bin/env python3
"""Checks the release that scripts/release.sh wrote to dist/: the zip's name and
the version resource of the program inside agree with app/version.h, it holds
exactly the program and the user README, the program carries the table of its
functions for the crash reports and that table belongs to its code, and its
checksum file is right. The Windows Installer package beside it: its tables
(service entry, event source, upgrade code, version equal to the program's, and
the rules of Windows Installer that Wine's msi does not enforce: file versions,
one component per file, where the actions run, secure properties),
the very program of the zip inside, its checksum file, and the same bytes again
when the same commit is released a second time.
Usage: check_release.py [TOP-FOLDER]"""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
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


UPGRADE_CODE = "{5176C825-1913-4731-B211-CEA35FB5B797}"
PRODUCT = "ORVEN Modbus Gateway service"
SERVICE = ["OrvenModbusGateway", PRODUCT]
DESCRIPTION = "Converts MODBUS RTU to MODBUS TCP or vice versa in real-time"
EVENT_SOURCE_KEY = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\ORVEN Modbus Gateway service\\"
TRANSITIVE = 64  # msidbComponentAttributesTransitive: the condition weighed again on a repair


def msi_table(package, table):
    """The rows of a table as lists of column texts (msiinfo from msitools)."""
    text = subprocess.run(["msiinfo", "export", str(package), table], check=True, capture_output=True).stdout
    lines = text.decode("utf-8").split("\r\n")
    return [line.split("\t") for line in lines[3:] if line]


def long_name(name):
    return name.split("|")[-1]


def check_files(package, work):
    """Windows Installer's rules on files that Wine's msi does not enforce: a
    versioned file's row carries its resource's version and no hash (the file
    versioning rules compare versions; a row without one loses to the installed
    versioned file), and no file belongs to two components (ICE30)."""
    files = msi_table(package, "File")
    hashes = {row[0] for row in msi_table(package, "MsiFileHash")}
    components = {row[0]: row for row in msi_table(package, "Component")}
    for row in files:
        key, component, name, version = row[0], row[1], long_name(row[2]), row[4]
        shipped = [p for p in Path(work).rglob(name)]
        blob = resource_data(shipped[0].read_bytes(), 16) if shipped and shipped[0].read_bytes()[:2] == b"MZ" else None
        if blob is not None:
            resource = "%d.%d.%d.%d" % version_info(blob)[0]
            check(version == resource, "package: File %s has version %r, not its resource's %s" % (key, version, resource))
            check(key not in hashes, "package: File %s is versioned and has an MsiFileHash row" % key)
        else:
            check(version == "", "package: File %s is unversioned but carries version %r" % (key, version))
    places = {}
    for row in files:
        place = (components.get(row[1], [""] * 3)[2], long_name(row[2]).lower())
        places.setdefault(place, set()).add(row[1])
    for (directory, name), owners in places.items():
        check(len(owners) == 1, "package: %s in %s belongs to %d components (%s)" %
              (name, directory, len(owners), ", ".join(sorted(owners))))


def check_sequence(package):
    """Where the actions are: the earlier version removed right after
    InstallInitialize (one transaction with this install: a failure rolls back to
    the earlier version), the service actions in their documented order, the
    property-setting actions before the launch conditions read them, and the
    custom action that configures the entry in the script between InstallServices
    and StartServices, with its rollback before it."""
    sequence = {row[0]: int(row[2]) for row in msi_table(package, "InstallExecuteSequence")}
    conditions = {row[0]: row[1] for row in msi_table(package, "InstallExecuteSequence")}
    ordered = sorted(sequence, key=sequence.get)
    at = lambda action: ordered.index(action) if action in ordered else -1
    check(at("InstallInitialize") >= 0 and at("RemoveExistingProducts") == at("InstallInitialize") + 1,
          "package: RemoveExistingProducts (%s) is not right after InstallInitialize (%s)" %
          (sequence.get("RemoveExistingProducts"), sequence.get("InstallInitialize")))
    services = ["StopServices", "DeleteServices", "InstallFiles", "InstallServices", "RestoreStartType",
                "ConfigureEntry", "StartServices", "InstallFinalize"]
    check(all(a in sequence for a in services) and [a for a in ordered if a in services] == services,
          "package: the service actions are not in the order %s: %s" % (services, [a for a in ordered if a in services]))
    actions = {row[0]: row for row in msi_table(package, "CustomAction")}
    for name, row in actions.items():
        if int(row[1]) & 0x3F == 51:  # sets a property: before LaunchConditions and costing read it
            check(sequence.get(name, 0) < sequence.get("LaunchConditions", 0),
                  "package: %s (sets %s) runs at %s, after LaunchConditions" % (name, row[2], sequence.get(name)))
    configure = '"[SystemFolder]sc.exe" config %s binPath= "\\"[INSTALLFOLDER]OrvenModbusGwSrv.exe\\"" [OrvenStartOption]'
    check(actions.get("ConfigureEntry", [])[1:4] == ["3106", "SystemFolder", configure % SERVICE[0]] and
          conditions.get("ConfigureEntry") == "$Program=3",
          "package: the custom action that quotes the image path is %s" % actions.get("ConfigureEntry"))
    check(actions.get("RestoreStartType", [])[1:4] ==
          ["3426", "SystemFolder", '"[SystemFolder]sc.exe" config %s start= [OrvenCurrentStartName]' % SERVICE[0]],
          "package: the rollback of the start type is %s" % actions.get("RestoreStartType"))
    for name, row in actions.items():
        kind = int(row[1])
        if kind & 0x3F != 51:
            check(name in ("ConfigureEntry", "RestoreStartType"), "package: an unknown custom action %s" % name)


def check_package(top, package, text, pe, resource_version):
    """The Windows Installer package: its tables, the program inside, and that a
    second release of the same commit gives the same bytes."""
    properties = dict(msi_table(package, "Property"))
    check(properties.get("UpgradeCode") == UPGRADE_CODE, "package: upgrade code %s" % properties.get("UpgradeCode"))
    check(properties.get("ProductVersion") == resource_version, "package: ProductVersion %s, not the program's %s" %
          (properties.get("ProductVersion"), resource_version))
    check(properties.get("ALLUSERS") == "1", "package: not per machine")
    upgrades = msi_table(package, "Upgrade")
    secure = properties.get("SecureCustomProperties", "").split(";")
    # A property that a deployment tool passes, and every Upgrade row's action
    # property (ICE61), reaches the elevated part of a managed install only when
    # it is secure.
    for name in ["INSTALLFOLDER", "STARTTYPE", "STARTSERVICE"] + [row[6] for row in upgrades]:
        check(name in secure, "package: %s is not secure" % name)

    # One product name: Programs and Features, the package's description and
    # every message.
    check(properties.get("ProductName") == PRODUCT, "package: product name %r" % properties.get("ProductName"))
    summary = subprocess.run(["msiinfo", "suminfo", str(package)], check=True, capture_output=True).stdout.decode()
    check("Subject: %s %s\n" % (PRODUCT, text) in summary, "package: summary subject is not %r" % PRODUCT)
    launch = {row[0]: row[1] for row in msi_table(package, "LaunchCondition")}
    for texts in (summary, " ".join(launch.values())):
        check("service host" not in texts, "package: a text names the product otherwise: %r" % texts)

    # One service entry, in the program's component (its key file is the image
    # path), as /A makes it: own process (16), automatic (2; sc.exe sets another
    # start type), normal error control (1), LocalSystem, no arguments.
    services = msi_table(package, "ServiceInstall")
    components = {row[0]: row for row in msi_table(package, "Component")}
    files = {row[0]: row for row in msi_table(package, "File")}
    if check(len(services) == 1, "package: %d ServiceInstall rows, not one" % len(services)):
        row = services[0]
        expected = SERVICE + ["16", "2", "1", "", "", "", "", ""]
        check(row[1:11] == expected, "package: ServiceInstall is %s, not %s" % (row[1:11], expected))
        check(row[12] == DESCRIPTION, "package: ServiceInstall description %r" % row[12])
        component = components.get(row[11], [""] * 6)
        check(component[4] == "" and long_name(files.get(component[5], [""] * 3)[2]) == "OrvenModbusGwSrv.exe",
              "package: the service's component %s is conditioned or its key file is not the program" % row[11])
    # Stopped and deleted at removal only (a repair keeps the entry); the take-over
    # of a foreign entry (stop and delete at install) only on a first install, in a
    # transitive component so that a repair drops it; the start on request, never
    # of a disabled service, weighed again on a repair.
    controls = {row[0]: row for row in msi_table(package, "ServiceControl")}
    check(controls.get("StopAndDelete", [])[1:3] == [SERVICE[0], "160"], "package: removal does not stop and delete "
          "the service, or an install does: %s" % controls.get("StopAndDelete"))
    for name, event, condition in (
            ("TakeOver", "10", "NOT Installed"),
            ("Start", "1", 'STARTTYPE<>"disabled" AND (STARTSERVICE="1" OR ((Installed OR WIX_UPGRADE_DETECTED) AND '
                           'STARTTYPE="auto"))')):
        row = controls.get(name, [""] * 6)
        component = components.get(row[5], ["", "", "", "0", "", ""])
        check(row[1:3] == [SERVICE[0], event] and component[4] == condition and int(component[3]) & TRANSITIVE,
              "package: ServiceControl %s is %s in component %s" % (name, row[1:], component))
    for name, row in controls.items():
        if int(row[2]) & 8:  # deleted at install
            check(name == "TakeOver", "package: ServiceControl %s deletes the entry at install" % name)
    check(launch.get('Installed OR NOT (STARTSERVICE="1" AND STARTTYPE="disabled")', "").startswith(
          "STARTSERVICE=1 cannot start a disabled service"), "package: a start of a disabled service is not refused")
    check_sequence(package)

    registry = {(row[1], row[2], row[3]): row[4] for row in msi_table(package, "Registry")}
    check(registry.get(("2", EVENT_SOURCE_KEY, "EventMessageFile")) == "[INSTALLFOLDER]OrvenModbusGwSrv.exe",
          "package: event source EventMessageFile is not the installed program")
    check(registry.get(("2", EVENT_SOURCE_KEY, "TypesSupported")) == "#7", "package: event source TypesSupported not 7")
    check(all(row[0] == UPGRADE_CODE for row in upgrades) and
          [row[1:3] for row in upgrades] == [["", text], [text, ""]] and
          [row[6] for row in upgrades] == ["WIX_UPGRADE_DETECTED", "WIX_DOWNGRADE_DETECTED"],
          "package: Upgrade table %s" % upgrades)
    check(launch.get("NOT WIX_DOWNGRADE_DETECTED", "").startswith("A newer version of the %s is already installed."
                                                                  % PRODUCT),
          "package: a downgrade is not refused with a message")

    with tempfile.TemporaryDirectory() as work:
        subprocess.run(["msiextract", "-C", work, str(package)], check=True, capture_output=True)
        programs = list(Path(work).rglob("OrvenModbusGwSrv.exe"))
        check(programs and all(p.read_bytes() == pe for p in programs),
              "package: does not hold the zip's program")
        check_files(package, work)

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
    resource_version = None
    if check(blob is not None, "program: no version resource"):
        file_version, product_version, strings = version_info(blob)
        resource_version = "%d.%d.%d" % product_version[:3]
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

    msi = top / "dist" / ("OrvenModbusGwSrv-%s-win32.msi" % text)
    if check(msi.is_file(), "missing: dist/%s" % msi.name):
        check_package(top, msi, text, pe, resource_version)
    return report(name)


def report(name=None):
    for failure in failures:
        print("release package: " + failure)
    if not failures:
        print("release package: %s holds OrvenModbusGwSrv.exe (version resource %s, function table of its build) "
              "and README.txt; checksum right" % (name, name.split("-")[1]))
        print("release package: the .msi beside it holds the same program, its service, event source and upgrade "
              "tables are right, it follows the rules of Windows Installer that Wine does not enforce (file "
              "versions, one component per file, action places, secure properties), and a second release of "
              "the commit gives the same bytes")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
