#!/usr/bin/env python3
"""Checks that the shipped program imports nothing that its oldest Windows lacks:
every function in its import table (as objdump -p lists it) must be on the list
tests/release/vista_imports.txt, under its DLL. A new import fails here until
someone has checked that Windows Vista (Server 2008) exports it and added it.
Usage: check_imports.py [PROGRAM [OBJDUMP]]"""
import re
import subprocess
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]


def allowed_imports(path):
    allowed = {}
    dll = None
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        section = re.fullmatch(r"\[(.+)\]", line)
        if section:
            dll = section.group(1).lower()
            allowed.setdefault(dll, set())
        elif dll is None:
            sys.exit("%s:%d: a function before any [DLL] line" % (path, number))
        else:
            allowed[dll].add(line)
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
    program = Path(sys.argv[1]) if len(sys.argv) > 1 else TOP / "out" / "win32" / "OrvenModbusGwSrv.exe"
    objdump = sys.argv[2] if len(sys.argv) > 2 else "i686-w64-mingw32-objdump"
    listing = TOP / "tests" / "release" / "vista_imports.txt"
    if not program.is_file():
        print("imports: missing %s" % program)
        return 1
    allowed = allowed_imports(listing)
    imports = program_imports(program, objdump)
    failures = ["%s imports %s!%s, which is not on %s: check that Windows Vista (Server 2008) exports it, "
                "then add it, or look it up at run time" % (program.name, dll, name, listing.relative_to(TOP))
                for dll, name in imports if name not in allowed.get(dll.lower(), set())]
    for failure in failures:
        print("imports: " + failure)
    if not imports:
        failures.append("no imports read")
        print("imports: objdump listed no imports of %s" % program)
    if not failures:
        print("imports: all %d functions that %s imports from %d DLLs are on the Vista list" %
              (len(imports), program.name, len({dll.lower() for dll, _ in imports})))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
