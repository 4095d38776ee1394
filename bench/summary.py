#!/usr/bin/env python3
"""The targets of the fan-out work, from the JSON files one `make bench` run
wrote into bench/results/, side by side with the limits measured in the
same run: targets.md (a table: figure, target, measured, met or missed by
how much), targets.json, and a PNG per curve drawn by gnuplot.

    bench/summary.py RESULTS_DIR           after bench/run.sh
    bench/summary.py --soak RESULTS_DIR    after bench/run.sh --soak: soak.md, soak_rss.png

A scenario whose JSON is missing (not run, or failed) is reported as such.
Only the standard library; gnuplot draws the charts (a missing gnuplot
leaves the tables and says so).
"""

import json
import os
import shutil
import subprocess
import sys

MIB = 1024 * 1024


def load(out, name):
    path = os.path.join(out, name + ".json")
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def rounds(doc):
    return doc["rounds"] if doc else []


def cores(r):
    return r["extra"].get("cpu_cores_run", 0.0)


def plugin_cores(r):
    """Cores of the plugin's own threads (named zov-geyser-*): its cost without the simulator's, which varies
    from run to run; the whole process when the run did not measure them."""
    return r["extra"].get("plugin_cpu_cores_run", cores(r))


def rate_of(r):
    return r["extra"].get("rate", 0.0)


def delivered(r):
    return sum(s["events"] for s in r["per_subscriber"]) + sum(s["events"] for s in r.get("sparse", []))


def switches(r, key="plugin_context_switches"):
    """Voluntary + involuntary switches during the run: of the plugin's threads, or the whole node process."""
    c = r["extra"].get(key) or {}
    return c.get("voluntary", 0) + c.get("involuntary", 0)


def call(r, key):
    return (r["extra"].get("call_ns") or {}).get(key, 0)


def lost(r):
    """Events a full-feed subscriber missed, and subscriptions the server dropped."""
    return r["gap"] + r["node"]["dropped_backlog"] + r["node"]["dropped_lagged"]


def pace(r):
    """The slowest subscriber's delivered events/s against what the node published for it per second
    of the run: below 1 when it still received after the workload ended (a backlog drained late)."""
    run = r["node"]["run_s"]
    return min((s["events_per_s"] / (s["expected"] / run) for s in r["per_subscriber"] if s["expected"] and run),
               default=0.0)


def keeps_up(r):
    """No gap, no subscriber dropped or undecodable, and every subscriber kept pace (within 5 %)."""
    return (lost(r) == 0 and bool(r["per_subscriber"]) and all(s["undecodable"] == 0 for s in r["per_subscriber"])
            and pace(r) >= 0.95)


def step_verdict(r):
    if keeps_up(r):
        return "ok"
    if lost(r):
        return "gaps"
    return f"late (pace {pace(r):.2f})"


def reference_limit(doc):
    """messages/s of compress_message on one core: the trained set when there is one."""
    if not doc or not doc.get("compression_limit"):
        return None, None
    c = doc["compression_limit"][-1]
    return c["messages_per_s"], c["dictionaries"]


def gnuplot(out, stem, script, data):
    """Writes STEM.dat and STEM.gnuplot into OUT and draws STEM.png."""
    if not shutil.which("gnuplot"):
        return "gnuplot is not installed: no " + stem + ".png"
    with open(os.path.join(out, stem + ".dat"), "w") as f:
        f.write(data)
    head = ("set terminal pngcairo size 1000,520 noenhanced font ',10'\n"
            f"set output '{os.path.join(out, stem + '.png')}'\n"
            f"datafile = '{os.path.join(out, stem + '.dat')}'\n"
            "set grid\nset key top left\n")
    path = os.path.join(out, stem + ".gnuplot")
    with open(path, "w") as f:
        f.write(head + script)
    done = subprocess.run(["gnuplot", path], capture_output=True, text=True)
    return None if done.returncode == 0 else f"gnuplot failed on {path}: {done.stderr.strip()[:300]}"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, target, measured, verdict, limit=""):
        self.rows.append({"figure": figure, "target": target, "measured": measured,
                          "limit_same_run": limit, "verdict": verdict})

    def markdown(self):
        lines = ["| figure | target | measured | limit measured in the same run | verdict |",
                 "|---|---|---|---|---|"]
        for r in self.rows:
            lines.append(f"| {r['figure']} | {r['target']} | {r['measured']} | {r['limit_same_run']} | {r['verdict']} |")
        return "\n".join(lines) + "\n"


def at_most(value, bound, what=""):
    """'met', or by how much the value is over the bound."""
    if value is None:
        return "not run"
    if value <= bound:
        return "met"
    return f"missed{' (' + what + ')' if what else ''}: {value / bound:.3g} × the bound" if bound > 0 else "missed"


def at_least(value, bound):
    if value is None:
        return "not run"
    if value >= bound:
        return "met"
    return f"missed: reaches {value / bound:.2f} of the target"


def us(ns):
    return f"{ns / 1000:.2f} µs"


def call_cost(out, t, charts):
    doc = load(out, "call_cost")
    if not doc:
        t.add("node-thread cost of a call", "p50 ≤ 1 µs, p99 ≤ 5 µs at 0, 1, 16, 64 subscribers", "not run", "not run")
        return
    by_rate = {}
    for r in rounds(doc):
        by_rate.setdefault(rate_of(r), []).append(r)
    settings = doc.get("settings", {})
    apart = (f"; node's threads on CPUs {settings['node_cpus']}, plugin and subscribers on {settings['plugin_cpus']}"
             if settings.get("plugin_cpus") else "")
    data = ""
    for rate, rs in sorted(by_rate.items()):
        rs.sort(key=lambda r: r["subscribers"])
        cells = ", ".join(f"{r['subscribers']}: {us(call(r, 'p50_ns'))} / {us(call(r, 'p99_ns'))}" for r in rs)
        worst50 = max(call(r, "p50_ns") for r in rs)
        worst99 = max(call(r, "p99_ns") for r in rs)
        verdicts = [v for v in (at_most(worst50, 1000, "p50"), at_most(worst99, 5000, "p99")) if v != "met"]
        t.add(f"node-thread call at {rate:.0f} events/s (p50 / p99 by subscribers)",
              "p50 ≤ 1 µs, p99 ≤ 5 µs, flat", cells, "; ".join(verdicts) or "met",
              "no subscriber: " + f"{us(call(rs[0], 'p50_ns'))} / {us(call(rs[0], 'p99_ns'))}" + apart)
        data += f"# rate {rate:.0f}\n" + "".join(
            f"{r['subscribers']} {call(r, 'p50_ns') / 1000} {call(r, 'p99_ns') / 1000} {call(r, 'p99_9_ns') / 1000}\n"
            for r in rs) + "\n\n"
    plots = []
    for i, rate in enumerate(sorted(by_rate)):
        plots.append(f"datafile index {i} using ($1+0.5):2 with linespoints title 'p50 at {rate:.0f}/s'")
        plots.append(f"datafile index {i} using ($1+0.5):3 with linespoints title 'p99 at {rate:.0f}/s'")
    script = ("set title 'Node-thread cost of a plugin call'\nset xlabel 'full-feed subscribers (+0.5, log scale)'\n"
              "set ylabel 'µs per call'\nset logscale xy\nset yrange [0.2:*]\n"
              "set arrow from graph 0, first 1 to graph 1, first 1 nohead dt 2\n"
              "set arrow from graph 0, first 5 to graph 1, first 5 nohead dt 2\n"
              "plot " + ", ".join(plots) + "\n")
    charts.append(gnuplot(out, "call_cost", script, data) or "call_cost.png")


def mainnet(out, t):
    doc = load(out, "mainnet_peak")
    r = rounds(doc)[0] if doc else None
    if not r:
        t.add("mainnet-peak mix to 16 subscribers", "0 gaps, p99 ≤ 2 ms, ≤ 4 cores", "not run", "not run")
        return None
    lat = r["latency_ms"]
    t.add("mainnet-peak mix (3k tx + 60k accounts/s + slots, blocks), 16 subscribers: gaps",
          "0", f"{r['gap']} of {r['expected']} ({100 * r['gap'] / max(1, r['expected']):.2g} %), "
          f"{r['node']['dropped_backlog'] + r['node']['dropped_lagged']} dropped",
          "met" if lost(r) == 0 else "missed", f"node made {r['node']['calls_per_s']:.0f} calls/s")
    t.add("mainnet-peak mix: p99 node call to subscriber decode", "≤ 2 ms",
          f"{lat['p99']:.3g} ms (p50 {lat['p50']:.3g}, p99.9 {lat['p99_9']:.3g})", at_most(lat["p99"], 2))
    t.add("mainnet-peak mix: node CPU", "≤ 4 cores", f"{cores(r):.2f} cores", at_most(cores(r), 4))
    return r


def held_rate(r):
    """The rate a step held its subscribers at: the rate it asked for when the simulator made its calls at
    that rate (its pacing falls a few hundredths of a percent short), else the calls it made."""
    made, asked = r["node"]["calls_per_s"], rate_of(r)
    return asked if asked and made >= 0.995 * asked else made


def best_and_steps(rs):
    """The highest rate of `rs` (sorted by rate) kept up with, and each step's verdict."""
    best = max((held_rate(r) for r in rs if keeps_up(r)), default=0.0)
    return best, ", ".join(f"{rate_of(r) / 1000:.0f}k: {step_verdict(r)}" for r in rs)


def sustained(out, t, limit, limit_name, charts):
    doc = load(out, "sustained")
    if not doc or not limit:
        t.add("sustained without gaps, keeping pace", "1: ≥ 0.8 ×, 16: ≥ 0.5 × the compression limit", "not run", "not run")
        return
    by_count = {}
    for r in rounds(doc):
        by_count.setdefault(r["subscribers"], []).append(r)
    data = ""
    for count, rs in sorted(by_count.items()):
        rs.sort(key=rate_of)
        best, steps = best_and_steps(rs)
        target = 0.8 if count == 1 else 0.5
        # The steps ask for whole events/s, rounded from their fractions of the limit rounded to whole
        # messages/s (run.sh): the step at the target's fraction meets it, though it may be a fraction of
        # an event short of it.
        reached = target if best >= round(target * round(limit)) else best / limit
        t.add(f"sustained without gaps and keeping pace, {count} full-feed subscriber(s)", f"≥ {target} × limit each",
              f"{best:.0f} events/s = {best / limit:.2f} × (steps {steps})", at_least(reached, target),
              f"{limit:.0f} messages/s ({limit_name}, one core)")
        data += f"# {count} subscribers\n" + "".join(
            f"{rate_of(r) / limit} {r['mean_events_per_s'] / limit} {100 * r['gap'] / max(1, r['expected'])}\n" for r in rs) + "\n\n"
    # The same steps with jemalloc in the node and the subscribers' processes:
    # what glibc's malloc costs (not a target; the plugin runs on the node's
    # allocator).
    preloaded = load(out, "sustained_jemalloc")
    if preloaded:
        best, steps = best_and_steps(sorted(rounds(preloaded), key=rate_of))
        t.add("the same, 1 subscriber, jemalloc preloaded into the node and the subscribers", "none: for comparison",
              f"{best:.0f} events/s = {best / limit:.2f} × (steps {steps})", "–",
              f"{limit:.0f} messages/s ({limit_name}, one core)")
    plots = [f"datafile index {i} using 1:2 with linespoints title '{c} subscriber(s): delivered per subscriber'"
             for i, c in enumerate(sorted(by_count))]
    script = ("set title 'Delivered events/s per subscriber against the offered rate (× compression limit)'\n"
              "set xlabel 'offered rate / compression limit'\nset ylabel 'delivered / compression limit'\n"
              "plot x with lines dt 2 title 'all offered', " + ", ".join(plots) + "\n")
    charts.append(gnuplot(out, "sustained", script, data) or "sustained.png")


def by_subscribers(doc):
    """The rounds grouped by subscriber count, in the order they ran: run.sh repeats the rounds of 0 and 1
    subscribers, interleaved, since a round's CPU moves from run to run by about as much as one subscriber
    costs."""
    groups = {}
    for r in rounds(doc):
        groups.setdefault(r["subscribers"], []).append(r)
    return dict(sorted(groups.items()))


def cpu_per_event(out, t, charts):
    groups = by_subscribers(load(out, "cpu_per_event"))
    if 0 not in groups or 1 not in groups:
        t.add("CPU per event, first subscriber", "≤ 10 µs; marginal ≤ 0.25 × the first", "not run", "not run")
        return
    rate = groups[1][0]["node"]["calls_per_s"]
    c = plugin_cores

    def cores_of(n, of=c):
        return median([of(r) for r in groups[n]])

    firsts = [(c(one) - c(base)) / rate * 1e6 for base, one in zip(groups[0], groups[1])]
    first_us = median(firsts)
    counts = list(groups)
    last = counts[-1]
    marginal_us = (cores_of(last) - cores_of(1)) / max(1, last - 1) / rate * 1e6 if last > 1 else None
    repeated = f"; median of {len(firsts)} interleaved pairs: " + ", ".join(f"{x:.1f}" for x in firsts) \
        if len(firsts) > 1 else ""
    whole = "whole node process, cores by subscribers: " + ", ".join(f"{n}: {cores_of(n, cores):.2f}" for n in counts)
    t.add(f"plugin CPU per event, first full-feed subscriber ({rate:.0f} events/s; the plugin's threads)", "≤ 10 µs",
          f"{first_us:.1f} µs ({cores_of(0):.2f} → {cores_of(1):.2f} cores{repeated})", at_most(first_us, 10), whole)
    if marginal_us is not None:
        t.add(f"marginal CPU of one more subscriber (1 → {last})", "≤ 0.25 × the first",
              f"{marginal_us:.1f} µs = {marginal_us / first_us if first_us > 0 else float('inf'):.2f} × the first",
              at_most(marginal_us / first_us if first_us > 0 else float("inf"), 0.25),
              "plugin's threads, cores by subscribers: " + ", ".join(f"{n}: {cores_of(n):.2f}" for n in counts))
    data = "".join(f"{n} {cores_of(n, cores)} {(cores_of(n) - cores_of(0)) / rate * 1e6}\n" for n in counts)
    script = ("set title 'Node CPU at a fixed rate by full-feed subscribers'\nset xlabel 'subscribers'\n"
              "set ylabel 'node cores'\nset y2label 'plugin CPU µs per event above no subscriber'\nset y2tics\n"
              "plot datafile using 1:2 with linespoints title 'node cores', "
              "datafile using 1:3 axes x1y2 with linespoints title 'µs per event'\n")
    charts.append(gnuplot(out, "cpu_per_event", script, data) or "cpu_per_event.png")


def context_switches(out, t, peak):
    rows = []
    for n, rs in by_subscribers(load(out, "cpu_per_event")).items():
        rs = [r for r in rs if delivered(r) > 0]
        if n > 0 and rs:
            rows.append((f"{n} at {rate_of(rs[0]):.0f}/s", median([switches(r) / delivered(r) for r in rs]),
                         median([switches(r, "context_switches") / delivered(r) for r in rs])))
    if peak and delivered(peak) > 0:
        rows.append(("mainnet peak, 16", switches(peak) / delivered(peak),
                     switches(peak, "context_switches") / delivered(peak)))
    if not rows:
        t.add("context switches per delivered event", "≤ 0.05", "not run", "not run")
        return
    worst = max(v for _, v, _ in rows)
    t.add("context switches per delivered event while busy (the plugin's threads, /proc/PID/task)", "≤ 0.05",
          ", ".join(f"{n}: {v:.3f}" for n, v, _ in rows), at_most(worst, 0.05),
          "whole node process, the simulator's paced senders included: "
          + ", ".join(f"{n}: {w:.3f}" for n, _, w in rows))


def stalled(out, t, charts):
    doc = load(out, "stalled")
    r = rounds(doc)[0] if doc else None
    if not r:
        t.add("four stalled subscribers at 60k/s", "RSS ≤ budget + 256 MiB, healthy p99 ≤ 50 ms", "not run", "not run")
        return
    budget = r["extra"].get("max_backlog_bytes", 0) or 1 << 30
    bound_kib = (budget + 256 * MIB) / 1024
    series = r["extra"].get("rss_kib", [])
    peak_kib = max((kib for _, kib in series), default=r["node"]["max_rss_kib"])
    peak_kib = max(peak_kib, r["node"]["max_rss_kib"])
    t.add("4 stalled + 1 healthy at 60k/s: node RSS", f"≤ budget + 256 MiB = {bound_kib / 1024:.0f} MiB",
          f"peak {peak_kib / 1024:.0f} MiB; {r['node']['dropped_backlog']} dropped for their backlog",
          at_most(peak_kib / 1024, bound_kib / 1024), f"max_backlog_bytes {budget / MIB:.0f} MiB")
    healthy = r["per_subscriber"][0] if r["per_subscriber"] else None
    if healthy:
        t.add("4 stalled: the healthy subscriber's p99 delay", "≤ 50 ms",
              f"{healthy['latency_ms']['p99']:.3g} ms (max {healthy['latency_ms']['max']:.3g}), gap {healthy['gap']}",
              at_most(healthy["latency_ms"]["p99"], 50))
    data = "".join(f"{s} {kib / 1024}\n" for s, kib in series)
    script = ("set title 'Node RSS with 4 stalled full-feed subscribers and 1 healthy one at 60k events/s'\n"
              "set xlabel 'seconds'\nset ylabel 'MiB'\nset yrange [0:*]\n"
              f"plot datafile using 1:2 with lines lw 2 title 'node RSS', {bound_kib / 1024} with lines dt 2 title 'budget + 256 MiB'\n")
    charts.append(gnuplot(out, "stalled_rss", script, data) or "stalled_rss.png")


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def repeats(out, name):
    """The runs of `name` that run.sh ran one after the other: NAME, then NAME_2, NAME_3, ... while their
    files exist."""
    names = [name]
    while os.path.exists(os.path.join(out, f"{name}_{len(names) + 1}.json")):
        names.append(f"{name}_{len(names) + 1}")
    return names


def pair_names(out, base_name, with_name):
    """The pairs run.sh ran one after the other: NAME, then NAME_2, NAME_3, ... while both files exist."""
    return list(zip(repeats(out, base_name), repeats(out, with_name)))


def difference(out, t, base_name, with_name, figure, bound):
    """What the subscribers of `with_name` cost over `base_name`. Each run's CPU moves by a few hundredths of
    a core from run to run, as much as some of these figures, so the pair runs several times, interleaved,
    and the figure is the median of the differences."""
    found = []
    for b_name, w_name in pair_names(out, base_name, with_name):
        base, other = load(out, b_name), load(out, w_name)
        if base and other:
            found.append((rounds(base)[0], rounds(other)[0]))
    if not found:
        t.add(figure, f"≤ {bound} core", "not run", "not run")
        return
    diffs = [plugin_cores(rw) - plugin_cores(rb) for rb, rw in found]
    whole = [cores(rw) - cores(rb) for rb, rw in found]
    b = median([plugin_cores(rb) for rb, _ in found])
    w = median([plugin_cores(rw) for _, rw in found])
    d = median(diffs)
    spread = f"; median of {len(found)} interleaved pairs: " + ", ".join(f"{x:.3f}" for x in diffs) \
        if len(found) > 1 else ""
    t.add(figure + " (the plugin's threads)", f"≤ {bound} core",
          f"{d:.3f} cores ({b:.3f} without, {w:.3f} with{spread})", at_most(d, bound),
          f"whole node process: {median(whole):.3f} cores ({median([cores(rb) for rb, _ in found]):.3f} without, "
          f"{median([cores(rw) for _, rw in found]):.3f} with)")


def quic_pairs(out):
    """The QUIC pairs run.sh ran one after the other (quic_reference, quic_reference_2, ...), each with the
    sample pair's figures and ours from the run just before it."""
    found = [load(out, name) for name in repeats(out, "quic_reference")]
    return [ref for ref in found if ref and "ours_mb_per_s" in ref]


def quic(out, t):
    """Ours against the sample pair. Either side's CPU per byte moves by a fifth from run to run, so the pair
    runs several times, interleaved, and each figure is the median of the pairs' ratios."""
    found = quic_pairs(out)
    if not found:
        t.add("QUIC bulk transfer", "CPU/byte ≤ the sample pair's, throughput ≥ 1.5 ×", "not run", "not run")
        return
    repeated = len(found) > 1

    def pairs_of(key):
        return f"; median of {len(found)} interleaved pairs: " + ", ".join(f"{r[key]:.2f}" for r in found) \
            if repeated else ""

    pair = (f"sample pair {median([r['mb_per_s'] for r in found]):.1f} MB/s, "
            f"{median([r['cpu_ns_per_byte'] for r in found]):.2f} ns/byte"
            + (" (medians)" if repeated else ""))
    with_cpu = [r for r in found if "ours_cpu_ns_per_byte" in r]
    if with_cpu:
        ratio = median([r["cpu_ratio"] for r in with_cpu])
        ours = median([r["ours_cpu_ns_per_byte"] for r in with_cpu])
        t.add("QUIC bulk: CPU per byte, ours / sample pair", "≤ 1",
              f"{ours:.3f} ns/byte = {ratio:.2f} ×{pairs_of('cpu_ratio')}", at_most(ratio, 1), pair)
    ratio = median([r["ratio"] for r in found])
    t.add("QUIC bulk: throughput, ours / sample pair", "≥ 1.5",
          f"{median([r['ours_mb_per_s'] for r in found]):.1f} MB/s = {ratio:.2f} ×{pairs_of('ratio')}",
          at_least(ratio, 1.5), pair)


def summarize(out):
    t = Table()
    charts = []
    full = load(out, "e2e_load")
    limit, limit_name = reference_limit(full)
    call_cost(out, t, charts)
    peak = mainnet(out, t)
    sustained(out, t, limit, limit_name, charts)
    cpu_per_event(out, t, charts)
    context_switches(out, t, peak)
    stalled(out, t, charts)
    difference(out, t, "idle_base", "idle_1000", "1,000 idle connections (slots only, 100 events/s)", 0.1)
    difference(out, t, "sparse_base", "sparse_1", "one subscriber matching 1 % (block metadata) at 20k/s", 0.05)
    quic(out, t)
    text = ("Every figure below comes from one `make bench` run; the limits in the fourth column were measured in "
            "the same run. Compression limit: " + (f"{limit:.0f} messages/s ({limit_name}) on one core.\n\n" if limit else "not measured.\n\n")
            + t.markdown() + "\nCharts: " + ", ".join(c for c in charts if c) + "\n")
    with open(os.path.join(out, "targets.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "targets.json"), "w") as f:
        json.dump({"compression_limit_messages_per_s": limit, "compression_limit_dictionaries": limit_name,
                   "targets": t.rows, "charts": charts}, f, indent=2)
    print(text)


def soak(out):
    doc = load(out, "soak")
    err_path = os.path.join(out, "soak.err")
    errors = open(err_path).read() if os.path.exists(err_path) else ""
    if not doc:
        text = "# Soak\n\nNo result: the run did not complete.\n\n```\n" + errors[-2000:] + "\n```\n"
    else:
        r = rounds(doc)[0]
        series = r["extra"].get("rss_kib", [])
        healthy = r["per_subscriber"]
        worst = r["extra"].get("call_ns", {})
        churn = r["extra"].get("churn", {})
        rss = [kib / 1024 for _, kib in series]
        text = ("# Soak\n\n"
                f"{r['node']['run_s']:.0f} s of the mainnet-peak mix at {r['node']['calls_per_s']:.0f} calls/s; "
                f"{len(healthy)} healthy subscribers, {r['extra']['stalled']} stalled, {r['extra']['malformed']} "
                f"malformed each cycle, churn {json.dumps(churn)}.\n\n"
                f"- node exit: {r['node']['exit']} (crashes: {0 if r['node']['exit'] == 'exit 0' else 1})\n"
                f"- gaps seen by the healthy subscribers: {r['gap']} of {r['expected']}; ends: "
                f"{sorted(set(s['end'] for s in healthy))}\n"
                f"- subscriptions the server dropped: {r['node']['dropped_backlog']} for their backlog, "
                f"{r['node']['dropped_lagged']} lagged\n"
                f"- node RSS: first {rss[0] if rss else 0:.0f} MiB, peak {max(rss, default=0):.0f} MiB, "
                f"last {rss[-1] if rss else 0:.0f} MiB\n"
                f"- node call: p50 {worst.get('p50_ns', 0)} ns, p99 {worst.get('p99_ns', 0)} ns, worst "
                f"{worst.get('max_ns', 0) / 1e6:.2f} ms\n"
                f"- latency node to decode: p50 {r['latency_ms']['p50']:.3g} ms, p99 {r['latency_ms']['p99']:.3g} ms, "
                f"max {r['latency_ms']['max']:.3g} ms\n")
        data = "".join(f"{s} {kib / 1024}\n" for s, kib in series)
        bound_mib = (r["extra"].get("max_backlog_bytes", 0) or 1 << 30) / MIB + 256
        script = ("set title 'Soak: node RSS over time'\nset xlabel 'seconds'\nset ylabel 'MiB'\nset yrange [0:*]\n"
                  f"plot datafile using 1:2 with lines lw 2 title 'node RSS', {bound_mib} with lines dt 2 "
                  "title 'budget + 256 MiB'\n")
        chart = gnuplot(out, "soak_rss", script, data)
        text += "\nChart: " + (chart or "soak_rss.png") + "\n"
    with open(os.path.join(out, "soak.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and args[0] == "--soak" and len(args) == 2:
        soak(args[1])
    elif len(args) == 1:
        summarize(args[0])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
