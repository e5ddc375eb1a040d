#!/usr/bin/env python3
"""Checks that every function a program imports is classified by how it reports a
failure (tests/release/failure_classes.txt): a new import fails here, and with it
the build, until someone has classified it. Deletes the program on failure, so
that the next build links and checks it again.
Usage: check_failure_classes.py PROGRAM OBJDUMP [--keep]"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from check_imports import listing_entries, program_imports  # noqa: E402

LISTING = Path(__file__).resolve().parent / "failure_classes.txt"
CLASSES = {"never", "false", "null", "invalid", "status", "wait", "minus1", "socket", "closed", "closedstatus", "crt"}


def read_classes(path=LISTING):
    """{dll (lower case): {function: (class, [errors])}}; exits on a malformed line."""
    classes = {}
    for number, dll, line in listing_entries(path):
        entries = classes.setdefault(dll, {})
        if line is None:
            continue
        fields = line.split()
        if len(fields) < 2 or fields[1] not in CLASSES:
            sys.exit("%s:%d: expected 'Function class [errors]'" % (path, number))
        kind, errors = fields[1], fields[2:]
        injected = kind not in ("never", "crt")
        if injected and not errors:
            sys.exit("%s:%d: %s: a function that can fail needs the error to inject" % (path, number, fields[0]))
        if any(not (e.isdigit() or (kind == "wait" and e == "timeout")) for e in errors):
            sys.exit("%s:%d: %s: errors are decimal codes (a wait's also 'timeout')" % (path, number, fields[0]))
        entries[fields[0]] = (kind, errors)
    return classes


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    program, objdump = Path(sys.argv[1]), sys.argv[2]
    classes = read_classes()
    imports = program_imports(program, objdump)
    missing = ["%s!%s" % (dll, name) for dll, name in imports if name not in classes.get(dll.lower(), {})]
    if not imports:
        missing.append("(objdump listed no imports)")
    if missing:
        for name in missing:
            print("failure classes: %s imports %s, which %s does not classify: say how it reports a failure "
                  "and which error to inject, or that it cannot fail" % (program.name, name, LISTING.name))
        if "--keep" not in sys.argv:
            program.unlink(missing_ok=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
