#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark's record (Google Benchmark's JSON, one file per process) into
bench/results.md and the plot's data.

    report.py DIR PLOTDATA [THREADPLOT]

reads DIR/results-64.json, DIR/results-32.json and the SHA-1 block functions'
processes' DIR/blocks-64.json and DIR/blocks-32.json (a missing file leaves its
column empty), and writes DIR/results.md and the plot's data to PLOTDATA. When the
record has thread rows, THREADPLOT gets a gnuplot script, data included, that draws
their throughput against threads into DIR/threads.png (otherwise it is left empty). Two rows are compared
with compare.py's library (libbenchmark-tools): each row is filtered out and
renamed as compare.py's benchmarksfiltered mode does, and the difference report
gives the pair's medians and repetitions.
"""
import json
import os
import re
import statistics
import sys

sys.path.insert(0, "/usr/share/benchmark")
from gbench import report  # noqa: E402

BITS = ("64", "32")
MECHANISMS = ("MD5", "SHA1")
SIZES = (16, 64, 256, 1024, 4096, 16384, 65536, 262144, 1048576)
MEGABYTE = 1048576
FRONT = "VelmorVault-mt"
CALLS = (
    ("C_GetInfo", "C_GetInfo"),
    ("C_GetSlotInfo", "C_GetSlotInfo"),
    ("C_GetTokenInfo", "C_GetTokenInfo"),
    ("C_GetSessionInfo", "C_GetSessionInfo"),
    ("C_GetMechanismInfo", "C_GetMechanismInfo (SHA-1)"),
    ("C_GetAttributeValue", "C_GetAttributeValue, two attributes"),
    ("FindCycle", "C_FindObjectsInit + C_FindObjects + C_FindObjectsFinal"),
    ("C_GenerateRandom", "C_GenerateRandom, 32 bytes"),
)
THREADS = 8
# The thread rows as the benchmark names them, and what they do.
THREAD_ROWS = (
    ("SHA1/1048576", "SHA-1, C_DigestInit + C_Digest of 1 MiB"),
    ("MD5/1048576", "MD5, C_DigestInit + C_Digest of 1 MiB"),
    ("SHA1In4KiBPieces/1048576", "SHA-1, 1 MiB in 4 KiB C_DigestUpdate pieces"),
    ("SHA1/64", "SHA-1, C_DigestInit + C_Digest of 64 B"),
    ("MD5/64", "MD5, C_DigestInit + C_Digest of 64 B"),
    ("C_GetTokenInfo", "C_GetTokenInfo"),
    ("C_GetSessionInfo", "C_GetSessionInfo"),
    ("C_GetAttributeValue", "C_GetAttributeValue, CKA_CLASS"),
    ("C_GenerateRandom", "C_GenerateRandom, 32 bytes"),
)
THREAD_LIBRARIES = ((FRONT, "front"), ("SoftHSM2", "SoftHSM2"), ("OpenSSL", "OpenSSL"))
# The oversubscribed rows (more threads than cores) as the benchmark names them,
# their thread counts, and the locks beside each other.
OVERSUBSCRIBED = ("C_GetSessionInfo, one shared session", "C_OpenSession + C_CloseSession",
                  "C_GetSessionInfo, a schedule set")
OVERSUBSCRIBED_THREADS = (2, 16)
OVERSUBSCRIBED_LOCKS = (("front", "front's OS locks"), ("plain mutexes", "plain pthread mutexes"))


def load(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        record = json.load(f)
    # A row that failed has no figure to compare.
    record["benchmarks"] = [b for b in record["benchmarks"] if not b.get("error_occurred")]
    return record


def compare(record, base, contender, other=None):
    """The contender's time over the base's: (ratio of the medians, ratio of the
    fastest repetitions, difference of the medians in ns), or None when a row is
    missing. The contender may come from another record."""
    if record is None or (other is None and contender is None):
        return None
    family = lambda name: "^" + re.escape(name) + "(?=$|_)"
    lhs = report.filter_benchmark(record, family(base), "row")
    rhs = report.filter_benchmark(other or record, family(contender), "row")
    if not lhs["benchmarks"] or not rhs["benchmarks"]:
        return None
    diff = {d["name"]: d for d in report.get_difference_report(lhs, rhs)}
    if "row" not in diff:
        return None
    runs = diff["row"]["measurements"]
    # With repetitions the median is Google Benchmark's own aggregate; a run of
    # one repetition is its own median.
    middle = diff["row_median"]["measurements"][0] if "row_median" in diff else runs[0]
    scale = report._TIME_UNIT_TO_SECONDS_MULTIPLIER[diff["row"]["time_unit"]] * 1e9
    fastest = min(m["real_time_other"] for m in runs) / min(m["real_time"] for m in runs)
    return (middle["real_time_other"] / middle["real_time"], fastest,
            (middle["real_time_other"] - middle["real_time"]) * scale)


def entry(record, name):
    """The row's median entry (or its one run), or None."""
    if record is None:
        return None
    runs = {b.get("aggregate_name", ""): b for b in record["benchmarks"] if b["run_name"] == name}
    return runs.get("median") or runs.get("")


def nanoseconds(record, name):
    e = entry(record, name)
    if e is None:
        return None
    return e["real_time"] * report._TIME_UNIT_TO_SECONDS_MULTIPLIER[e["time_unit"]] * 1e9


def megabytes(record, name):
    e = entry(record, name)
    return e["bytes_per_second"] / 1e6 if e is not None and "bytes_per_second" in e else None


def thread_row(row, library, n):
    return f"Threads/{row}/{library}/manual_time/threads:{n}"


def thread_counts(record):
    counts = set()
    for b in record["benchmarks"] if record else []:
        m = re.fullmatch(r"Threads/.+/manual_time/threads:(\d+)", b["run_name"])
        if m:
            counts.add(int(m.group(1)))
    return sorted(counts)


def per_second(record, name):
    """Bytes or calls of all threads per second, and which of the two."""
    e = entry(record, name)
    if e is None:
        return None, None
    for unit in ("bytes_per_second", "items_per_second"):
        if unit in e:
            return e[unit], unit
    return None, None


def fairness(record, name):
    """The fewest operations any thread completed in one window over the mean per
    thread and window: the lowest of the repetitions."""
    values = [b["min_over_mean"] for b in record["benchmarks"]
              if b["run_name"] == name and b.get("run_type") == "iteration" and "min_over_mean" in b]
    return min(values) if values else None


def speed(value, unit):
    if value is None:
        return "-"
    if unit == "bytes_per_second":
        return f"{value / 1e6:.0f} MB/s"
    return f"{value / 1e6:.2f} M calls/s" if value >= 1e6 else f"{value / 1e3:.1f} k calls/s"


def thread_table(record, bits):
    counts = thread_counts(record)
    ctx = record["context"]
    lines = [f"The thread rows, {bits}-bit: each thread pinned to its own core (thread i on the i-th of cores "
             f"{ctx.get('thread_cores', '?')}) and in a session of its own (OpenSSL: one context reused per "
             "thread); every digest checked against OpenSSL's one-shot digest after each window. Throughput "
             f"is the bytes or calls of all threads over the wall time of windows of {ctx.get('thread_window_ms', '?')} ms "
             "that the threads start together, each ending when the last thread stops: at one thread the rate, "
             "at more as x the one-thread rate of the same library. In brackets, the fewest operations any "
             "thread completed in one window over the mean per thread and window, the lowest of the repetitions.",
             ""]
    head = ["", ""] + [f"{n} thread{'s' if n > 1 else ''}" for n in counts]
    rows = []
    for row, label in THREAD_ROWS:
        for library, shown in THREAD_LIBRARIES:
            one, _ = per_second(record, thread_row(row, library, 1))
            cells = []
            for n in counts:
                name = thread_row(row, library, n)
                value, unit = per_second(record, name)
                if value is None:
                    cells.append("-")
                    continue
                figure = f"{value / one:.2f} x" if n > 1 and one else speed(value, unit)
                cells.append(f"{figure} ({fixed(fairness(record, name), 2)})")
            if any(c != "-" for c in cells):
                rows.append([label, shown] + cells)
    lines.append(table(head, rows, ["---", "---"] + ["---:"] * len(counts)))
    return lines


def oversubscribed_row(work, locks, n):
    return f"Oversubscribed/{work}/{locks}/on 2 cores/manual_time/threads:{n}"


def counter(record, name, key, pick):
    """A counter of the row's repetitions, the one `pick` chooses (max or min)."""
    values = [b[key] for b in record["benchmarks"]
              if b["run_name"] == name and b.get("run_type") == "iteration" and key in b]
    return pick(values) if values else None


def oversubscribed_table(record, bits):
    if record is None or not any(b["run_name"].startswith("Oversubscribed/") for b in record["benchmarks"]):
        return []
    cores = record["context"].get("thread_cores", "?").split()[:2]
    lines = [f"More threads than cores, {bits}-bit: 2 and then 16 threads, every one allowed only cores "
             f"{' and '.join(cores)}, with the front's OS locks or with the application's plain pthread mutexes "
             "(C_Initialize with the four callbacks); each thread calls in its own session, or in one shared "
             "session, or opens and closes one. The rate is the calls (open + close pairs) of all threads per "
             "second of wall time, the median of the repetitions; in brackets the longest any one call took, "
             "the worst of the repetitions, and the fewest calls of any thread over the run over the mean, the "
             "lowest of the repetitions. The ratio is the 16 threads' rate over the 2 threads'; against plain, "
             "the front's ratio over the plain mutexes' ratio.", ""]
    head = ["", "locks"] + [f"{n} threads" for n in OVERSUBSCRIBED_THREADS] + ["ratio", "against plain"]
    rows = []
    for work in OVERSUBSCRIBED:
        ratio = {}
        for locks, _ in OVERSUBSCRIBED_LOCKS:
            rates = [per_second(record, oversubscribed_row(work, locks, n))[0] for n in OVERSUBSCRIBED_THREADS]
            ratio[locks] = rates[-1] / rates[0] if None not in rates and rates[0] else None
        for locks, shown in OVERSUBSCRIBED_LOCKS:
            cells = []
            for n in OVERSUBSCRIBED_THREADS:
                name = oversubscribed_row(work, locks, n)
                value, unit = per_second(record, name)
                worst = counter(record, name, "worst_wait_ms", max)
                fewest = counter(record, name, "min_over_mean_run", min)
                cells.append("-" if value is None else
                             f"{speed(value, unit)} ({fixed(worst, 1)} ms, {fixed(fewest, 2)})")
            against = (ratio[locks] / ratio["plain mutexes"]
                       if locks == "front" and ratio[locks] is not None and ratio["plain mutexes"] else None)
            rows.append([work, shown] + cells + [fixed(ratio[locks]), fixed(against) if against else ""])
    lines.append(table(head, rows, ["---", "---"] + ["---:"] * (len(head) - 2)))
    return lines


def thread_plot(record, bits, folder):
    """A gnuplot script, its data inline: one panel per row, each library's
    throughput against threads, and the front's one-thread rate times the threads."""
    counts = thread_counts(record)
    script = ['set terminal pngcairo size 1500,1200 font ",10" noenhanced',
              f'set output "{os.path.join(folder, "threads.png")}"',
              'set datafile missing "NaN"',
              "set logscale x 2",
              "set logscale y 10",
              "set xtics (" + ", ".join(f'"{n}" {n}' for n in counts) + ")",
              f"set xrange [{counts[0] * 0.9}:{counts[-1] * 1.1}]",
              'set xlabel "threads"',
              "set grid",
              "set key left top Left reverse",
              # Room above the lines for the key.
              "set offsets 0, 0, graph 0.3, 0",
              "$data << EOD",
              "# threads " + " ".join(f"{row}-{library}" for row, _ in THREAD_ROWS for library, _ in THREAD_LIBRARIES)]
    for n in counts:
        values = []
        for row, _ in THREAD_ROWS:
            for library, _ in THREAD_LIBRARIES:
                value, _ = per_second(record, thread_row(row, library, n))
                values.append("NaN" if value is None else f"{value / 1e6:.4f}")
        script.append(f"{n} " + " ".join(values))
    script += ["EOD", f'set multiplot layout 3,3 title "Throughput of all threads against threads, {bits}-bit; '
               'each thread pinned to its own core and in a session of its own"']
    column = 2
    for row, label in THREAD_ROWS:
        series, unit = [], None
        for k, (library, shown) in enumerate(THREAD_LIBRARIES):
            units = {per_second(record, thread_row(row, library, n))[1] for n in counts} - {None}
            if units:
                unit = units.pop()
                series.append(f'$data using 1:{column + k} with linespoints lc {k + 1} title "{shown}"')
        one, _ = per_second(record, thread_row(row, FRONT, 1))
        if one is not None:
            series.append(f'$data using 1:({one / 1e6:.4f} * $1) with lines dt 2 lc 1 title "front, one thread\'s rate x threads"')
        column += len(THREAD_LIBRARIES)
        if not series:
            continue
        script.append(f'set title "{label}"')
        script.append(f'set ylabel "{"MB/s" if unit == "bytes_per_second" else "million calls/s"}"')
        script.append("plot " + ", ".join(series))
    script.append("unset multiplot")
    return "\n".join(script) + "\n"


def fixed(x, digits=3):
    return "-" if x is None else f"{x:.{digits}f}"


def duration(ns):
    if ns is None:
        return "-"
    if ns >= 10000:
        return f"{ns / 1000:.1f} µs"
    return f"{ns:.0f} ns"


def signed(ns):
    return "-" if ns is None else f"{ns:+.0f} ns"


def rate(mb, digits=1):
    return "-" if mb is None else f"{mb:.{digits}f} MB/s"


def size(n):
    return f"{n // MEGABYTE} MiB" if n >= MEGABYTE else f"{n // 1024} KiB" if n >= 1024 else f"{n} B"


def table(head, rows, align):
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join(align) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines) + "\n"


def ratios(result):
    return [fixed(result[0]), fixed(result[1])] if result else ["-", "-"]


# Rows timed in windows, whose time says nothing.
WINDOWED = ("Threads/", "Oversubscribed/")


def noise(records):
    """Each process's load average as it started and the spread of its repetitions
    (the median and the largest coefficient of variation over its rows)."""
    parts = []
    for label, record in records:
        if record is None:
            continue
        load_avg = record["context"].get("load_avg", [])
        cvs = [b["real_time"] for b in record["benchmarks"]
               if b.get("aggregate_name") == "cv" and not b["run_name"].startswith(WINDOWED)]
        # A thread row's time is its windows' length; its throughput is what varies.
        threaded = [b.get("bytes_per_second", b.get("items_per_second", 0)) for b in record["benchmarks"]
                    if b.get("aggregate_name") == "cv" and b["run_name"].startswith(WINDOWED)]
        spread = ", ".join(f"{what} coefficient of variation median {100 * statistics.median(values):.1f} %, "
                           f"largest {100 * max(values):.1f} %"
                           for what, values in (("repetitions'", cvs), ("the thread rows' throughput's", threaded))
                           if values) or "one repetition"
        parts.append(f"{label}: load average {load_avg[0]:.1f} at the start, {spread}" if load_avg else
                     f"{label}: {spread}")
    return parts


def cpu():
    model, sha = "unknown CPU", "no"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") and model == "unknown CPU":
                    model = line.split(":", 1)[1].strip()
                if line.startswith("flags") and "sha_ni" in line.split():
                    sha = "yes"
    except OSError:
        pass
    return model, sha


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: report.py DIR PLOTDATA [THREADPLOT]")
    folder, plotdata = sys.argv[1:3]
    threadplot = sys.argv[3] if len(sys.argv) == 4 else None
    main_runs = {b: load(os.path.join(folder, f"results-{b}.json")) for b in BITS}
    block_runs = {b: load(os.path.join(folder, f"blocks-{b}.json")) for b in BITS}
    # The block functions by the names the benchmark gave them, as each CPU runs them.
    blocks = []
    for record in block_runs.values():
        for b in record["benchmarks"] if record else []:
            name = re.fullmatch(r"Blocks/SHA1/(\w+)/1048576", b["run_name"])
            if name and name.group(1) not in blocks:
                blocks.append(name.group(1))
    any_record = next((r for r in main_runs.values() if r), None)
    if any_record is None:
        sys.exit(f"no results-64.json or results-32.json in {folder}")

    model, sha = cpu()
    ctx = any_record["context"]
    out = ["# Benchmark results", ""]
    out.append(f"{ctx['date'][:10]}, {model}, {ctx['num_cpus']} CPUs, SHA extensions: {sha}; "
               f"commit {ctx.get('commit', 'unknown')}; `{ctx.get('command', 'unknown')}`. The 64-bit and the 32-bit (-m32) builds each ran "
               "in a process of their own, against OpenSSL of the same width; SoftHSM2 (Debian's, 64-bit) "
               "only beside the 64-bit build.")
    out.append("The record is Google Benchmark's JSON beside this file (results-64.json, results-32.json, "
               "blocks-64.json, blocks-32.json); this page is made from it by bench/report.py.")
    out.append("Ratios are times (lower is faster), except the threads' ratio, which is of throughput. "
               "Each figure is the median of the repetitions; \"fastest\" is the same ratio of each side's "
               "fastest repetition (on a busy machine noise only adds time).")
    out.append("")
    out.append("How noisy the machine was: " + "; ".join(
        noise([(f"{b}-bit", main_runs[b]) for b in BITS] +
              [(f"{b}-bit block functions", block_runs[b]) for b in BITS])) + ".")
    out.append("")

    # The summary, which the README's table copies.
    who = [("VelmorVault", "64"), (FRONT, "64"), ("OpenSSL", "64"), ("SoftHSM2", "64"),
           ("VelmorVault", "32"), (FRONT, "32"), ("OpenSSL", "32")]
    head = [""] + [f"{'front' if w == FRONT else w}{', 32-bit' if b == '32' else ''}" for w, b in who]
    rows = []
    for n, what in ((MEGABYTE, "1 MiB in one C_Digest"), (64, "C_DigestInit + C_Digest of 64 B")):
        for m in MECHANISMS:
            rows.append([f"{'SHA-1' if m == 'SHA1' else m}, {what}"] +
                        [rate(megabytes(main_runs[b], f"Digest/{m}/{w}/{n}"), 0) for w, b in who])
    for c, label in CALLS:
        rows.append([label] + ["" if w == "OpenSSL" else duration(nanoseconds(main_runs[b], f"Call/{c}/{w}"))
                               for w, b in who])
    for n in (1, THREADS):
        for m in MECHANISMS:
            name = f"DigestThreads/{m}/{FRONT}/4096/real_time/threads:{n}"
            rows.append([f"{'SHA-1' if m == 'SHA1' else m}, 4 KiB C_DigestUpdate pieces, {n} thread{'s' if n > 1 else ''}"] +
                        [rate(megabytes(main_runs[b], name), 0) if w == FRONT else "" for w, b in who])
    out.append(table(head, rows, ["---"] + ["---:"] * len(who)))

    head = ["", "64-bit", "fastest", "32-bit", "fastest"]
    align = ["---", "---:", "---:", "---:", "---:"]
    rows = []
    for m in MECHANISMS:
        digest = lambda who, n: f"Digest/{m}/{who}/{n}"
        one = f"Digest/{m}/VelmorVault/{MEGABYTE}"
        rows.append([f"{m} C_Digest of 1 MiB / OpenSSL"] +
                    sum((ratios(compare(main_runs[b], digest("OpenSSL", MEGABYTE), one)) for b in BITS), []))
        rows.append([f"{m} 1 MiB in 4 KiB C_DigestUpdate / one C_Digest"] +
                    sum((ratios(compare(main_runs[b], one, f"DigestIn4KiBPieces/{m}/VelmorVault/{MEGABYTE}"))
                         for b in BITS), []))
        rows.append([f"{m} C_DigestInit + C_Digest of 64 B / OpenSSL"] +
                    sum((ratios(compare(main_runs[b], digest("OpenSSL", 64), digest("VelmorVault", 64)))
                         for b in BITS), []))
    for name in blocks:
        rows.append([f"SHA1 block function {name} alone on 1 MiB / OpenSSL without SHA-NI"] +
                    sum((ratios(compare(block_runs[b], f"Digest/SHA1/OpenSSL/{MEGABYTE}",
                                        f"Blocks/SHA1/{name}/{MEGABYTE}")) for b in BITS), []))
    for m in MECHANISMS:
        # The throughput of eight threads over one's is one thread's time per piece
        # over eight's.
        threads = lambda n: f"DigestThreads/{m}/{FRONT}/4096/real_time/threads:{n}"
        rows.append([f"{m} front, {THREADS} threads / 1 thread, throughput in 4 KiB C_DigestUpdate pieces"] +
                    sum((ratios(compare(main_runs[b], threads(THREADS), threads(1))) for b in BITS), []))
    cheapest = {}
    for b in BITS:
        times = [(nanoseconds(main_runs[b], f"Call/{c}/VelmorVault"), c) for c, _ in CALLS]
        times = [t for t in times if t[0] is not None]
        cheapest[b] = min(times)[1] if times else None
    for c, _ in CALLS:
        rows.append([f"{c}: SoftHSM2 / VelmorVault"] +
                    sum((ratios(compare(main_runs[b], f"Call/{c}/VelmorVault", f"Call/{c}/SoftHSM2"))
                         for b in BITS), []))
    for c, _ in CALLS:
        rows.append([f"{c}: VelmorVault / its cheapest call"] +
                    sum((ratios(compare(main_runs[b], f"Call/{cheapest[b]}/VelmorVault", f"Call/{c}/VelmorVault")
                                if cheapest[b] else None) for b in BITS), []))
    out.append(table(head, rows, align))
    for b in BITS:
        if cheapest[b]:
            out.append(f"The cheapest call of the {b}-bit build was {cheapest[b]}.")
    out.append("")

    out.append("The informational calls, through the module and through the front (its lock, its session "
               "table and the swap of the session's operation record), and the front's cost per call:")
    out.append("")
    head = ["Call", "VelmorVault 64", "front 64", "front − module 64", "SoftHSM2 64",
            "VelmorVault 32", "front 32", "front − module 32"]
    def beside(label, module, front):
        row = [label]
        for b in BITS:
            r = compare(main_runs[b], module, front)
            row += [duration(nanoseconds(main_runs[b], module)), duration(nanoseconds(main_runs[b], front)),
                    signed(r[2] if r else None)]
            if b == "64":
                row.append(duration(nanoseconds(main_runs[b], module.replace("VelmorVault", "SoftHSM2"))))
        return row

    rows = [beside(label, f"Call/{c}/VelmorVault", f"Call/{c}/{FRONT}") for c, label in CALLS]
    rows += [beside(f"{m}, C_DigestInit + C_Digest of {size(n)}", f"Digest/{m}/VelmorVault/{n}",
                    f"Digest/{m}/{FRONT}/{n}") for m in MECHANISMS for n in (64, MEGABYTE)]
    out.append(table(head, rows, ["---"] + ["---:"] * (len(head) - 1)))

    out.append(f"The front with {THREADS} threads, each in a session of its own, against one thread: "
               "C_DigestUpdate of 4 KiB pieces, the bytes of all threads per second of wall time.")
    out.append("")
    head = ["", "1 thread 64", f"{THREADS} threads 64", "ratio 64", "1 thread 32", f"{THREADS} threads 32",
            "ratio 32"]
    rows = []
    for m in MECHANISMS:
        threads = lambda n: f"DigestThreads/{m}/{FRONT}/4096/real_time/threads:{n}"
        row = [m]
        for b in BITS:
            r = compare(main_runs[b], threads(THREADS), threads(1))
            row += [rate(megabytes(main_runs[b], threads(1))), rate(megabytes(main_runs[b], threads(THREADS))),
                    fixed(r[0] if r else None)]
        rows.append(row)
    out.append(table(head, rows, ["---"] + ["---:"] * (len(head) - 1)))

    threaded = [b for b in BITS if thread_counts(main_runs[b])]
    for b in threaded:
        out += thread_table(main_runs[b], b)
    for b in BITS:
        out += oversubscribed_table(main_runs[b], b)

    out.append("Each SHA-1 block function that the CPU runs, alone on 1 MiB, beside OpenSSL's "
               "EVP digest of 1 MiB kept off the SHA extensions (OPENSSL_ia32cap=:~0x20000000), in a process "
               "of its own; the module itself uses the first one that the CPU runs.")
    out.append("")
    head = ["", "64-bit", "32-bit"]
    rows = [[f"block function {name}"] + [rate(megabytes(block_runs[b], f"Blocks/SHA1/{name}/{MEGABYTE}"))
                                          for b in BITS] for name in blocks]
    rows.append(["OpenSSL without SHA-NI"] + [rate(megabytes(block_runs[b], f"Digest/SHA1/OpenSSL/{MEGABYTE}"))
                                             for b in BITS])
    out.append(table(head, rows, ["---", "---:", "---:"]))

    floor = []
    for b in BITS:
        ns = nanoseconds(main_runs[b], "Floor/getenv(DEBUG)")
        if ns is not None:
            floor.append(f"{ns:.0f} ns in the {b}-bit process, with "
                         f"{main_runs[b]['context'].get('environment_variables', '?')} environment variables")
    if floor:
        out.append("Every call first looks up DEBUG: `getenv(\"DEBUG\")` alone took " + "; ".join(floor) + ".")
        out.append("")

    for m in MECHANISMS:
        head = ["Message", f"{m} VelmorVault 64", f"{m} OpenSSL 64", f"{m} SoftHSM2 64",
                f"{m} VelmorVault 32", f"{m} OpenSSL 32"]
        rows = []
        for n in SIZES:
            row = [size(n)]
            for b in BITS:
                for who in ("VelmorVault", "OpenSSL") + (("SoftHSM2",) if b == "64" else ()):
                    row.append(rate(megabytes(main_runs[b], f"Digest/{m}/{who}/{n}")))
            rows.append(row)
        out.append(table(head, rows, ["---:"] * len(head)))

    with open(os.path.join(folder, "results.md"), "w") as f:
        f.write("\n".join(out))

    # One line per size: MB/s of each contender, 64-bit then 32-bit; NaN where a row is missing.
    with open(plotdata, "w") as f:
        columns = [(b, m, who) for b in BITS for m in MECHANISMS for who in ("VelmorVault", "OpenSSL", "SoftHSM2")]
        f.write("# bytes " + " ".join(f"{m}-{who}-{b}" for b, m, who in columns) + "\n")
        for n in SIZES:
            values = [megabytes(main_runs[b], f"Digest/{m}/{who}/{n}") for b, m, who in columns]
            f.write(f"{n} " + " ".join("NaN" if v is None else f"{v:.2f}" for v in values) + "\n")

    if threadplot:
        with open(threadplot, "w") as f:
            if threaded:
                f.write(thread_plot(main_runs[threaded[0]], threaded[0], folder))


if __name__ == "__main__":
    main()
