#!/usr/bin/python3
"""The table of bench/http_compare.sh, from the runs it recorded.

  http_table.py RESULTS

RESULTS has one line per run:
  CONNS SERVER ROUND THREADS RPS P50_MS P99_MS REQUESTS SERVED OPENED CPU_US WRK_BUSY
with "-" where a figure does not apply (the direct calls have no connections,
no server process and no wrk). SERVER is zefhost, nginx, httplib, direct, or
nginx+1: nginx again with one more wrk thread, to show whether wrk is the
limit.

For each row and server: the median of its rounds, the spread of req/s
(lowest to highest), and the ratios of the medians. A server that left some
of wrk's connections unanswered in any round has its req/s marked. wrk gives
each thread CONNS / THREADS connections, rounded down, so at 256 connections
and 12 threads it opens 252: those are the ones that must be answered.
"""
import statistics
import sys
from collections import defaultdict

SERVERS = ["zefhost", "nginx", "nginx+1", "httplib", "direct"]
# nginx rising by more than this with one more wrk thread means wrk, not the
# server, held the figure back.
WRK_LIMIT_RISE = 1.05


def number(text):
    return None if text == "-" else float(text)


def kilo(value):
    if value is None:
        return "-"
    return f"{value / 1000:.1f}k" if value >= 1000 else f"{value:.0f}"


def fixed(value, digits):
    return "-" if value is None else f"{value:.{digits}f}"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main(path):
    runs = defaultdict(list)
    with open(path) as results:
        for line in results:
            f = line.split()
            if not f:
                continue
            runs[(int(f[0]), f[1])].append({
                "threads": f[3], "rps": number(f[4]), "p50": number(f[5]),
                "p99": number(f[6]), "served": number(f[8]),
                "opened": number(f[9]), "cpu": number(f[10]),
                "busy": number(f[11]), "conns": int(f[0])})
    rounds = max((len(r) for r in runs.values()), default=0)
    # Other zefhost programs measured beside this build's (ZEF_BENCH_OTHERS).
    servers = SERVERS[:1] + sorted({s for _, s in runs if s.startswith("zef:")}) + SERVERS[1:]
    print(f"served \"get\": median of {rounds} rounds per row, run in rotating order; "
          "spread = lowest-highest req/s")
    header = (f"{'conns':>5}  {'server':<14} {'wrk -t':>6} {'req/s':>8} {'spread':>15} "
              f"{'p50 ms':>7} {'p99 ms':>7} {'answered':>9} {'CPU us/get':>10} "
              f"{'wrk busy':>8} {'x nginx':>7} {'x httplib':>9} {'x direct':>8}")
    print(header)
    notes = []
    for conns in sorted({c for c, _ in runs}):
        medians = {}
        for server in servers:
            got = runs.get((conns, server))
            if not got:
                continue
            rps = [r["rps"] for r in got]
            medians[server] = median(rps)
            answered = "-"
            mark = ""
            if got[0]["opened"] is not None:
                threads = int(got[0]["threads"])
                opens = conns // threads * threads
                if opens != conns:
                    note = (f"{conns} connections: wrk with {threads} threads opens {opens} "
                            f"({conns // threads} per thread)")
                    if note not in notes:
                        notes.append(note)
                worst = min(got, key=lambda r: (r["served"], r["opened"]))
                answered = f"{worst['served']:.0f}/{opens}"
                if worst["served"] < opens or worst["opened"] < opens:
                    mark = "*"
                    notes.append(f"* {server} at {conns} connections: in its worst round "
                                 f"{worst['served']:.0f} of wrk's {opens} connections were "
                                 f"answered ({worst['opened']:.0f} open); its req/s come from "
                                 "those alone")
            ratios = ["", "", ""]
            if server == "zefhost" or server.startswith("zef:"):
                ratios = [ratio(medians[server], peer_median(runs, conns, peer))
                          for peer in ("nginx", "httplib", "direct")]
            busy = median([r["busy"] for r in got])
            print(f"{conns:>5}  {server:<14} {got[0]['threads']:>6} "
                  f"{kilo(medians[server]) + mark:>8} "
                  f"{kilo(min(rps)) + '-' + kilo(max(rps)):>15} "
                  f"{fixed(median([r['p50'] for r in got]), 3):>7} "
                  f"{fixed(median([r['p99'] for r in got]), 3):>7} {answered:>9} "
                  f"{fixed(median([r['cpu'] for r in got]), 1):>10} "
                  f"{fixed(busy, 0) + ('%' if busy is not None else ''):>8} "
                  f"{ratios[0]:>7} {ratios[1]:>9} {ratios[2]:>8}")
        if "nginx" in medians and "nginx+1" in medians and medians["nginx"]:
            rise = medians["nginx+1"] / medians["nginx"]
            more = [r["rps"] for r in runs[(conns, "nginx+1")]]
            fewer = [r["rps"] for r in runs[(conns, "nginx")]]
            if rise <= WRK_LIMIT_RISE:
                verdict = "wrk is not the limit"
            elif min(more) > max(fewer):
                verdict = "wrk may be the limit here (every round with more threads was faster)"
            else:
                verdict = "higher, but within the spread of the rounds"
            notes.append(f"{conns} connections: nginx with one more wrk thread "
                         f"{kilo(medians['nginx+1'])} = {rise:.2f}x: {verdict}")
        elif (conns, "nginx") in runs and int(runs[(conns, "nginx")][0]["threads"]) >= conns:
            plural = "s" if conns > 1 else ""
            notes.append(f"{conns} connection{plural}: one wrk thread per connection "
                         "already; no thread can be added")
    for note in notes:
        print(note)
    summary(runs)


def summary(runs):
    """One line per figure the served path is judged by."""
    def rps(conns, server):
        return peer_median(runs, conns, server)

    def cpu(conns, server):
        got = runs.get((conns, server))
        return median([r["cpu"] for r in got]) if got else None

    def against(conns, peer):
        shown = f"{ratio(rps(conns, 'zefhost'), rps(conns, peer))}x at {conns}"
        # Where one more wrk thread raised nginx, its higher figure is the
        # fairer one to stand against.
        if peer == "nginx" and (rps(conns, "nginx+1") or 0) > (rps(conns, "nginx") or 0):
            more = ratio(rps(conns, "zefhost"), rps(conns, "nginx+1"))
            shown += f" ({more}x nginx with one more wrk thread)"
        return shown

    parts = []
    for peer, rows in (("httplib", (1, 8)), ("nginx", (64, 256))):
        shown = [against(c, peer) for c in rows if (c, "zefhost") in runs and (c, peer) in runs]
        if shown:
            parts.append(f"zefhost against {peer}: " + ", ".join(shown))
    if (64, "zefhost") in runs:
        p99 = median([r["p99"] for r in runs[(64, "zefhost")]])
        parts.append(f"zefhost p99 at 64 connections: {fixed(p99, 3)} ms")
        parts.append(f"server CPU per get at 64 connections: zefhost "
                     f"{fixed(cpu(64, 'zefhost'), 1)} us, nginx {fixed(cpu(64, 'nginx'), 1)} us")
    if parts:
        print("summary (medians): " + "; ".join(parts))


def peer_median(runs, conns, peer):
    got = runs.get((conns, peer))
    return median([r["rps"] for r in got]) if got else None


def ratio(ours, theirs):
    if ours is None or not theirs:
        return "-"
    return f"{ours / theirs:.2f}"


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
