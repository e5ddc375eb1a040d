#!/usr/bin/env python3
"""Checks that the shipped program imports nothing that its oldest Windows lacks:
every function in its import table (as objdump -p lists it) must be on the list
tests/release/vista_imports.txt, under its DLL. A new import fails here until
someone has checked that Windows Vista (Server 2008) exports it and added it.
The list itself may not hold a function known to have come after Vista (below):
a name put on it by mistake would let the program import it unnoticed.
Usage: check_imports.py [--list LIST] [PROGRAM [OBJDUMP]]"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]

# Functions that the program might be tempted to import and that came after Vista,
# per DLL, with the first Windows whose documentation names them. The K32 names in
# kernel32 (psapi's functions, PSAPI_VERSION 2) came with Windows 7: every one of
# them is refused by its prefix.
NEWER_THAN_VISTA = {
    "kernel32.dll": {
        "TryAcquireSRWLockExclusive": "Windows 7",
        "TryAcquireSRWLockShared": "Windows 7",
        "QueryUnbiasedInterruptTime": "Windows 7",
        "GetSystemTimePreciseAsFileTime": "Windows 8",
        "CreateFile2": "Windows 8",
        "SetDefaultDllDirectories": "Windows 8 (Vista and 7 only with update KB2533623)",
        "SetThreadDescription": "Windows 10 1607",
        "GetThreadDescription": "Windows 10 1607",
    },
    "ws2_32.dll": {
        "GetAddrInfoExCancel": "Windows 8",
    },
}
NEWER_THAN_VISTA_PREFIXES = {
    "kernel32.dll": {"K32": "Windows 7 (Vista has these in psapi.dll only)"},
}


def newer_than_vista(dll, name):
    """The first Windows that has dll!name, when it is known to be newer than Vista."""
    dll = dll.lower()
    if name in NEWER_THAN_VISTA.get(dll, {}):
        return NEWER_THAN_VISTA[dll][name]
    for prefix, windows in NEWER_THAN_VISTA_PREFIXES.get(dll, {}).items():
        if name.startswith(prefix):
            return windows
    return None


def listing_entries(path):
    """(line number, dll in lower case, text) for each entry of a list made of
    [DLL] sections, without blank lines and comments."""
    dll = None
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        section = re.fullmatch(r"\[(.+)\]", line)
        if section:
            dll = section.group(1).lower()
            yield number, dll, None
        elif dll is None:
            sys.exit("%s:%d: an entry before any [DLL] line" % (path, number))
        else:
            yield number, dll, line


def allowed_imports(path):
    allowed = {}
    for _, dll, name in listing_entries(path):
        names = allowed.setdefault(dll, set())
        if name is not None:
            names.add(name)
    return allowed


def program_imports(program, objdump):
    """(dll, name) for every import; a name "#N" for an import by ordinal."""
    text = subprocess.run([objdump, "-p", str(program)], check=True, capture_output=True, text=True).stdout
    imports = []
    dll = None
    in_imports = False
    for line in text.splitlines():
        if line.startswith("The Import Tables"):
            in_imports = True
            continue
        if not in_imports:
            continue
        if line and not line[0].isspace() and not line.startswith(" vma"):
            break  # the next table of objdump's listing
        named = re.match(r"\s+DLL Name: (\S+)", line)
        if named:
            dll = named.group(1)
            continue
        entry = re.match(r"\t[0-9a-fA-F]+\t\s*(\d+)\s+(\S+)", line)
        if entry and dll:
            imports.append((dll, entry.group(2)))
            continue
        # An import by ordinal has no name: objdump shows the ordinal alone.
        by_ordinal = re.match(r"\t[0-9a-fA-F]+\t\s*(?:Ordinal\s+)?(\d+)\s*(?:<none>)?\s*$", line)
        if by_ordinal and dll:
            imports.append((dll, "#" + by_ordinal.group(1)))
    return imports


def main():
    parser = argparse.ArgumentParser(description="Checks the shipped program's imports against Vista's.")
    parser.add_argument("program", nargs="?", type=Path,
                        default=TOP / "out" / "win32" / "OrvenModbusGwSrv.exe")
    parser.add_argument("objdump", nargs="?", default="i686-w64-mingw32-objdump")
    parser.add_argument("--list", type=Path, default=TOP / "tests" / "release" / "vista_imports.txt",
                        help="the functions the program may import, per DLL")
    arguments = parser.parse_args()
    program, objdump, listing = arguments.program, arguments.objdump, arguments.list.resolve()
    shown = listing.relative_to(TOP) if listing.is_relative_to(TOP) else listing
    allowed = allowed_imports(listing)
    # The list first: it is wrong whatever the program imports today.
    failures = ["%s lists %s!%s, which came with %s: Windows Vista does not export it; look it up at run time "
                "instead" % (shown, dll, name, windows)
                for dll in sorted(allowed) for name in sorted(allowed[dll])
                for windows in [newer_than_vista(dll, name)] if windows]
    if not program.is_file():
        failures.append("missing %s" % program)
    else:
        imports = program_imports(program, objdump)
        failures += ["%s imports %s!%s, which is not on %s: check that Windows Vista (Server 2008) exports it, "
                     "then add it, or look it up at run time" % (program.name, dll, name, shown)
                     for dll, name in imports if name not in allowed.get(dll.lower(), set())]
        if not imports:
            failures.append("objdump listed no imports of %s" % program)
    for failure in failures:
        print("imports: " + failure)
    if not failures:
        print("imports: all %d functions that %s imports from %d DLLs are on the Vista list" %
              (len(imports), program.name, len({dll.lower() for dll, _ in imports})))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
