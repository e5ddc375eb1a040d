#!/usr/bin/env python3
"""Each table rule of package_rules.py fails on a package broken that way: the
release's package (dist/) is copied, broken once per case with msibuild (or by
rewriting a table or the summary information), and the rules must name the
break. The unbroken package must pass. Run after scripts/release.sh.
Usage: check_release_test.py [TOP-FOLDER]"""
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "release"))
import msi_summary_time  # noqa: E402
import package_rules  # noqa: E402

ES = "InstallExecuteSequence"


def sql(*queries):
    return [("sql", q) for q in queries]


def set_summary(name=None, template="Intel;1033", code=None):
    return [("summary", (template, code))]


def set_summary_number(pid, value):
    return [("number", (pid, value))]


def rewrite_upgrade(attributes):
    return [("upgrade", attributes)]


# (what is broken, the breaks, text the failures must hold)
CASES = [
    ("the vital flag dropped", sql("UPDATE `ServiceInstall` SET `ErrorControl` = 1"), "lacks the vital flag"),
    ("a delete at removal", sql("UPDATE `ServiceControl` SET `Event` = 162"), "deletes the service"),
    ("a delete at install", sql("UPDATE `ServiceControl` SET `Event` = 42"), "deletes the service"),
    ("a start row", sql("UPDATE `ServiceControl` SET `Event` = 35"), "starts the service"),
    ("no wait for the stop", sql("UPDATE `ServiceControl` SET `Wait` = 0"), "has Wait"),
    ("no-impersonate on an immediate action (ICE68)",
     sql("UPDATE `CustomAction` SET `Type` = 2099 WHERE `Action` = 'KeepStartAuto'"), "ICE68"),
    ("a rollback action not in the script (ICE68)",
     sql("UPDATE `CustomAction` SET `Type` = 257 WHERE `Action` = 'PutBackEntry'"), "ICE68"),
    ("a property action's target", sql("UPDATE `CustomAction` SET `Target` = 'manual' WHERE `Action` = 'KeepStartAuto'"),
     "CustomAction: KeepStartAuto"),
    ("a property action's condition",
     sql("UPDATE `%s` SET `Condition` = 'NOT STARTTYPE' WHERE `Action` = 'KeepStartAuto'" % ES), ES + ": "),
    ("a deferred action made immediate", sql("UPDATE `CustomAction` SET `Type` = 1 WHERE `Action` = 'ConfigureEntry'"),
     "CustomAction: ConfigureEntry"),
    ("an unknown custom action",
     sql("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('Extra', 51, 'X', 'y')"),
     "unknown actions"),
    ("the delete reached by a major upgrade",
     sql("UPDATE `%s` SET `Condition` = 'REMOVE~=\"ALL\" AND NOT RollbackDisabled' WHERE `Action` = 'DeleteEntry'" % ES),
     "deleted only by the removal for good"),
    ("the earlier version removed outside the transaction (ICE63)",
     sql("UPDATE `%s` SET `Sequence` = 1401 WHERE `Action` = 'RemoveExistingProducts'" % ES), "ICE63"),
    ("a script action before the earlier version's removal",
     sql("UPDATE `%s` SET `Sequence` = 1505 WHERE `Action` = 'InstallExecute'" % ES,
         "UPDATE `%s` SET `Sequence` = 1506 WHERE `Action` = 'RemoveExistingProducts'" % ES,
         "UPDATE `%s` SET `Sequence` = 1503 WHERE `Action` = 'ConfigureEntry'" % ES),
     "only rollback actions may run before"),
    ("a rollback after the action it undoes",
     sql("UPDATE `%s` SET `Sequence` = 5915 WHERE `Action` = 'StopStartedEntry'" % ES),
     "does not come before StartEntry"),
    ("the entry read after the launch conditions",
     sql("UPDATE `%s` SET `Sequence` = 150 WHERE `Action` = 'ReadEntry'" % ES), "comes after LaunchConditions"),
    ("the custom action data set before costing",
     sql("UPDATE `%s` SET `Sequence` = 950 WHERE `Action` = 'ScheduleEntry'" % ES), "ScheduleEntry is not between"),
    ("InstallServices over an entry that is there",
     sql("UPDATE `%s` SET `Condition` = 'VersionNT' WHERE `Action` = 'InstallServices'" % ES), ES + ": "),
    ("the UI sequence", sql("DELETE FROM `InstallUISequence` WHERE `Action` = 'KeepStartAuto'"), "InstallUISequence"),
    ("a custom action in the administrative sequence",
     sql("INSERT INTO `AdminExecuteSequence` (`Action`, `Sequence`) VALUES ('ConfigureEntry', 4500)"),
     "AdminExecuteSequence"),
    ("a custom action in the advertisement sequence",
     sql("INSERT INTO `AdvtExecuteSequence` (`Action`, `Sequence`) VALUES ('StartEntry', 6500)"), "AdvtExecuteSequence"),
    ("no launch condition for Vista",
     sql("DELETE FROM `LaunchCondition` WHERE `Condition` = 'Installed OR VersionNT >= 600'"), "LaunchCondition"),
    ("no launch condition for rollback",
     sql("DELETE FROM `LaunchCondition` WHERE `Condition` = 'Installed OR NOT (RollbackDisabled OR DISABLEROLLBACK)'"),
     "LaunchCondition"),
    ("an upgrade that ignores a failed removal", rewrite_upgrade(5), "ignores a failed removal"),
    ("an upgrade row's property not secure (ICE61)",
     sql("UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;INSTALLFOLDER;STARTTYPE;"
         "STARTSERVICE' WHERE `Property` = 'SecureCustomProperties'"), "ICE61"),
    ("the entry as read in the log",
     sql("UPDATE `Property` SET `Value` = 'ORVENENTRYSTATE' WHERE `Property` = 'MsiHiddenProperties'"),
     "MsiHiddenProperties"),
    ("a search dropped", sql("DELETE FROM `AppSearch` WHERE `Property` = 'ORVENCURRENTSTART'"), "AppSearch"),
    ("a search in the other registry view",
     sql("UPDATE `RegLocator` SET `Type` = 18 WHERE `Signature_` = 'CurrentStartType'"), "RegLocator"),
    ("the template", set_summary(template="x64;1033"), "template"),
    ("the page count", set_summary_number(14, 300), "page count"),
    ("the word count", set_summary_number(15, 0), "word count"),
    ("a revision number that is another package's",
     set_summary(code="{3C02410D-E16C-504A-9B6C-635102A275FB}"), "revision number"),
    ("a released GUID with changed contents",
     sql("UPDATE `Component` SET `ComponentId` = '{EBE614A1-78C3-4A05-8F8D-60AC640BF907}' WHERE `Component` = 'Readme'"),
     "whose contents changed"),
    ("a key path of another component", sql("UPDATE `Component` SET `KeyPath` = 'Readme' WHERE `Component` = 'Program'"),
     "key path"),
    ("a transitive component", sql("UPDATE `Component` SET `Attributes` = 64 WHERE `Component` = 'Readme'"),
     "permanent or transitive"),
    ("a file without a short name (ICE03)",
     sql("UPDATE `File` SET `FileName` = 'OrvenModbusGwSrv.exe' WHERE `File` = 'Program'"), "no valid short name"),
    ("a folder without a short name (ICE03)",
     sql("UPDATE `Directory` SET `DefaultDir` = 'ORVEN Modbus Gateway' WHERE `Directory` = 'INSTALLFOLDER'"),
     "Directory: INSTALLFOLDER's name"),
    ("a registry key ending in a backslash (ICE03)",
     sql("UPDATE `Registry` SET `Key` = 'SOFTWARE\\ORVEN\\Modbus Gateway service\\' WHERE `Name` = 'InstallFolder'"),
     "backslash"),
    ("the program's version", sql("UPDATE `File` SET `Version` = '1.0.0.0' WHERE `File` = 'Program'"),
     "File: Program has version"),
    ("the program's language", sql("UPDATE `File` SET `Language` = '0' WHERE `File` = 'Program'"),
     "File: Program has language"),
    ("a hash for the versioned program",
     sql("INSERT INTO `MsiFileHash` (`File_`, `Options`, `HashPart1`, `HashPart2`, `HashPart3`, `HashPart4`) "
         "VALUES ('Program', 0, 1, 2, 3, 4)"), "MsiFileHash"),
    ("one file in two components (ICE30)",
     sql("INSERT INTO `File` (`File`, `Component_`, `FileName`, `FileSize`, `Version`, `Language`, `Attributes`, "
         "`Sequence`) VALUES ('Program2', 'Readme', 'ORVENSRV.EXE|OrvenModbusGwSrv.exe', 1, '', '', 512, 3)"), "ICE30"),
    ("other custom actions in the Binary table", [("binary", None)], "Binary: EntryActions"),
]


def break_package(package, breaks, work):
    for kind, value in breaks:
        if kind == "sql":
            subprocess.run(["msibuild", str(package), "-q", value], check=True, capture_output=True)
        elif kind == "summary":
            template, code = value
            info = package_rules.summary(package)
            subprocess.run(["msibuild", str(package), "-s", info["Subject"], "ORVEN", template,
                            code or info["Revision number (UUID)"]], check=True, capture_output=True)
            msi_summary_time.main(["", str(package), "1577836800"])
        elif kind == "number":
            set_summary_int(package, *value)
        elif kind == "upgrade":
            rows = package_rules.msi_table(package, "Upgrade")
            lines = ["UpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\tRemove\tActionProperty",
                     "s38\tS20\tS20\tS255\ti4\tS255\ts72", "Upgrade\tUpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes"]
            for row in rows:
                if row[6] == "ORVENFIELDED":
                    row[4] = str(value)
                lines.append("\t".join(row))
            (work / "Upgrade.idt").write_text("\r\n".join(lines) + "\r\n")
            subprocess.run(["msibuild", str(package), "-i", "Upgrade.idt"], check=True, capture_output=True, cwd=work)
        elif kind == "binary":
            (work / "Binary").mkdir(exist_ok=True)
            (work / "Binary" / "EntryActions.ibd").write_bytes(b"MZ" + b"\0" * 62)
            (work / "Binary.idt").write_text("Name\tData\r\ns72\tv0\r\nBinary\tName\r\nEntryActions\tEntryActions.ibd\r\n")
            subprocess.run(["msibuild", str(package), "-i", "Binary.idt"], check=True, capture_output=True, cwd=work)


def set_summary_int(package, pid, value):
    """Sets a 32-bit integer (VT_I4) of the summary information in place."""
    data = bytearray(package.read_bytes())
    cfb = msi_summary_time.CompoundFile(bytes(data))
    where = cfb.stream_offsets("\x05SummaryInformation")
    stream = bytes(data[o] for o in where)
    section, = struct.unpack_from("<I", stream, 28 + 16)
    _, count = struct.unpack_from("<II", stream, section)
    for i in range(count):
        found, value_at = struct.unpack_from("<II", stream, section + 8 + 8 * i)
        kind, = struct.unpack_from("<I", stream, section + value_at)
        if found == pid and kind == 3:
            for k, byte in enumerate(struct.pack("<i", value)):
                data[where[section + value_at + 4 + k]] = byte
            package.write_bytes(bytes(data))
            return
    raise KeyError(pid)


def main():
    top = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parents[1]
    text = ".".join(line.split()[-1] for line in (top / "app" / "version.h").read_text().splitlines()
                    if line.startswith("#define ORVEN_VERSION_") and line.split()[1] in
                    ("ORVEN_VERSION_MAJOR", "ORVEN_VERSION_MINOR", "ORVEN_VERSION_PATCH"))
    release = top / "dist" / ("OrvenModbusGwSrv-%s-win32.msi" % text)
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        subprocess.run(["msiextract", "-C", str(work / "files"), str(release)], check=True, capture_output=True)
        program = next((work / "files").rglob("OrvenModbusGwSrv.exe")).read_bytes()
        readme = next((work / "files").rglob("README.txt")).read_bytes()
        actions = package_rules.Package(release).stream("Binary.EntryActions")
        check = lambda path: package_rules.table_failures(path, text, program, actions, readme)
        found = check(release)
        if found:
            failures.append("the release's package itself breaks rules: %s" % found)
        for what, breaks, expected in CASES:
            copy = work / "broken.msi"
            shutil.copy(release, copy)
            break_package(copy, breaks, work)
            found = check(copy)
            if not any(expected in failure for failure in found):
                failures.append("%s: no failure names %r (failures: %s)" % (what, expected, found))
        # Contents a release had keep its GUID: with this package's tables kept as
        # an earlier release's, a new GUID for an unchanged component fails.
        saved = package_rules.TABLES
        try:
            package_rules.TABLES = work / "tables"
            package_rules.record_tables(release, "0.0.1")
            copy = work / "broken.msi"
            shutil.copy(release, copy)
            subprocess.run(["msibuild", str(copy), "-q", "UPDATE `Component` SET `ComponentId` = "
                            "'{00000000-0000-4000-8000-000000000000}' WHERE `Component` = 'Readme'"], check=True)
            if not any("unchanged contents keep their GUID" in f for f in check(copy)):
                failures.append("a new GUID for unchanged contents: not found")
        finally:
            package_rules.TABLES = saved
    for failure in failures:
        print("package rules: " + failure)
    if not failures:
        print("package rules: the release's package passes, and each of %d broken copies fails with its rule" %
              (len(CASES) + 1))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
