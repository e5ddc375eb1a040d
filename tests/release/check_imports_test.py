#!/usr/bin/env python3
"""The import check refuses a list of Vista's functions that holds one that came
later, whatever the program imports: each case is the real list with one such
name added under its DLL, and the check must fail naming it. The real list
itself must pass. Usage: check_imports_test.py [PROGRAM [OBJDUMP]]"""
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECK = HERE / "check_imports.py"
LIST = HERE / "vista_imports.txt"

# (DLL section as the list writes it, name added, what the refusal must name)
CASES = [
    ("KERNEL32.dll", "K32GetMappedFileNameW", "Windows 7"),
    ("KERNEL32.dll", "K32EnumProcesses", "Windows 7"),
    ("KERNEL32.dll", "SetThreadDescription", "Windows 10 1607"),
    ("KERNEL32.dll", "GetSystemTimePreciseAsFileTime", "Windows 8"),
    ("WS2_32.dll", "GetAddrInfoExCancel", "Windows 8"),
]


def with_name_added(text, section, name):
    """The list's text with name added as the first entry of [section]."""
    lines = text.splitlines()
    at = lines.index("[%s]" % section)
    return "\n".join(lines[:at + 1] + [name] + lines[at + 1:]) + "\n"


def run_check(listing, extra):
    result = subprocess.run([sys.executable, str(CHECK), "--list", str(listing)] + extra,
                            capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def main():
    extra = sys.argv[1:]
    failures = []
    code, output = run_check(LIST, extra)
    if code != 0:
        failures.append("the real list is refused:\n" + output)
    original = LIST.read_text()
    with tempfile.TemporaryDirectory() as folder:
        for section, name, windows in CASES:
            listing = Path(folder) / ("with-%s.txt" % name)
            listing.write_text(with_name_added(original, section, name))
            code, output = run_check(listing, extra)
            wanted = "lists %s!%s, which came with %s" % (section.lower(), name, windows)
            if code != 1 or wanted not in output:
                failures.append("a list with %s!%s: exit code %d, expected 1 and \"%s\" in:\n%s" %
                                (section, name, code, wanted, output))
    for failure in failures:
        print("import check self-test: " + failure)
    if not failures:
        print("import check self-test: the real list passes, and %d lists with a name newer than Vista are "
              "refused" % len(CASES))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
