#!/usr/bin/python3
"""Draws the ratios of perf/compare.sh's table as an SVG (or, named .png, a PNG) bar chart: one group of bars per workload,
one bar per peer, each bar the peer's time over Wispmark's (above 1: Wispmark is faster).

    perf/lib/ratio_chart.py TABLE.md CHART.svg [TITLE]

TABLE.md is compare.sh's output, or any text that holds its Markdown table; the rows without
ratios (the bare reads, or a peers-only run) are left out. The chart is written under a temporary
name and renamed when complete. Needs matplotlib (Debian: python3-matplotlib).
"""

import os
import re
import sys
import tempfile

RATIO = re.compile(r"\(x(\d+(?:\.\d+)?)\)")


def read_table(lines):
    """Returns (peers, rows): the peer columns in table order, and per row (label, {peer: ratio})."""
    header = None
    rows = []
    for line in lines:
        line = line.strip()
        if not line.startswith("|"):
            if header is not None:
                break   # the end of the table
            continue
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if header is None:
            if "workload" in cells and "Wispmark s" in cells:
                header = cells
            continue
        if set("".join(cells)) <= set("- "):
            continue
        if len(cells) != len(header):
            raise ValueError(f"a row of {len(cells)} cells under a header of {len(header)}: {line[:80]}")
        row = dict(zip(header, cells))
        ratios = {}
        for column, cell in row.items():
            match = RATIO.search(cell)
            if column.endswith(" s") and column != "Wispmark s" and match:
                ratios[column[:-2]] = float(match.group(1))
        if ratios:
            rows.append((f"{row['workload']}\n{row['file']}", ratios))
    if header is None:
        raise ValueError("no table with the columns 'workload' and 'Wispmark s'")
    peers = [column[:-2] for column in header
             if column.endswith(" s") and column != "Wispmark s" and any(column[:-2] in r for _, r in rows)]
    return peers, rows


def draw(peers, rows, path, title):
    import matplotlib
    matplotlib.use("Agg")
    matplotlib.rcParams["svg.fonttype"] = "none"   # text as text: a far smaller SVG
    matplotlib.rcParams["svg.hashsalt"] = "compare"
    import matplotlib.pyplot as pyplot

    figure, axes = pyplot.subplots(figsize=(9, 0.5 * len(rows) + 1.8))
    colours = {peer: f"C{index}" for index, peer in enumerate(peers)}
    height = 0.8 / max(1, max(len(ratios) for _, ratios in rows))
    labelled = set()
    largest = 1.0
    for row_index, (_, ratios) in enumerate(rows):
        present = [peer for peer in peers if peer in ratios]   # each row's bars sit together
        for index, peer in enumerate(present):
            position = row_index + (index - (len(present) - 1) / 2) * height
            bars = axes.barh([position], [ratios[peer]], height=height, color=colours[peer],
                             label=None if peer in labelled else peer)
            labelled.add(peer)
            axes.bar_label(bars, labels=[f"x{ratios[peer]:g}"], fontsize=6, padding=2)
            largest = max(largest, ratios[peer])
    axes.set_yticks(range(len(rows)), [label for label, _ in rows], fontsize=7)
    axes.invert_yaxis()
    axes.set_xscale("log")
    axes.set_xlim(0.5, largest * 4)   # room for the value behind the longest bar
    axes.axvline(1, color="black", linewidth=0.8)
    axes.set_xlabel("peer time / Wispmark time (log scale; above 1: Wispmark is faster)")
    axes.set_title(title, fontsize=10)
    axes.grid(True, axis="x", which="major", alpha=0.3)
    axes.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False)
    figure.tight_layout()

    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(handle, "wb") as stream:
            if path.endswith(".png"):
                figure.savefig(stream, format="png", dpi=120, bbox_inches="tight")
            else:
                figure.savefig(stream, format="svg", metadata={"Date": None}, bbox_inches="tight")
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main():
    if len(sys.argv) not in (3, 4):
        print("usage: perf/lib/ratio_chart.py TABLE.md CHART.svg [TITLE]", file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], encoding="utf-8") as stream:
            peers, rows = read_table(stream)
    except (OSError, ValueError) as error:
        print(f"ratio_chart: {sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    if not rows:
        print(f"ratio_chart: {sys.argv[1]}: no row with a ratio to draw", file=sys.stderr)
        return 1
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("ratio_chart: needs matplotlib (Debian: python3-matplotlib)", file=sys.stderr)
        return 1
    draw(peers, rows, sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else "Wispmark against its peers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
