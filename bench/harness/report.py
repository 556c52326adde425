"""Turns measured samples into the benchmark's tables and verdicts.

Every figure is the median over a program's runs. Ratios are credit-migrate's
figure divided by the other program's, so below 1 means credit-migrate takes
less (wall time, CPU, memory) and above 1 means it does more (documents per
second).
"""

import dataclasses
import statistics

TOOL = "credit-migrate"
BATCHED_TOOL = "credit-migrate --batch-size"
BASELINE_TOOL = "credit-migrate (baseline binary)"
FLOOR = "floor (libmongoc)"
READ_FLOOR = "floor with reads (libmongoc)"
BULK_FLOOR = "bulk floor (libmongoc)"
BULK_READ_FLOOR = "bulk floor with reads (libmongoc)"
# The batched tool's speed targets against the fastest peer, by the round
# trip (ms) they are set for.
BATCHED_SPEEDUP_TARGETS = {2: 10, 5: 20}
MIB = 1024 * 1024


@dataclasses.dataclass
class Figures:
    program: str
    runs: int
    documents: int
    wall_seconds: float
    documents_per_second: float
    cpu_per_10k: float
    peak_rss_bytes: float
    server_cpu_seconds: float


def medians(samples):
    """Figures per program, in the order the programs first appear."""
    by_program = {}
    for sample in samples:
        by_program.setdefault(sample.program, []).append(sample)
    figures = []
    for program, runs in by_program.items():
        figures.append(
            Figures(
                program=program,
                runs=len(runs),
                documents=int(statistics.median(s.documents for s in runs)),
                wall_seconds=statistics.median(s.wall_seconds for s in runs),
                documents_per_second=statistics.median(s.documents / s.wall_seconds for s in runs),
                cpu_per_10k=statistics.median(s.cpu_seconds / s.documents * 10_000 for s in runs),
                peak_rss_bytes=statistics.median(s.peak_rss_bytes for s in runs),
                server_cpu_seconds=statistics.median(s.server_cpu_seconds for s in runs),
            )
        )
    return figures


def _rows(figures):
    header = ["program", "runs", "documents", "wall s", "docs/s", "client CPU s / 10k docs", "peak RSS MiB", "server CPU s"]
    rows = [
        [
            f.program,
            str(f.runs),
            str(f.documents),
            f"{f.wall_seconds:.2f}",
            f"{f.documents_per_second:,.0f}",
            f"{f.cpu_per_10k:.3f}",
            f"{f.peak_rss_bytes / MIB:.1f}",
            f"{f.server_cpu_seconds:.2f}",
        ]
        for f in figures
    ]
    return header, rows


def _ratio_rows(figures, subject=TOOL):
    tool = next((f for f in figures if f.program == subject), None)
    if tool is None:
        return None, []
    header = [f"{subject} / program", "wall", "docs/s", "client CPU / doc", "peak RSS"]
    rows = []
    for other in figures:
        if other is tool:
            continue
        rows.append(
            [
                other.program,
                f"{tool.wall_seconds / other.wall_seconds:.3f}",
                f"{tool.documents_per_second / other.documents_per_second:.3f}",
                f"{tool.cpu_per_10k / other.cpu_per_10k:.3f}",
                f"{tool.peak_rss_bytes / other.peak_rss_bytes:.3f}",
            ]
        )
    return header, rows


def _text_table(header, rows):
    widths = [max(len(cell) for cell in column) for column in zip(header, *rows)]
    def line(cells):
        return "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))
    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in rows])


def _markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def table(header, rows, markdown=False):
    """Any table, in the same two renderings."""
    return (_markdown_table if markdown else _text_table)(header, rows)


def tables(figures, markdown=False):
    render = _markdown_table if markdown else _text_table
    parts = [render(*_rows(figures))]
    for subject in (TOOL, BATCHED_TOOL):
        ratio_header, ratio_rows = _ratio_rows(figures, subject)
        if ratio_rows:
            parts.append(render(ratio_header, ratio_rows))
    return "\n\n".join(parts)


def verdicts(figures, peers):
    """The targets credit-migrate is held to, each as (met, text)."""
    by_name = {f.program: f for f in figures}
    tool, floor = by_name.get(TOOL), by_name.get(FLOOR)
    peer_figures = [by_name[p] for p in peers if p in by_name]
    if tool is None or floor is None or not peer_figures:
        return []
    fastest = min(peer_figures, key=lambda f: f.wall_seconds)
    results = []
    limit = floor.wall_seconds * 1.10
    results.append((tool.wall_seconds <= limit,
                    f"wall time within 10% of the floor: {tool.wall_seconds:.2f} s against at most {limit:.2f} s "
                    f"({tool.wall_seconds / floor.wall_seconds - 1:+.1%})"))
    read_floor = by_name.get(READ_FLOOR)
    if read_floor is not None:
        limit = read_floor.wall_seconds * 1.10
        results.append((tool.wall_seconds <= limit,
                        f"(beyond the targets) wall time within 10% of the floor with reads: "
                        f"{tool.wall_seconds:.2f} s against at most {limit:.2f} s "
                        f"({tool.wall_seconds / read_floor.wall_seconds - 1:+.1%})"))
    results.append((tool.wall_seconds <= fastest.wall_seconds,
                    f"no slower than the fastest peer ({fastest.program}): {tool.wall_seconds:.2f} s against "
                    f"{fastest.wall_seconds:.2f} s"))
    results.append((tool.cpu_per_10k <= fastest.cpu_per_10k / 3,
                    f"client CPU per document at most a third of {fastest.program}'s: {tool.cpu_per_10k:.3f} s "
                    f"against at most {fastest.cpu_per_10k / 3:.3f} s per 10k documents "
                    f"({tool.cpu_per_10k / fastest.cpu_per_10k:.2f} of it)"))
    results.append((tool.peak_rss_bytes < fastest.peak_rss_bytes,
                    f"peak memory below {fastest.program}'s: {tool.peak_rss_bytes / MIB:.1f} MiB against "
                    f"{fastest.peak_rss_bytes / MIB:.1f} MiB"))
    return results


def batched_verdicts(figures, peers, round_trip_ms, batch_size, bytes_per_document):
    """The batched mode's targets, each as (met, text); met is None for a
    figure given only so that the others can be read."""
    by_name = {f.program: f for f in figures}
    batched, single = by_name.get(BATCHED_TOOL), by_name.get(TOOL)
    peer_figures = [by_name[p] for p in peers if p in by_name]
    if batched is None or single is None or not peer_figures:
        return []
    results = []
    fastest = min(peer_figures, key=lambda f: f.wall_seconds)
    speedup = fastest.wall_seconds / batched.wall_seconds
    target = BATCHED_SPEEDUP_TARGETS.get(round_trip_ms)
    text = (f"batched {speedup:.1f}x faster than the fastest peer ({fastest.program}): "
            f"{batched.wall_seconds:.2f} s against {fastest.wall_seconds:.2f} s")
    if target is None:
        results.append((None, text + " (no target at this round trip)"))
    else:
        results.append((speedup >= target, text + f" (target: at least {target}x)"))
    results.append((None, f"batched {single.wall_seconds / batched.wall_seconds:.1f}x faster than single inserts: "
                          f"{batched.wall_seconds:.2f} s against {single.wall_seconds:.2f} s"))
    bulk, bulk_reads = by_name.get(BULK_FLOOR), by_name.get(BULK_READ_FLOOR)
    if bulk is not None and bulk_reads is not None:
        reads = max(bulk_reads.wall_seconds - bulk.wall_seconds, 0.0)
        results.append((None, f"reading the old collections takes about {reads:.2f} s (bulk floor with reads less "
                              f"bulk floor), {reads / batched.wall_seconds:.0%} of the batched run"))
        limit = bulk_reads.wall_seconds * 1.25
        results.append((batched.wall_seconds <= limit,
                        f"batched wall time within 25% of the bulk floor with reads: {batched.wall_seconds:.2f} s "
                        f"against at most {limit:.2f} s ({batched.wall_seconds / bulk_reads.wall_seconds - 1:+.1%})"))
    one_batch = batch_size * bytes_per_document
    limit = single.peak_rss_bytes + one_batch
    results.append((batched.peak_rss_bytes <= limit,
                    f"batched peak memory at most single inserts' plus one batch ({batch_size:,} documents, "
                    f"{one_batch / MIB:.2f} MiB): {batched.peak_rss_bytes / MIB:.1f} MiB against at most "
                    f"{limit / MIB:.1f} MiB"))
    return results


def verdict_line(met, text, markdown=False):
    if markdown:
        return f"- {'note' if met is None else 'met' if met else '**missed**'}: {text}"
    return ("note:   " if met is None else "met:    " if met else "MISSED: ") + text


def fit_line(points):
    """Least-squares fit of peak RSS against a count (old orders, users):
    (fixed bytes, bytes per one more, worst relative residual)."""
    xs = [float(x) for x, _ in points]
    ys = [float(y) for _, y in points]
    slope, intercept = statistics.linear_regression(xs, ys)
    worst = max(abs(y - (intercept + slope * x)) / y for x, y in zip(xs, ys))
    return intercept, slope, worst


# What a scaling table counts, by the name of its axis: the column's
# header and one of them.
SCALING_AXES = {"orders": ("old orders", "order"), "users": ("users", "user")}


def scaling_table(points, markdown=False, axis="orders"):
    column, one = SCALING_AXES[axis]
    intercept, slope, worst = fit_line(points) if len(points) >= 2 else (0.0, 0.0, 0.0)
    header = [column, "peak RSS MiB", f"bytes per {one} beyond the fixed cost"]
    rows = []
    for count, rss in points:
        per_one = (rss - intercept) / count if len(points) >= 2 else rss / count
        rows.append([f"{count:,}", f"{rss / MIB:.1f}", f"{per_one:.0f}"])
    render = _markdown_table if markdown else _text_table
    text = render(header, rows)
    if len(points) >= 2:
        text += (f"\n\nFit: peak RSS = {intercept / MIB:.1f} MiB + {slope:.0f} bytes x {axis} "
                 f"(worst point {worst:.1%} off the line)")
    return text
