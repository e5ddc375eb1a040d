#!/usr/bin/env python3
"""The fault and schedule campaigns' bookkeeping (scripts/fault-campaign.sh).

  campaign.py plans faults|schedules NM PROGRAM OUTDIR SCENARIO [DONE...]
      reads the scenario's recordings (OUTDIR/record-SCENARIO-N.txt, the
      injector's "stack" lines), names each call stack from PROGRAM's symbols
      and writes OUTDIR/stacks-SCENARIO.tsv (every stack met whose call site lies
      in the program's own code) and OUTDIR/plans-SCENARIO.txt, one run a line
      (tests/faults/campaign.cpp reads them):
        faults:     SCENARIO fail FUNCTION HASH ERROR SEEN
                    each stack failed once with the first error listed for its
                    function, and once more with each further error that the
                    stack's caller treats in a way of its own (ERRORS below)
        schedules:  SCENARIO hold FUNCTION HASH ORDER EVENT ERROR MEETING SEEN
                    each stack of the service process's service, control
                    handler and main threads held before its call, after it,
                    and (a call that can fail) before it and then failed, with
                    each event that can be delivered at that point (EVENTS):
                    at the stack's first meeting, or (MEETING 2) at its second
                    for an event that could not come at the first
      SEEN is "K/N": in how many of the N recordings the stack was met (met
      again, for a second meeting). Runs
      planned in an earlier scenario (the files DONE) are not planned again.
      ORVEN_FAULT_FUNCTIONS=REGEX keeps the runs of the matching functions,
      ORVEN_FAULT_STACKS=REGEX those whose named stack ("FUNCTION < caller <
      its caller ...") matches, ORVEN_FAULT_EVENTS=REGEX the matching events,
      ORVEN_FAULT_LIMIT=N the first N runs of the scenario.
  campaign.py shard OUTDIR JOBS SCENARIO...
      deals the scenarios' plans out to OUTDIR/shard-K.txt, K = 1..JOBS
  campaign.py table OUTDIR faults|schedules SCENARIO...
      joins the stacks and runs into OUTDIR/table.tsv and prints the figures, the
      last line "stacks N, failed|held F, runs M, broken K"."""
import bisect
import os
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "release"))
from check_failure_classes import read_classes  # noqa: E402

# The program's own code, its lambdas (which the C++ runtime's std::function
# calls) among it; the C and C++ runtimes and the injector are not under test.
OURS = re.compile(r"^(app|admin|runtime|diag|env|crash|win)::|^main$|^\(anonymous namespace\)::|^WinMain|"
                  r"\b(app|admin|runtime|diag|env|crash|win)::\w+\(.*\)::\{lambda")

# The errors beyond the first listed that a stack is failed with as well: where
# its caller treats them in a way of its own (the callers' code, the lines
# failure_classes.txt gives). (function, callers' pattern over the named stack,
# errors, why).
ERRORS = [
    ("NtCreateFile", r"win::OpenPlainFile", ["3221225524", "3221225525"],
     "a missing file is created, a name taken meanwhile is opened again"),
    ("NtCreateFile", r"diag::AppendToLogFile|crash::SaveBugReport", ["3221225539"],
     "a sharing violation is tried again (the debug log's append, the bug report file's save)"),
    ("NtCreateFile", r"win::.*CreateBeside", ["3221225525"], "a name taken is freed or another tried"),
    ("WaitForSingleObject", r"win::NamedTurn::NamedTurn|crash::.*WaitForReporter", ["timeout"],
     "a wait that ran out is told from one that failed"),
    ("RegisterClassExW", r".", ["8"], "the first listed, a class already registered, counts as success"),
]

# The program's table member for the gateway's process handle, wrapped as a close of its own.
PSEUDO = {"CloseProcessHandle": ("closed", ["6"])}

# Where the schedule campaign holds a thread: the service process's service
# thread, its control handlers (the main thread's work on Windows) and its main
# thread from the dispatcher's call on.
HELD_THREADS = {"service", "handler", "main"}
# Not held where the call site lies in the debug log or the event log: they share
# nothing with the runtime's other threads, and a thread held inside them is held
# between the runtime's own calls around them, which are points of their own.
NOT_HELD_IN = re.compile(r"^diag::")
# What cannot be held after its call (it does not return).
NO_RETURN = {"ExitProcess"}

SERVICE_RUNNING = 4
ACCEPT_STOP, ACCEPT_SHUTDOWN = 1, 4


def deliverable(event, gateway, state, accepted, console):
    """Whether the event can reach the service at a point where the latest
    gateway ran (or not), the manager had accepted STATE with the controls
    ACCEPTED, and a console handler was set (or not)."""
    # The manager sends no control while the service is starting or stopping
    # (ControlService answers ERROR_SERVICE_CANNOT_ACCEPT_CTRL), interrogate
    # included.
    running = state == SERVICE_RUNNING
    if event == "stop":
        return running and bool(accepted & ACCEPT_STOP)
    if event == "shutdown":
        return running and bool(accepted & ACCEPT_SHUTDOWN)
    if event == "interrogate":
        return running
    if event in ("console-shutdown", "console-logoff"):
        return console
    return gateway  # the gateway's end: exit-0, exit-985, exit-986, exit-987, crash


EVENTS = ["stop", "shutdown", "interrogate", "console-shutdown", "console-logoff", "exit-0", "exit-985",
          "exit-986", "exit-987", "crash"]


def symbols(nm, program):
    text = subprocess.run([nm, "-C", "-n", "--defined-only", str(program)], check=True, capture_output=True,
                          text=True).stdout
    starts, names = [], []
    for line in text.splitlines():
        match = re.match(r"([0-9a-fA-F]+) [tT] (.+)", line)
        if match:
            starts.append(int(match.group(1), 16))
            names.append(match.group(2))
    image_base = 0x140000000
    for line in subprocess.run([nm, str(program)], capture_output=True, text=True).stdout.splitlines():
        if line.endswith(" __ImageBase"):
            image_base = int(line.split()[0], 16)
    return image_base, starts, names


def caller(table, offset):
    image_base, starts, names = table
    at = bisect.bisect_right(starts, image_base + offset) - 1
    return names[at] if at >= 0 else "?"


def short(name):
    """The name without its parameter list; a lambda as its function's name."""
    lambda_of = re.search(r"\b((?:app|admin|runtime|diag|env|crash|win)::[\w:]+)\(.*\)::\{lambda", name)
    if lambda_of:
        return lambda_of.group(1) + " (lambda)"
    return re.sub(r"\[abi:\w+\]", "", re.sub(r"\((?!anonymous namespace\)).*", "", name))


def classes():
    """{function: (class, [errors])}, the table member among them."""
    found = {name: (kind, errs) for functions in read_classes().values() for name, (kind, errs) in functions.items()}
    found.update(PSEUDO)
    return found


def read_stacks(outdir, scenario):
    """{hash: stack} over the scenario's recordings; a stack: function, process,
    thread, gateway, state, accepted, console, offsets, seen (recordings)."""
    stacks = {}
    recordings = sorted(Path(outdir).glob("record-%s-*.txt" % scenario))
    context = lambda fields: {"gateway": fields[5] == "1", "state": int(fields[6]), "accepted": int(fields[7]),
                              "console": fields[8] == "1"}
    for recording in recordings:
        met = set()
        for line in recording.read_text(errors="replace").splitlines():
            fields = line.split()
            if len(fields) == 10 and fields[0] == "stack":
                function, digest = fields[1], fields[2]
                if digest not in stacks:
                    stacks[digest] = dict(context(fields), function=function, process=fields[3], thread=fields[4],
                                          offsets=[int(x, 16) for x in fields[9].split(",")], seen=0, again=None,
                                          seen_again=0)
                if digest not in met:
                    met.add(digest)
                    stacks[digest]["seen"] += 1
            elif len(fields) == 9 and fields[0] == "again" and fields[2] in stacks:
                # The second meeting comes after the first in the same file.
                if ("again", fields[2]) not in met:
                    met.add(("again", fields[2]))
                    stack = stacks[fields[2]]
                    stack["again"] = stack["again"] or context(fields)
                    stack["seen_again"] += 1
    return stacks, len(recordings)


def named(table, stack):
    """'FUNCTION < caller < its caller ...', the program's frames by name (a run
    of frames in one function named once)."""
    chain = [stack["function"]]
    for offset in stack["offsets"]:
        name = short(caller(table, offset))
        if chain[-1] != name:
            chain.append(name)
    return " < ".join(chain)


def plans(kind, nm, program, outdir, scenario, done=()):
    outdir = Path(outdir)
    table = symbols(nm, program)
    known = classes()
    stacks, recordings = read_stacks(outdir, scenario)
    earlier = set()
    for path in done:
        # A run is the same whatever the scenario that planned it.
        earlier.update(line.split(" ", 1)[1] for line in Path(path).read_text().splitlines() if " " in line)
    only_functions = os.environ.get("ORVEN_FAULT_FUNCTIONS")
    only_stacks = os.environ.get("ORVEN_FAULT_STACKS")
    only_events = os.environ.get("ORVEN_FAULT_EVENTS")
    limit = int(os.environ.get("ORVEN_FAULT_LIMIT") or 0)
    rows, runs = [], []
    for digest, stack in sorted(stacks.items(), key=lambda item: item[1]["offsets"]):
        if not OURS.search(caller(table, stack["offsets"][0])):
            continue
        function = stack["function"]
        name = named(table, stack)
        seen = "%d/%d" % (stack["seen"], recordings)
        rows.append("\t".join([function, digest, stack["process"], stack["thread"], seen, name]))
        if (only_functions and not re.search(only_functions, function)) or (only_stacks and not re.search(only_stacks, name)):
            continue
        kind_of, errors = known.get(function, ("never", []))
        failable = kind_of not in ("never", "crt")
        if kind == "faults":
            if not failable:
                continue
            injected = [errors[0]]
            for listed, callers, more, _ in ERRORS:
                if listed == function and re.search(callers, name):
                    injected += [error for error in more if error not in injected]
            for error in injected:
                runs.append("fail %s %s %s %s" % (function, digest, error, seen))
        else:
            if (stack["process"] != "svc" or stack["thread"] not in HELD_THREADS or
                    NOT_HELD_IN.search(caller(table, stack["offsets"][0]))):
                continue
            orders = ["before"] + (["after"] if function not in NO_RETURN else []) + (["fail"] if failable else [])
            again = stack["again"]
            for event in EVENTS:
                if only_events and not re.search(only_events, event):
                    continue
                at_first = deliverable(event, stack["gateway"], stack["state"], stack["accepted"], stack["console"])
                # The same stack met again where the event can come and could not
                # at the first meeting (a relaunch's launch, with the service
                # running): held at its second meeting.
                at_second = (not at_first and again is not None and
                             deliverable(event, again["gateway"], again["state"], again["accepted"], again["console"]))
                if not at_first and not at_second:
                    continue
                meeting = 1 if at_first else 2
                met_in = seen if at_first else "%d/%d" % (stack["seen_again"], recordings)
                for order in orders:
                    error = errors[0] if order == "fail" else "-"
                    runs.append("hold %s %s %s %s %s %d %s" % (function, digest, order, event, error, meeting, met_in))
    runs = [run for run in runs if run not in earlier]
    if limit:
        runs = runs[:limit]
    (outdir / ("stacks-%s.tsv" % scenario)).write_text("".join(row + "\n" for row in rows))
    (outdir / ("plans-%s.txt" % scenario)).write_text("".join("%s %s\n" % (scenario, run) for run in runs))
    print("%s: %d call stacks in the program's code, %d runs not planned in an earlier scenario" %
          (scenario, len(rows), len(runs)))


def shard(outdir, jobs, scenarios):
    """Deals the runs out in turn, so that each job gets its share of every
    scenario (the crash scenario's runs are the longest)."""
    outdir = Path(outdir)
    lines = []
    for scenario in scenarios:
        path = outdir / ("plans-%s.txt" % scenario)
        if path.exists():
            lines += path.read_text().splitlines()
    shards = [[] for _ in range(jobs)]
    for index, line in enumerate(lines):
        shards[index % jobs].append(line)
    for index, part in enumerate(shards, 1):
        (outdir / ("shard-%d.txt" % index)).write_text("".join(line + "\n" for line in part))


OUTCOMES = ["ok", "unreported", "untaken", "unreached", "broken"]


def table(outdir, kind, scenarios):
    outdir = Path(outdir)
    runs_by_scenario = {}
    for path in sorted(outdir.glob("runs-*.tsv")):
        for row in path.read_text(errors="replace").splitlines():
            fields = row.split("\t")
            if len(fields) == 3:
                runs_by_scenario.setdefault(fields[0].split(" ", 1)[0], []).append(fields)
    lines = ["scenario\tplan\tseen\tstack\toutcome\tdetail"]
    all_stacks, planned, total_runs, total_broken = set(), set(), 0, 0
    for scenario in scenarios:
        names = {}
        stacks_file = outdir / ("stacks-%s.tsv" % scenario)
        if stacks_file.exists():
            for row in stacks_file.read_text().splitlines():
                function, digest, _, _, _, name = row.split("\t")
                names[digest] = name
        counts = dict.fromkeys(OUTCOMES, 0)
        runs = runs_by_scenario.get(scenario, [])
        for plan, outcome, detail in runs:
            words = plan.split()
            # A recording's "(no fault)" row has no stack of its own.
            is_plan = len(words) > 4
            digest = words[3] if is_plan else ""
            if is_plan:
                planned.add(digest)
            lines.append("\t".join([scenario, " ".join(words[1:-1]) if is_plan else plan,
                                    words[-1] if is_plan else "", names.get(digest, ""), outcome, detail]))
            counts[outcome] = counts.get(outcome, 0) + 1
        print("%s: call stacks %d, runs %d (ok %d, left unreported by design %d, event not taken %d, "
              "not reached %d), broken %d" % (scenario, len(names), len(runs), counts["ok"], counts["unreported"],
                                              counts["untaken"], counts["unreached"], counts["broken"]))
        all_stacks.update(names)
        total_runs += len(runs)
        total_broken += counts["broken"]
    (outdir / "table.tsv").write_text("\n".join(lines) + "\n")
    print("stacks %d, %s %d, runs %d, broken %d" % (len(all_stacks), "failed" if kind == "faults" else "held",
                                                    len(planned), total_runs, total_broken))


if __name__ == "__main__":
    if len(sys.argv) >= 7 and sys.argv[1] == "plans" and sys.argv[2] in ("faults", "schedules"):
        plans(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], done=sys.argv[7:])
    elif len(sys.argv) >= 4 and sys.argv[1] == "shard":
        shard(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    elif len(sys.argv) >= 4 and sys.argv[1] == "table" and sys.argv[3] in ("faults", "schedules"):
        table(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)
