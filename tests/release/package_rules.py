"""The rules of Windows Installer that the package relies on and that neither
wixl nor Wine's msi enforces, checked on the package's tables (msiinfo from
msitools). check_release.py runs them on the release's package;
check_release_test.py breaks a copy of it once per rule and sees each one fail.

Every table the package's behaviour depends on is pinned row for row below, and
each rule that matters on its own is also checked with its reason, so that a
broken package names what broke:
- ServiceInstall: one vital entry in the program's component, as /A makes it.
- ServiceControl: stop at install and at removal, waiting; no delete and no start
  (the custom actions do both: a delete that a major upgrade reaches would take
  the entry and what its administrators set with the earlier version).
- CustomAction: the types (ICE68: no-impersonate only with in-script; rollback
  and commit only in the script), the property actions' targets, the DLL's entry
  points.
- Every sequence table (execute, UI, administrative, advertisement): the actions
  and their conditions in their order; RemoveExistingProducts where ICE63 allows
  it; each rollback action before the action it undoes; what the launch
  conditions read set before them; the entry deleted only by the removal for good.
- LaunchCondition, Upgrade (its attributes, bounds and action properties, each
  one secure: ICE61), AppSearch and RegLocator, Property.
- Component: key paths, attributes, conditions, and GUIDs against the last
  release's tables (release/tables/<version>/): a GUID that a release used stays
  with exactly those contents, and unchanged contents keep their GUID
  ("Changing the Component Code").
- File: versions and languages of versioned files, no hash for them, one
  component per file (ICE30); short names and registry paths (ICE03).
- Summary information: word count, template, page count and a revision number
  that follows the package's inputs."""
import re
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "release"))
import package_code as package_code_module  # noqa: E402
import pe_resources  # noqa: E402

UPGRADE_CODE = "{5176C825-1913-4731-B211-CEA35FB5B797}"
PRODUCT = "ORVEN Modbus Gateway service"
SERVICE = "OrvenModbusGateway"
DESCRIPTION = "Converts MODBUS RTU to MODBUS TCP or vice versa in real-time"
EVENT_SOURCE_KEY = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\ORVEN Modbus Gateway service"
FIRST_IN_PLACE = "1.0.1"  # the first version whose removal leaves the service entry
TABLES = TOP / "release" / "tables"
# The tables that say what a component holds, as the last release's are kept.
COMPONENT_TABLES = ["Component", "File", "Registry", "ServiceInstall", "ServiceControl", "Directory",
                    "FeatureComponents"]

VITAL = 0x8000  # msidbServiceInstallErrorControlVital
# ServiceControl events (ServiceControl table).
EVENT_START, EVENT_STOP, EVENT_DELETE = 0x1, 0x2, 0x8
EVENT_UNINSTALL_START, EVENT_UNINSTALL_STOP, EVENT_UNINSTALL_DELETE = 0x10, 0x20, 0x80
# Custom action types ("Summary List of All Custom Action Types", "Custom Action
# In-Script Execution Options").
IN_SCRIPT, ROLLBACK, COMMIT, NO_IMPERSONATE = 0x400, 0x100, 0x200, 0x800
DLL_IN_BINARY, SET_PROPERTY = 1, 51

KEEP = '(Installed OR WIX_UPGRADE_DETECTED OR ORVENFIELDED) AND NOT STARTTYPE AND ORVENCURRENTSTART="%s"'
START = '$Program=3 AND (ORVENRUNNING OR STARTSERVICE="1") AND NOT STARTTYPE~="disabled"'
DELETE = 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE'

PROPERTY_ACTIONS = {  # type 51: (property, value)
    "KeepStartAuto": ("STARTTYPE", "auto"),
    "KeepStartManual": ("STARTTYPE", "manual"),
    "KeepStartDisabled": ("STARTTYPE", "disabled"),
    "DefaultStartType": ("STARTTYPE", "auto"),
}
DLL_ACTIONS = {  # in the Binary row EntryActions: (type, entry point)
    "ReadEntry": (DLL_IN_BINARY, "ReadEntry"),
    "ScheduleEntry": (DLL_IN_BINARY, "ScheduleEntry"),
    "PutBackEntry": (DLL_IN_BINARY + IN_SCRIPT + ROLLBACK + NO_IMPERSONATE, "PutBackEntry"),
    "PrepareEntry": (DLL_IN_BINARY + IN_SCRIPT + NO_IMPERSONATE, "PrepareEntry"),
    "ConfigureEntry": (DLL_IN_BINARY + IN_SCRIPT + NO_IMPERSONATE, "ConfigureEntry"),
    "StopStartedEntry": (DLL_IN_BINARY + IN_SCRIPT + ROLLBACK + NO_IMPERSONATE, "StopStartedEntry"),
    "StartEntry": (DLL_IN_BINARY + IN_SCRIPT + NO_IMPERSONATE, "StartEntry"),
    "DeleteEntryNow": (DLL_IN_BINARY + IN_SCRIPT + NO_IMPERSONATE, "DeleteEntry"),
    "DeleteEntry": (DLL_IN_BINARY + IN_SCRIPT + COMMIT + NO_IMPERSONATE, "DeleteEntry"),
}
# Rollback actions and the actions they undo: a rollback action comes first
# ("Rollback Custom Actions").
ROLLBACKS = {"StopStartedEntry": "StartEntry", "PutBackEntry": "RemoveExistingProducts"}

EXECUTE_SEQUENCE = [
    ("FindRelatedProducts", ""),
    ("AppSearch", ""),
    ("ReadEntry", ""),
    ("KeepStartAuto", KEEP % "#2"),
    ("KeepStartManual", KEEP % "#3"),
    ("KeepStartDisabled", KEEP % "#4"),
    ("DefaultStartType", "NOT STARTTYPE"),
    ("LaunchConditions", ""),
    ("ValidateProductID", ""),
    ("CostInitialize", ""),
    ("FileCost", ""),
    ("CostFinalize", ""),
    ("MigrateFeatureStates", ""),
    ("InstallValidate", ""),
    ("ScheduleEntry", ""),
    ("InstallInitialize", ""),
    ("PutBackEntry", 'ORVENENTRY AND NOT REMOVE~="ALL"'),
    ("InstallExecute", ""),
    ("RemoveExistingProducts", ""),
    ("ProcessComponents", ""),
    ("UnpublishFeatures", ""),
    ("StopServices", "VersionNT"),
    ("DeleteServices", "VersionNT"),
    ("RemoveRegistryValues", ""),
    ("RemoveFiles", ""),
    ("InstallFiles", ""),
    ("WriteRegistryValues", ""),
    ("InstallServices", "VersionNT AND NOT ORVENENTRY"),
    ("PrepareEntry", "ORVENENTRY AND $Program=3"),
    ("ConfigureEntry", "$Program=3"),
    ("StartServices", "VersionNT"),
    ("StopStartedEntry", START),
    ("StartEntry", START),
    ("RegisterUser", ""),
    ("RegisterProduct", ""),
    ("PublishFeatures", ""),
    ("PublishProduct", ""),
    ("DeleteEntryNow", DELETE + " AND RollbackDisabled"),
    ("DeleteEntry", DELETE + " AND NOT RollbackDisabled"),
    ("InstallFinalize", ""),
]
UI_SEQUENCE = [("FindRelatedProducts", ""), ("AppSearch", ""), ("KeepStartAuto", KEEP % "#2"),
               ("KeepStartManual", KEEP % "#3"), ("KeepStartDisabled", KEEP % "#4"),
               ("DefaultStartType", "NOT STARTTYPE"), ("LaunchConditions", ""), ("ValidateProductID", ""),
               ("CostInitialize", ""), ("FileCost", ""), ("CostFinalize", ""), ("MigrateFeatureStates", ""),
               ("ExecuteAction", "")]
# An administrative image and an advertisement copy or publish files only: no
# custom action, no service action.
ADMIN_EXECUTE_SEQUENCE = [("CostInitialize", ""), ("FileCost", ""), ("CostFinalize", ""), ("InstallValidate", ""),
                          ("InstallInitialize", ""), ("InstallAdminPackage", ""), ("InstallFiles", ""),
                          ("InstallFinalize", "")]
ADMIN_UI_SEQUENCE = [("CostInitialize", ""), ("FileCost", ""), ("CostFinalize", ""), ("ExecuteAction", "")]
ADVERTISE_SEQUENCE = [("CostInitialize", ""), ("CostFinalize", ""), ("InstallValidate", ""), ("InstallInitialize", ""),
                      ("PublishFeatures", ""), ("PublishProduct", ""), ("InstallFinalize", "")]
SEQUENCES = {"InstallExecuteSequence": EXECUTE_SEQUENCE, "InstallUISequence": UI_SEQUENCE,
             "AdminExecuteSequence": ADMIN_EXECUTE_SEQUENCE, "AdminUISequence": ADMIN_UI_SEQUENCE,
             "AdvtExecuteSequence": ADVERTISE_SEQUENCE}
# The actions in the documented order of the service actions (StopServices,
# DeleteServices, InstallServices: "Any of the following actions" after those
# two, then InstallServices, then StartServices).
SERVICE_ORDER = ["StopServices", "DeleteServices", "InstallFiles", "InstallServices", "StartServices"]

LAUNCH_CONDITIONS = {
    "NOT WIX_DOWNGRADE_DETECTED":
        "A newer version of the ORVEN Modbus Gateway service is already installed. Remove it first to install "
        "this version.",
    "Installed OR VersionNT >= 600": "The ORVEN Modbus Gateway service needs Windows Vista or later.",
    'STARTTYPE~="auto" OR STARTTYPE~="manual" OR STARTTYPE~="disabled"': "STARTTYPE must be auto, manual or disabled.",
    'NOT (STARTSERVICE="1" AND STARTTYPE~="disabled")':
        "STARTSERVICE=1 cannot start a disabled service: pass STARTTYPE=auto or STARTTYPE=manual with it, or "
        "leave STARTSERVICE out.",
    'NOT ORVENREADERROR OR REMOVE~="ALL"':
        "The service entry OrvenModbusGateway cannot be read ([ORVENREADERROR]): run the install as an "
        "administrator.",
    "NOT (ORVENFIELDED AND ORVENPASSWORDACCOUNT)":
        "The service runs as [ORVENACCOUNT], whose password cannot be kept: the removal of version 1.0.0 deletes "
        "the service entry, and a password cannot be read back. Set the service to LocalSystem first (sc config "
        "OrvenModbusGateway obj= LocalSystem), install this version, then set the account again (sc config "
        "OrvenModbusGateway obj= \"[ORVENACCOUNT]\" password= ...).",
    "Installed OR NOT (RollbackDisabled OR DISABLEROLLBACK)":
        "Rollback is disabled (the DisableRollback policy or DISABLEROLLBACK): this package needs it to put the "
        "service entry back should the install fail. Enable rollback and install again.",
}
SECURE = ["WIX_DOWNGRADE_DETECTED", "WIX_UPGRADE_DETECTED", "ORVENFIELDED", "INSTALLFOLDER", "STARTTYPE",
          "STARTSERVICE"]
HIDDEN = ["ORVENENTRYSTATE", "PutBackEntry", "PrepareEntry", "StopStartedEntry", "StartEntry", "DeleteEntryNow",
          "DeleteEntry"]
APPSEARCH = {("INSTALLFOLDER", "RememberedFolder"), ("ORVENCURRENTSTART", "CurrentStartType")}
REGLOCATOR = {  # (root 2: HKLM, key, name, type 2: raw value in the 32-bit view)
    "RememberedFolder": ["2", "SOFTWARE\\ORVEN\\Modbus Gateway service", "InstallFolder", "2"],
    "CurrentStartType": ["2", "SYSTEM\\CurrentControlSet\\Services\\OrvenModbusGateway", "Start", "2"],
}
COMPONENTS = {  # (directory, attributes, condition, key path); 0: local, key path a file
    "Program": ["INSTALLFOLDER", "0", "", "Program"],
    "Readme": ["INSTALLFOLDER", "0", "", "Readme"],
}
FILES = {"Program": ("Program", "ORVENSRV.EXE|OrvenModbusGwSrv.exe"), "Readme": ("Readme", "README.txt")}
DIRECTORIES = {"TARGETDIR": ["", "SourceDir"], "ProgramFilesFolder": ["TARGETDIR", "."],
               "INSTALLFOLDER": ["ProgramFilesFolder", "ORVENGW|ORVEN Modbus Gateway"]}
REGISTRY = {  # (root, key, name) -> (value, component)
    ("2", EVENT_SOURCE_KEY, "EventMessageFile"): ("[INSTALLFOLDER]OrvenModbusGwSrv.exe", "Program"),
    ("2", EVENT_SOURCE_KEY, "TypesSupported"): ("#7", "Program"),
    ("2", "SOFTWARE\\ORVEN\\Modbus Gateway service", "InstallFolder"): ("[INSTALLFOLDER]", "Readme"),
}


def msi_table(package, table):
    """The rows of a table as lists of column texts; [] for a table the package lacks.
    (msiinfo writes a table's streams into a folder named after it in the current
    folder: a scratch one.)"""
    with tempfile.TemporaryDirectory() as scratch:
        run = subprocess.run(["msiinfo", "export", str(Path(package).resolve()), table], capture_output=True,
                             cwd=scratch)
    if run.returncode != 0:
        return []
    lines = run.stdout.decode("utf-8").split("\r\n")
    return [line.split("\t") for line in lines[3:] if line]


def summary(package):
    text = subprocess.run(["msiinfo", "suminfo", str(package)], check=True, capture_output=True).stdout.decode()
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


def long_name(name):
    return name.split("|")[-1]


def upgrade_rows(version):
    """The Upgrade rows a package of this version carries: (VersionMin, VersionMax,
    Language, Attributes, Remove, ActionProperty); an empty bound is none."""
    rows = [["", FIRST_IN_PLACE, "", "1", "", "ORVENFIELDED"]]
    if version != FIRST_IN_PLACE:
        rows.append([FIRST_IN_PLACE, version, "", "257", "", "WIX_UPGRADE_DETECTED"])
    rows.append([version, "", "", "2", "", "WIX_DOWNGRADE_DETECTED"])
    return rows


def version_key(text):
    return tuple(int(part) for part in text.split("."))


def last_release(version):
    """The folder of the tables of the last release before version, or None."""
    kept = sorted((p for p in TABLES.iterdir() if p.is_dir() and re.fullmatch(r"\d+\.\d+\.\d+", p.name)),
                  key=lambda p: version_key(p.name)) if TABLES.is_dir() else []
    earlier = [p for p in kept if version_key(p.name) < version_key(version)]
    return earlier[-1] if earlier else None


def read_idt(path):
    lines = path.read_bytes().decode("utf-8").split("\r\n")
    return [line.split("\t") for line in lines[3:] if line]


def component_contents(tables):
    """{component: (GUID, contents)} where contents are what the component rules
    speak of: its folder, attributes, condition, key path, and the names and
    places of its files, registry values and service rows."""
    files = {}
    for row in tables.get("File", []):
        files.setdefault(row[1], set()).add(("file", long_name(row[2]).lower()))
    registry = {}
    for row in tables.get("Registry", []):
        registry.setdefault(row[5], set()).add(("registry", row[1], row[2].lower().rstrip("\\"), row[3].lower()))
    services = {}
    for row in tables.get("ServiceInstall", []):
        services.setdefault(row[11], set()).add(("install", row[1].lower()))
    for row in tables.get("ServiceControl", []):
        services.setdefault(row[5], set()).add(("control", row[1].lower(), row[2]))
    result = {}
    for row in tables.get("Component", []):
        name = row[0]
        contents = (row[2], row[3], row[4], row[5],
                    frozenset(files.get(name, set()) | registry.get(name, set()) | services.get(name, set())))
        result[name] = (row[1].upper(), contents)
    return result


def valid_short_name(name):
    """The short part of a Filename (ICE03): 8.3, no blanks, none of + , ; = [ ]
    and none of the characters no file name may hold."""
    if not name or any(c in name for c in ' +,;=[]/\\?|><:*"'):
        return False
    base, _, extension = name.partition(".")
    return 0 < len(base) <= 8 and len(extension) <= 3 and "." not in extension


def valid_filename(value):
    short, bar, long = value.partition("|")
    if not valid_short_name(short):
        return False
    return not bar or (bool(long) and not any(c in long for c in '/\\?|><:*"'))


class Package:
    def __init__(self, path):
        self.path = Path(path)
        self._tables = {}

    def table(self, name):
        if name not in self._tables:
            self._tables[name] = msi_table(self.path, name)
        return self._tables[name]

    def stream(self, name):
        run = subprocess.run(["msiinfo", "extract", str(self.path), name], capture_output=True)
        return run.stdout if run.returncode == 0 else None


def table_failures(package_path, version, program, actions, readme, check_code=True):
    """Every rule above that the package breaks, one line each. program, actions
    and readme: the bytes of the files the package must hold."""
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)
        return condition

    p = Package(package_path)
    properties = dict((row[0], row[1]) for row in p.table("Property"))

    # Property.
    for name, value in [("UpgradeCode", UPGRADE_CODE), ("ProductName", PRODUCT), ("ProductVersion", version),
                        ("ALLUSERS", "1"), ("Manufacturer", "ORVEN"), ("ProductLanguage", "1033"),
                        ("ProductCode", "{%s}" % str(uuid.uuid5(uuid.UUID(UPGRADE_CODE), "product " + version)).upper())]:
        check(properties.get(name) == value, "Property: %s is %r, not %r" % (name, properties.get(name), value))
    secure = properties.get("SecureCustomProperties", "").split(";")
    check(secure == SECURE, "Property: SecureCustomProperties is %s, not %s" % (secure, SECURE))
    check(properties.get("MsiHiddenProperties", "").split(";") == HIDDEN,
          "Property: MsiHiddenProperties is %r: the entry as read would go into the log" %
          properties.get("MsiHiddenProperties"))

    # Summary information.
    info = summary(package_path)
    check(info.get("Subject") == "%s %s" % (PRODUCT, version), "Summary: subject %r" % info.get("Subject"))
    check(info.get("Template") == "Intel;1033", "Summary: template %r, not Intel;1033 (a 32-bit package, US English)"
          % info.get("Template"))
    check(info.get("Version", "").split(" ")[0] == "200", "Summary: page count %r, not 200 (Windows Installer 2.0)"
          % info.get("Version"))
    check(info.get("Source", "").split(" ")[0] == "2", "Summary: word count %r, not 2 (compressed, long names, "
          "elevated)" % info.get("Source"))
    revision = info.get("Revision number (UUID)", "")
    if check_code:
        wixl = subprocess.run(["wixl", "--version"], capture_output=True, text=True).stdout.strip()
        sources = [(TOP / "release" / name).read_bytes() for name in
                   ("OrvenModbusGwSrv.wxs", "build-msi.sh", "pe_resources.py", "pe_version.py", "msi_summary_time.py")]
        expected = "{%s}" % package_code_module.package_code(version, wixl, [program, actions, readme] + sources)
        check(revision == expected, "Summary: revision number %s, not %s: a package code must follow the "
              "package's inputs, one code for one package" % (revision, expected))
    check(re.fullmatch(r"\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}", revision) is not None,
          "Summary: revision number %r is no GUID" % revision)
    for text in (info.get("Subject", ""), " ".join(row[1] for row in p.table("LaunchCondition"))):
        check("service host" not in text, "Summary: a text names the product otherwise: %r" % text)

    # ServiceInstall: one entry, vital, in the program's component, as /A makes it.
    services = p.table("ServiceInstall")
    if check(len(services) == 1, "ServiceInstall: %d rows, not one" % len(services)):
        row = services[0]
        expected = [SERVICE, PRODUCT, "16", "2", str(VITAL | 1), "", "", "", "", "", "Program", DESCRIPTION]
        check(row[1:13] == expected, "ServiceInstall: %s, not %s (own process, automatic, normal error control "
              "with the vital flag, LocalSystem)" % (row[1:13], expected))
        check(int(row[5] or 0) & VITAL, "ServiceInstall: ErrorControl %s lacks the vital flag 0x8000: a failed "
              "CreateService would not fail the install" % row[5])

    # ServiceControl: stop when the program is installed or removed, waiting.
    controls = p.table("ServiceControl")
    check([row[1:] for row in controls] == [[SERVICE, str(EVENT_STOP | EVENT_UNINSTALL_STOP), "", "1", "Program"]],
          "ServiceControl: %s, not one row that stops the service at install and at removal (34), waiting (1), in "
          "the program's component" % controls)
    for row in controls:
        events = int(row[2] or 0)
        check(not events & (EVENT_DELETE | EVENT_UNINSTALL_DELETE), "ServiceControl: %s deletes the service "
              "(events %d): a major upgrade's removal of the earlier version would delete the entry" % (row[0], events))
        check(not events & (EVENT_START | EVENT_UNINSTALL_START), "ServiceControl: %s starts the service (events %d):"
              " StartEntry starts it where it ran" % (row[0], events))
        check(row[4] == "1", "ServiceControl: %s has Wait %r: without 1 the files are replaced before the service "
              "has stopped" % (row[0], row[4]))

    # CustomAction.
    actions_table = {row[0]: row for row in p.table("CustomAction")}
    for name, row in actions_table.items():
        kind = int(row[1])
        check(not kind & NO_IMPERSONATE or kind & IN_SCRIPT,
              "CustomAction: %s (type %d) is not deferred but marked no-impersonate (ICE68)" % (name, kind))
        check(not kind & (ROLLBACK | COMMIT) or kind & IN_SCRIPT,
              "CustomAction: %s (type %d) is rollback or commit but not in the script (ICE68)" % (name, kind))
        check(kind & 0x3F in (DLL_IN_BINARY, SET_PROPERTY), "CustomAction: %s has type %d" % (name, kind))
    for name, (prop, value) in PROPERTY_ACTIONS.items():
        row = actions_table.get(name, [name, "", "", ""])
        check(row[1:4] == [str(SET_PROPERTY), prop, value], "CustomAction: %s is %s, not type 51 setting %s to %s"
              % (name, row[1:4], prop, value))
    for name, (kind, entry) in DLL_ACTIONS.items():
        row = actions_table.get(name, [name, "", "", ""])
        check(row[1:4] == [str(kind), "EntryActions", entry], "CustomAction: %s is %s, not %s" %
              (name, row[1:4], [str(kind), "EntryActions", entry]))
    unknown = sorted(set(actions_table) - set(PROPERTY_ACTIONS) - set(DLL_ACTIONS))
    check(not unknown, "CustomAction: unknown actions %s" % unknown)

    # Binary: the package's custom actions, as built, with every entry point.
    binary = p.stream("Binary.EntryActions")
    check([row[0] for row in p.table("Binary")] == ["EntryActions"], "Binary: rows %s" % p.table("Binary"))
    if check(binary == actions, "Binary: EntryActions is not the release's OrvenEntryActions.dll"):
        with tempfile.NamedTemporaryFile(suffix=".dll") as copy:
            copy.write(binary)
            copy.flush()
            exports = subprocess.run(["i686-w64-mingw32-objdump", "-p", copy.name],
                                     capture_output=True).stdout.decode(errors="replace")
        for name, (_, entry) in DLL_ACTIONS.items():
            check(re.search(r"\]\s+%s\s*$" % entry, exports, re.M) is not None,
                  "Binary: OrvenEntryActions.dll does not export %s (for %s)" % (entry, name))

    # The sequence tables.
    for table, expected in SEQUENCES.items():
        rows = sorted(p.table(table), key=lambda row: int(row[2]))
        actual = [(row[0], row[1]) for row in rows]
        if not check(actual == expected, "%s: %s, not %s" % (table, actual, expected)):
            missing = [a for a in expected if a not in actual]
            extra = [a for a in actual if a not in expected]
            failures.append("%s: differs: missing %s, unexpected %s" % (table, missing, extra))
        numbers = [row[2] for row in rows]
        check(len(numbers) == len(set(numbers)), "%s: two actions share a sequence number" % table)
    rows = sorted(p.table("InstallExecuteSequence"), key=lambda row: int(row[2]))
    order = [row[0] for row in rows]
    conditions = {row[0]: row[1] for row in rows}
    at = lambda action: order.index(action) if action in order else -1
    between = order[at("InstallInitialize") + 1:at("InstallExecute")]
    check(at("InstallInitialize") < at("InstallExecute") and at("RemoveExistingProducts") == at("InstallExecute") + 1,
          "InstallExecuteSequence: RemoveExistingProducts is not right after InstallExecute (ICE63's placements)")
    check(all(int(actions_table.get(a, ["", "0"])[1]) & ROLLBACK for a in between),
          "InstallExecuteSequence: %s between InstallInitialize and InstallExecute: only rollback actions may run "
          "before the earlier version's removal" % between)
    for rollback, action in ROLLBACKS.items():
        check(0 <= at(rollback) < at(action), "InstallExecuteSequence: the rollback %s does not come before %s" %
              (rollback, action))
    for action in list(PROPERTY_ACTIONS) + ["ReadEntry"]:
        check(0 <= at(action) < at("LaunchConditions"), "InstallExecuteSequence: %s comes after LaunchConditions, "
              "which read what it sets" % action)
    check(at("CostFinalize") < at("ScheduleEntry") < at("InstallInitialize"),
          "InstallExecuteSequence: ScheduleEntry is not between CostFinalize (the folder is final) and "
          "InstallInitialize")
    check([a for a in order if a in SERVICE_ORDER] == SERVICE_ORDER,
          "InstallExecuteSequence: the service actions are not in their documented order %s" % SERVICE_ORDER)
    check(at("InstallServices") < at("PrepareEntry") < at("ConfigureEntry") < at("StartEntry"),
          "InstallExecuteSequence: PrepareEntry, ConfigureEntry and StartEntry do not follow InstallServices in "
          "this order")
    for action in ("DeleteEntry", "DeleteEntryNow"):
        check("NOT UPGRADINGPRODUCTCODE" in conditions.get(action, "") and 'REMOVE~="ALL"' in conditions.get(action, ""),
              "InstallExecuteSequence: %s (condition %r) also runs when a later version removes this one: the entry "
              "is deleted only by the removal for good" % (action, conditions.get(action)))

    # LaunchCondition.
    launch = {row[0]: row[1] for row in p.table("LaunchCondition")}
    check(launch == LAUNCH_CONDITIONS, "LaunchCondition: differs: missing %s, unexpected %s" %
          (sorted(set(LAUNCH_CONDITIONS.items()) - set(launch.items())),
           sorted(set(launch.items()) - set(LAUNCH_CONDITIONS.items()))))

    # Upgrade.
    upgrades = p.table("Upgrade")
    check(all(row[0] == UPGRADE_CODE for row in upgrades), "Upgrade: another upgrade code in %s" % upgrades)
    actual_upgrades = sorted(row[1:] for row in upgrades)
    check(actual_upgrades == sorted(upgrade_rows(version)), "Upgrade: %s, not %s" %
          (actual_upgrades, sorted(upgrade_rows(version))))
    for row in upgrades:
        attributes = int(row[4] or 0)
        check(not attributes & 4, "Upgrade: a row ignores a failed removal (4): the upgrade would go on without it")
        check(row[6] in secure and row[6] == row[6].upper(), "Upgrade: %s is not a secure public property (ICE61)"
              % row[6])

    # AppSearch and RegLocator.
    check({tuple(row[:2]) for row in p.table("AppSearch")} == APPSEARCH, "AppSearch: %s" % p.table("AppSearch"))
    locators = {row[0]: row[1:5] for row in p.table("RegLocator")}
    check(locators == REGLOCATOR, "RegLocator: %s, not %s" % (locators, REGLOCATOR))
    check(not p.table("Signature"), "Signature: rows %s (a raw registry search needs none)" % p.table("Signature"))

    # Component, File, Directory, Registry.
    components = {row[0]: row for row in p.table("Component")}
    files = {row[0]: row for row in p.table("File")}
    registry = {row[0]: row for row in p.table("Registry")}
    check({name: row[2:6] for name, row in components.items()} == COMPONENTS,
          "Component: %s, not %s" % ({name: row[2:6] for name, row in components.items()}, COMPONENTS))
    for name, row in components.items():
        attributes, key = int(row[3] or 0), row[5]
        owner = (registry.get(key, [""] * 6)[5] if attributes & 4 else files.get(key, ["", ""])[1])
        check(key and owner == name, "Component: %s's key path %r is not one of its own %s" %
              (name, key, "registry values" if attributes & 4 else "files"))
        check(not attributes & (16 | 64), "Component: %s is permanent or transitive (attributes %d)" % (name, attributes))
        check(re.fullmatch(r"\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}", row[1]) is not None,
              "Component: %s's GUID %r is not an upper-case GUID (ICE03)" % (name, row[1]))
    check({name: (row[1], row[2]) for name, row in files.items()} == FILES,
          "File: %s, not %s" % ({name: (row[1], row[2]) for name, row in files.items()}, FILES))
    check({row[0]: row[1:] for row in p.table("Directory")} == DIRECTORIES, "Directory: %s, not %s" %
          ({row[0]: row[1:] for row in p.table("Directory")}, DIRECTORIES))
    for row in files.values():
        check(valid_filename(row[2]), "File: %s's name %r has no valid short name (ICE03)" % (row[0], row[2]))
    for row in p.table("Directory"):
        if row[2] not in (".", "SourceDir"):
            check(valid_filename(row[2]), "Directory: %s's name %r has no valid short name (ICE03)" % (row[0], row[2]))
    actual_registry = {(row[1], row[2], row[3]): (row[4], row[5]) for row in registry.values()}
    check(actual_registry == REGISTRY, "Registry: %s, not %s" % (actual_registry, REGISTRY))
    for key in [row[2] for row in registry.values()] + [row[2] for row in p.table("RegLocator")]:
        check(not key.endswith("\\") and not key.startswith("\\"), "Registry: key %r begins or ends with a "
              "backslash (ICE03: RegPath)" % key)
    check_files(p, files, components, program, check)
    check_components_against_release(p, version, check)
    return failures


def check_files(p, files, components, program, check):
    """A versioned file's row carries its resource's version and languages and no
    hash (the versioning rules compare versions; a row without one loses to the
    installed versioned file), unversioned ones no version; no file in two
    components (ICE30)."""
    hashes = {row[0] for row in p.table("MsiFileHash")}
    for key, row in files.items():
        version, language = row[4], row[5]
        if key == "Program":
            resource_version, languages = pe_resources.program_version(program)
            check(version == resource_version, "File: Program has version %r, not its resource's %s" %
                  (version, resource_version))
            check(language == languages, "File: Program has language %r, not its resource's %s" % (language, languages))
            check(key not in hashes, "File: Program is versioned and has an MsiFileHash row")
        else:
            check(version == "", "File: %s is unversioned but carries version %r" % (key, version))
    places = {}
    for row in files.values():
        place = (components.get(row[1], [""] * 3)[2], long_name(row[2]).lower())
        places.setdefault(place, set()).add(row[1])
    for (directory, name), owners in places.items():
        check(len(owners) == 1, "File: %s in %s belongs to %d components (ICE30)" % (name, directory, len(owners)))


def check_components_against_release(p, version, check):
    """Against the last release's tables: a GUID it used keeps exactly the
    contents it had, and contents it had keep their GUID."""
    folder = last_release(version)
    if not check(folder is not None, "Component: no last release's tables in %s to compare the GUIDs with" % TABLES):
        return
    released = component_contents({name: read_idt(folder / (name + ".idt")) for name in COMPONENT_TABLES
                                   if (folder / (name + ".idt")).is_file()})
    current = component_contents({name: p.table(name) for name in COMPONENT_TABLES})
    by_guid = {guid: (name, contents) for name, (guid, contents) in released.items()}
    by_contents = {contents: (name, guid) for name, (guid, contents) in released.items()}
    for name, (guid, contents) in current.items():
        if guid in by_guid:
            old_name, old_contents = by_guid[guid]
            check(contents == old_contents, "Component: %s keeps the GUID %s of %s's %s, whose contents changed "
                  "(%s): a changed component needs a new GUID" %
                  (name, guid, folder.name, old_name, sorted(contents[4] ^ old_contents[4]) or "its attributes, "
                   "condition, folder or key path"))
        if contents in by_contents:
            old_name, old_guid = by_contents[contents]
            check(guid == old_guid, "Component: %s has the contents of %s's %s but the GUID %s, not %s: unchanged "
                  "contents keep their GUID" % (name, folder.name, old_name, guid, old_guid))


def record_tables(package, version):
    """Keeps a released package's tables for the next release's comparison."""
    folder = TABLES / version
    folder.mkdir(parents=True, exist_ok=True)
    for name in COMPONENT_TABLES:
        text = subprocess.run(["msiinfo", "export", str(package), name], check=True, capture_output=True).stdout
        (folder / (name + ".idt")).write_bytes(text)
    return folder
