#!/usr/bin/env python3
"""Prints a program's file version (the fixed part of its version resource) as
Windows Installer's File table writes it, a.b.c.d, or with --language the
languages of its version resource's translations (the File table's Language
column: decimal language identifiers, comma-separated).
Usage: pe_version.py [--language] PROGRAM"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pe_resources  # noqa: E402


def main(argv):
    language = argv[1:2] == ["--language"]
    args = argv[2:] if language else argv[1:]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        version, languages = pe_resources.program_version(Path(args[0]).read_bytes())
    except (pe_resources.PeError, OSError, IndexError, ValueError) as error:
        print("pe_version.py: %s: %s" % (args[0], error), file=sys.stderr)
        return 1
    print(languages if language else version)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
