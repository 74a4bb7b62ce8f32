"""The benchmark chart, drawn with matplotlib on the Agg backend."""

from __future__ import annotations

from bench_cases import LIB_LABEL


def render_chart(results, cases, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(3, 2, figsize=(13, 13.5), gridspec_kw={"height_ratios": [1.25, 1, 0.7]})
    colors = {
        "module": "#1f77b4",
        "module_ordinary": "#aec7e8",
        "logging": "#7f7f7f",
        "picologging": "#2ca02c",
        "loguru": "#9467bd",
        "floor": "#d9d9d9",
        "structlog": "#ff7f0e",
        "json": "#d9d9d9",
    }

    def bars(ax, groups, title, xlabel, digits=1):
        labels, medians, lows, highs, cols = [], [], [], [], []
        for group, short in groups:
            for case in cases:
                res = results.get(case.name, {})
                if case.group != group or "summary" not in res:
                    continue
                s = res["summary"]
                labels.append(f"{short}: {case.label}" if short else case.label)
                medians.append(s["median"])
                lows.append(max(s["median"] - s["min"], 0))
                highs.append(max(s["max"] - s["median"], 0))
                cols.append(colors.get(case.lib, "#aaaaaa"))
        ypos = list(range(len(labels)))[::-1]
        ax.barh(ypos, medians, xerr=[lows, highs], color=cols, edgecolor="black", linewidth=0.5, capsize=2)
        ax.set_yticks(ypos)
        ax.set_yticklabels(labels, fontsize=8)
        ax.set_xlabel(xlabel, fontsize=9)
        ax.set_title(title, fontsize=10)
        right = max([m + h for m, h in zip(medians, highs)] or [1])
        for y, m, h in zip(ypos, medians, highs):
            ax.text(m + h + right * 0.01, y, f"{m:.{digits}f}", va="center", fontsize=7)
        ax.set_xlim(0, right * 1.12)
        ax.grid(axis="x", alpha=0.3)

    per_record = "µs per record (median; whiskers: min to max); lower is better"
    bars(axes[0][0], [("record", "DEBUG level"), ("gui", "+callback")], "Per record: console + file", per_record)
    bars(
        axes[0][1],
        [("info_at_info", "INFO admitted"), ("debug_rejected", "DEBUG rejected"), ("structured", "JSON")],
        "File level INFO; structured records",
        per_record,
    )

    ax = axes[1][0]
    for lib in ("module", "logging", "floor"):
        xs, ys, lo, hi = [], [], [], []
        for threads in (1, 2, 4, 8):
            res = results.get(f"threads{threads}.{lib}", {})
            if "summary" in res:
                s = res["summary"]
                xs.append(threads)
                ys.append(s["median"] / 1000)
                lo.append((s["median"] - s["min"]) / 1000)
                hi.append((s["max"] - s["median"]) / 1000)
        if xs:
            ax.errorbar(xs, ys, yerr=[lo, hi], marker="o", capsize=3, label=LIB_LABEL[lib], color=colors[lib])
    ax.set_xscale("log", base=2)
    ax.set_xticks([1, 2, 4, 8])
    ax.set_xticklabels(["1", "2", "4", "8"])
    ax.set_xlabel("threads logging at once", fontsize=9)
    ax.set_ylabel("thousand records/s, all threads together", fontsize=9)
    ax.set_ylim(bottom=0)
    ax.set_title("Thread scaling: total throughput (higher is better)", fontsize=10)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)

    ax = axes[1][1]
    for mode, marker in (("scan", "o"), ("prune", "s")):
        xs, ys = [], []
        for files in (1000, 10000, 100000):
            res = results.get(f"retention_{mode}{files}.module", {})
            if "summary" in res:
                xs.append(files)
                ys.append(res["summary"]["median"])
        if xs:
            label = "scan: nothing to delete" if mode == "scan" else "prune: all but 5 deleted"
            ax.plot(xs, ys, marker=marker, label=label)
            for x, y in zip(xs, ys):
                ax.annotate(f"{y:,.0f} ms", (x, y), textcoords="offset points", xytext=(5, -12), fontsize=7)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("matching files in the log directory", fontsize=9)
    ax.set_ylabel("milliseconds per pass (median)", fontsize=9)
    ax.set_title("Retention pass, force_cleanup() (loggerModule)", fontsize=10)
    ax.grid(alpha=0.3, which="both")
    ax.legend(fontsize=8, loc="upper left")

    bars(
        axes[2][0],
        [("rollover", "")],
        "One rollover with 50 backups",
        "milliseconds (median); lower is better\n"
        "unrelated files slow loggerModule: it lists the directory to find its backups,\n"
        "where logging renames its numbered backups and lists nothing",
        2,
    )

    ax = axes[2][1]
    mem = results.get("memory.module", {})
    if mem.get("checkpoints"):
        marks = list(mem["checkpoints"].items())
        xs = [f"{int(k):,} records" for k, _ in marks]
        rss = [cp["rss_mb"] or 0 for _, cp in marks]
        ax.bar(xs, rss, color=colors["module"], edgecolor="black", linewidth=0.5, width=0.5)
        for i, (_, cp) in enumerate(marks):
            ax.text(i, (cp["rss_mb"] or 0), f"{cp['rss_mb'] or 0:.1f} MB\n{cp['blocks']:,} blocks",
                    ha="center", va="bottom", fontsize=8)
        ax.set_ylim(0, max(rss + [1]) * 1.35)
        ax.set_ylabel("resident set size (MB)", fontsize=9)
    imp = results.get("import.module", {})
    if "summary" in imp:
        ax.text(0.98, 0.95, f"import loggerModule: {imp['summary']['median']:.1f} ms wall clock",
                transform=ax.transAxes, ha="right", va="top", fontsize=8)
    ax.set_title("Memory of one process logging (loggerModule)", fontsize=10)
    ax.grid(axis="y", alpha=0.3)

    fig.suptitle("loggerModule benchmarks (fresh process per case and round)", fontsize=12)
    fig.text(
        0.5, 0.005,
        '"loggerModule": its direct road, which writes the line natively when nothing could tell the difference; '
        '"ordinary road": the same Logger, every record through logging\'s own code',
        ha="center", va="bottom", fontsize=8)
    fig.tight_layout(rect=(0, 0.015, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)
