#!/usr/bin/env python3
"""Prints the package code (the summary information's revision number) of a
package built from the given inputs: a name-based UUID of the version and of
the bytes of every input (the shipped files, the package's sources, wixl's
version). The same inputs give the same code; any change to them a new one, so
that two different packages never share a code (Windows Installer identifies a
package by it) and a rebuild of the same sources is the same package.
Usage: package_code.py VERSION WIXL-VERSION FILE..."""
import hashlib
import sys
import uuid

NAMESPACE = uuid.UUID("5176C825-1913-4731-B211-CEA35FB5B797")  # the upgrade code


def package_code(version, wixl_version, contents):
    digest = hashlib.sha256()
    for part in [version.encode(), wixl_version.encode()] + list(contents):
        digest.update(hashlib.sha256(part).digest())
    return str(uuid.uuid5(NAMESPACE, "package " + digest.hexdigest())).upper()


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    print(package_code(sys.argv[1], sys.argv[2], [open(path, "rb").read() for path in sys.argv[3:]]))
