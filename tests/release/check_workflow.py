#!/usr/bin/env python3
"""The CI workflow (.github/workflows/ci.yml) cannot run here: this checks that it
parses as YAML and still does what docs/windows-runner.md says of it (actionlint,
tests/release/lint_workflow.sh, checks it as GitHub reads it). The Linux job marks
its workspace safe for Git and runs the README's test command, and keeps what the
Windows job takes; the Windows job first prints what the tests depend on, runs the
native runner for the 64-bit and the 32-bit entries as administrator, decodes the
real screenshot independently, runs the installer package's install, upgrade,
repair and removal with a verbose log, shows the runners' summaries and uploads
the results. Every job reads the repository and nothing more, every step has a
time limit, and after a cancel only the uploads run.
Usage: check_workflow.py [WORKFLOW]"""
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
    ("linux", "git config --global --add safe.directory", "the workspace marked safe for Git"),
    ("linux", "bash scripts/test.sh", "the README's test command"),
    ("windows", "GetUserObjectInformationW", "what the tests depend on: the window station"),
    ("windows", "SessionId", "what the tests depend on: the session"),
    ("windows", "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)", "the administrator check"),
    ("windows", "orven_runner.exe --machine-changing --logs results\\win64", "the native runner for the 64-bit entries"),
    ("windows", "entries.txt --guest --machine-changing", "the native runner for the 32-bit entries"),
    ("windows", "--summary results\\summary-win64.md", "the 64-bit runner's summary"),
    ("windows", "--summary results\\summary-win32.md", "the 32-bit runner's summary"),
    ("windows", "CrashPng.FilesForTheIndependentDecoder", "the real screenshot written"),
    ("windows", "tests/crash/check_png.py", "the real screenshot decoded independently"),
    ("windows", "Msi 'upgrade'", "the package's upgrade"),
    ("windows", "Msi 'repair'", "the package's repair"),
    ("windows", "Msi 'remove'", "the package's removal"),
    ("windows", "'/l*v'", "the verbose log"),
    ("windows", "$env:GITHUB_STEP_SUMMARY", "the report on the job's summary page"),
    ("windows", "tests/msi/windows_upgrade.ps1", "the upgrades, failed upgrade, repair and removal that keep the entry"),
]
# (job, action a step uses, what it stands for)
USES = [
    ("linux", "actions/upload-artifact", "the built files kept"),
    ("windows", "actions/download-artifact", "the Linux job's files taken"),
    ("windows", "actions/upload-artifact", "the results uploaded"),
]
# (job, text of an earlier step, text of a later one, why)
ORDER = [
    ("linux", "safe.directory", "bash scripts/test.sh", "the release reads Git"),
    ("windows", "GetUserObjectInformationW", "actions/checkout", "what the tests depend on comes first"),
]


def step_text(step):
    return step.get("run", "") + step.get("uses", "")


def permission_failures(workflow, jobs):
    """The token may read the repository and nothing more: a write permission
    fails on a pull request from a fork, which gets a read-only token."""
    failures = []
    scopes = [("the workflow", workflow.get("permissions"))]
    scopes += [("job %s" % name, job.get("permissions")) for name, job in jobs.items() if "permissions" in job]
    if scopes[0][1] is None:
        failures.append("no permissions block for the workflow (the token would get the repository's default)")
    for where, permissions in scopes:
        if permissions is None:
            continue
        if isinstance(permissions, str):
            if permissions != "read-all":
                failures.append("%s: permissions %s" % (where, permissions))
            continue
        for scope, access in (permissions or {}).items():
            if access == "write":
                failures.append("%s: %s: write" % (where, scope))
    return failures


def step_failures(jobs):
    """Every step has a time limit; after a cancel only the uploads run."""
    failures = []
    for name, job in jobs.items():
        for number, step in enumerate(job.get("steps", []), 1):
            what = "%s step %d (%s)" % (name, number, step.get("name") or step.get("uses", ""))
            if "timeout-minutes" not in step:
                failures.append("%s has no timeout-minutes" % what)
            condition = str(step.get("if", ""))
            upload = step.get("uses", "").startswith("actions/upload-artifact@")
            if "always()" in condition and not upload:
                failures.append("%s runs after a cancel (always()): only the uploads may" % what)
            if upload and "always()" not in condition:
                failures.append("%s does not upload after a failure (if: always())" % what)
    return failures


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
    for job, earlier, later, why in ORDER:
        texts = [step_text(step) for step in jobs.get(job, {}).get("steps", [])]
        first = next((i for i, text in enumerate(texts) if earlier in text), None)
        second = next((i for i, text in enumerate(texts) if later in text), None)
        if first is None or second is None or first > second:
            failures.append("%s: the step with %s does not come before the one with %s (%s)" % (job, earlier, later, why))
    if isinstance(workflow, dict):
        failures += permission_failures(workflow, jobs)
        failures += step_failures(jobs)
    for failure in failures:
        print("check_workflow: %s" % failure)
    if not failures:
        print("check_workflow: %s parses, has its %d steps in order, reads the repository alone, and every step "
              "has a time limit" % (path.name, len(STEPS) + len(USES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
