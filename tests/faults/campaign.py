#!/usr/bin/env python3
"""The fault campaign's bookkeeping (scripts/fault-campaign.sh).

  campaign.py plans NM PROGRAM RECORD SITES PLANS [LIMIT [DONE...]]
      the call sites of RECORD (the injector's "site" lines) that lie in the
      program's own code, named by PROGRAM's symbols, to SITES (TSV), and one
      plan per site and occurrence class (the first call; a later one, where the
      site was called again) to PLANS ("FUNCTION OFFSET OCCURRENCE ERROR", the
      error the injector gives, 0 for a wait's time-out), leaving out the plans of the files DONE
      (earlier scenarios' plans: the start-up's sites are every scenario's, and
      run once); at most LIMIT plans when LIMIT is not 0
  campaign.py table OUTDIR SCENARIO...
      joins each scenario's sites and runs into OUTDIR/table.tsv and prints the
      figures, the last line "sites N, runs M, broken K"."""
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
    return re.sub(r"\((?!anonymous namespace\)).*", "", name)


def injected_errors():
    """Each function's injected error, as the injector takes it (the first listed)."""
    return {name: 0 if errs[0] == "timeout" else int(errs[0])
            for functions in read_classes().values() for name, (kind, errs) in functions.items() if errs}


def plans(nm, program, record, sites_out, plans_out, limit=0, done=()):
    table = symbols(nm, program)
    errors = injected_errors()
    seen = {}
    for line in Path(record).read_text(errors="replace").splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[0] == "site":
            key = (fields[1], fields[2])
            seen[key] = max(seen.get(key, 0), int(fields[3]))
    earlier = set()
    for path in done:
        earlier.update(Path(path).read_text().splitlines())
    rows, runs = [], []
    for (function, offset), calls in sorted(seen.items(), key=lambda item: int(item[0][1], 16)):
        name = caller(table, int(offset, 16))
        if not OURS.search(name):
            continue
        rows.append("%s\t%s\t%s\t%d" % (function, offset, short(name), calls))
        error = errors.get(function, 0)
        runs.append("%s %s 1 %d" % (function, offset, error))
        if calls > 1:
            runs.append("%s %s 2 %d" % (function, offset, error))
    runs = [run for run in runs if run not in earlier]
    # ORVEN_FAULT_FUNCTIONS: only the sites of the functions it matches (a slice).
    only = os.environ.get("ORVEN_FAULT_FUNCTIONS")
    if only:
        runs = [run for run in runs if re.search(only, run.split()[0])]
    if limit:
        runs = runs[:limit]
    Path(sites_out).write_text("".join(row + "\n" for row in rows))
    Path(plans_out).write_text("".join(run + "\n" for run in runs))
    print("%d sites in the program's code, %d runs not run in an earlier scenario" % (len(rows), len(runs)))


def table(outdir, scenarios):
    outdir = Path(outdir)
    errors = {name: (kind, errs) for functions in read_classes().values() for name, (kind, errs) in functions.items()}
    lines = ["scenario\tfunction\tcaller\toffset\toccurrence\tfailure\toutcome\tdetail"]
    all_sites = set()
    total_runs = total_broken = 0
    for scenario in scenarios:
        names = {}
        sites_file = outdir / ("sites-%s.tsv" % scenario)
        if sites_file.exists():
            for row in sites_file.read_text().splitlines():
                function, offset, name, _ = row.split("\t")
                names[(function, offset)] = name
        runs_file = outdir / ("runs-%s.tsv" % scenario)
        runs = [row.split("\t") for row in runs_file.read_text().splitlines()] if runs_file.exists() else []
        counts = {"ok": 0, "broken": 0, "unreached": 0, "unreported": 0}
        for function, offset, occurrence, outcome, detail in runs:
            kind, errs = errors.get(function, ("?", ["?"]))
            failure = "%s %s" % (kind, errs[0] if errs else "") if occurrence != "0" else "none"
            lines.append("\t".join([scenario, function, names.get((function, offset), "?"), offset,
                                    {"0": "none", "1": "first"}.get(occurrence, "later"), failure, outcome,
                                    detail]))
            counts[outcome] = counts.get(outcome, 0) + 1
        print("%s: sites %d, runs %d (ok %d, left unreported by design %d, site not reached %d), broken %d" %
              (scenario, len(names), len(runs), counts["ok"], counts["unreported"], counts["unreached"],
               counts["broken"]))
        all_sites.update(names)
        total_runs += len(runs)
        total_broken += counts["broken"]
    (outdir / "table.tsv").write_text("\n".join(lines) + "\n")
    print("sites %d, runs %d, broken %d" % (len(all_sites), total_runs, total_broken))


if __name__ == "__main__":
    if len(sys.argv) >= 7 and sys.argv[1] == "plans":
        plans(*sys.argv[2:7], limit=int(sys.argv[7]) if len(sys.argv) > 7 else 0, done=sys.argv[8:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "table":
        table(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)
