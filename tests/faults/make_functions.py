#!/usr/bin/env python3
"""Writes the fault injector's list of functions (fault_functions.inc) from
tests/release/failure_classes.txt: one FAULT(index, dll, function, kind, error)
line for every function that can fail, with the first error the list gives (a
plan may name another), and a Never line for the few that cannot fail but where
the schedule campaign holds a thread or the injector watches the call.
Usage: make_functions.py CLASSES OUTPUT"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "release"))
from check_failure_classes import read_classes  # noqa: E402

KINDS = {"false": "False", "null": "Null", "invalid": "Invalid", "status": "Status", "wait": "Wait",
         "minus1": "Minus1", "socket": "Socket", "closed": "Closed", "closedstatus": "ClosedStatus"}
# Cannot fail, but wrapped: the stop sequence's and the supervisor's pauses are
# points where the schedule campaign holds a thread; the process's end is traced.
WATCHED = {"Sleep", "ExitProcess"}


def main():
    classes = read_classes(Path(sys.argv[1]))
    lines = []
    for dll in sorted(classes):
        for name, (kind, errors) in sorted(classes[dll].items()):
            if kind == "never" and name in WATCHED:
                lines.append('FAULT(%d, "%s", %s, Never, 0, false)' % (len(lines), dll, name))
            if kind not in KINDS:
                continue
            error = 0 if errors[0] == "timeout" else int(errors[0])
            wait_timeout = "true" if errors[0] == "timeout" else "false"
            lines.append('FAULT(%d, "%s", %s, %s, %d, %s)' % (len(lines), dll, name, KINDS[kind], error, wait_timeout))
    text = "// Made by make_functions.py from failure_classes.txt.\n" + "\n".join(lines) + "\n"
    out = Path(sys.argv[2])
    if not out.exists() or out.read_text() != text:
        out.write_text(text)


if __name__ == "__main__":
    main()
