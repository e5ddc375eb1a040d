#!/usr/bin/env python3
"""The CI workflow (.github/workflows/ci.yml) cannot run here: this checks that it
parses as YAML and still does what docs/windows-runner.md says of it. The Linux
job runs the README's test command and keeps what the Windows job takes; the
Windows job runs the native runner for the 64-bit and the 32-bit entries as
administrator and the installer package's install, upgrade, repair and removal
with a verbose log, and uploads the results. Usage: check_workflow.py [WORKFLOW]"""
import os
import sys
from pathlib import Path

try:
    import yaml
except ImportError:
    # The set-up installs Debian's python3-yaml, for Debian's own python3: run
    # there when the python3 first on PATH is another one.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

WORKFLOW = Path(__file__).resolve().parents[2] / ".github" / "workflows" / "ci.yml"

# (job, text one of its steps' commands must hold, what it stands for)
STEPS = [
    ("linux", "bash scripts/test.sh", "the README's test command"),
    ("windows", "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)", "the administrator check"),
    ("windows", "orven_runner.exe --logs results\\win64", "the native runner for the 64-bit entries"),
    ("windows", "entries.txt --guest", "the native runner for the 32-bit entries"),
    ("windows", "Msi 'upgrade'", "the package's upgrade"),
    ("windows", "Msi 'repair'", "the package's repair"),
    ("windows", "Msi 'remove'", "the package's removal"),
    ("windows", "'/l*v'", "the verbose log"),
    ("windows", "tests/msi/windows_upgrade.ps1", "the upgrades, failed upgrade, repair and removal that keep the entry"),
]
# (job, action a step uses, what it stands for)
USES = [
    ("linux", "actions/upload-artifact", "the built files kept"),
    ("windows", "actions/download-artifact", "the Linux job's files taken"),
    ("windows", "actions/upload-artifact", "the results uploaded"),
]


def main():
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else WORKFLOW
    try:
        workflow = yaml.safe_load(path.read_text())
    except yaml.YAMLError as error:
        print("check_workflow: %s does not parse: %s" % (path, error))
        return 1
    jobs = workflow.get("jobs", {}) if isinstance(workflow, dict) else {}
    failures = []
    for job in ("linux", "windows"):
        if job not in jobs:
            failures.append("no job %s" % job)
    if "windows" in jobs and jobs["windows"].get("needs") != "linux":
        failures.append("the windows job does not take the linux job's files (needs: linux)")
    for job, text, what in STEPS:
        commands = [step.get("run", "") for step in jobs.get(job, {}).get("steps", [])]
        if not any(text in command for command in commands):
            failures.append("%s: no step with %s (%s)" % (job, what, text))
    for job, action, what in USES:
        uses = [step.get("uses", "") for step in jobs.get(job, {}).get("steps", [])]
        if not any(use.startswith(action + "@") for use in uses):
            failures.append("%s: no step that uses %s (%s)" % (job, action, what))
    for failure in failures:
        print("check_workflow: %s" % failure)
    if not failures:
        print("check_workflow: %s parses and has its %d steps" % (path.name, len(STEPS) + len(USES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
