#!/usr/bin/env python3
"""The curves of a soak run (bench/soak.sh): OUT/soak.svg (the agent's
resident memory, open descriptors and CPU over time, the load shaded, the
certificate renewals marked) and OUT/table.md (a sample every STEP seconds),
from OUT/samples.jsonl and OUT/summary.json. Standard library only.

  soak_plot.py OUT [STEP]
"""
import json
import os
import sys

out = sys.argv[1]
step = int(sys.argv[2]) if len(sys.argv) > 2 else 15
S = [json.loads(line) for line in open(os.path.join(out, "samples.jsonl"))]
summary = json.load(open(os.path.join(out, "summary.json")))
D = summary["config"]["duration"]
load_end = summary["load_end"] - summary["load_start"]

# ---- table: one row every STEP seconds of the run, phase changes included
rows, nxt = [], None
for s in S:
    t = s["t"]
    if nxt is None or t >= nxt - 0.5:
        rows.append(s)
        nxt = (t // step + 1) * step
total_ok = lambda s: sum(v for k, v in s["ok"].items() if k != "probes")
total_fail = lambda s: sum(v for k, v in s["fail"].items() if k != "probes")
lines = ["| t (s) | phase | VmRSS (MiB) | fds | agent CPU (%) | routines | certificates | operations ok | failed | load avg |",
         "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
seen = set()
for s in rows:
    if s["cert_valid_from"]:
        seen.add(s["cert_valid_from"])
for s in rows:
    n_certs = len({x["cert_valid_from"] for x in S if x["t"] <= s["t"] and x["cert_valid_from"]})
    lines.append(f"| {s['t']:.0f} | {s['phase']} | {s['rss_kib'] / 1024:.2f} | {s['fds']} | {s['cpu_pct']:.0f} | "
                 f"{s['routines'] if s['routines'] is not None else ''} | {n_certs} | {total_ok(s)} | "
                 f"{total_fail(s)} | {s['load1']:.2f} |")
table = "\n".join(lines) + "\n"
open(os.path.join(out, "table.md"), "w").write(table)
print(table)

# ---- plot
W, H, L, R, T, gap, ph = 900, 640, 70, 20, 30, 40, 160
x0, x1 = S[0]["t"], S[-1]["t"]
X = lambda t: L + (t - x0) / (x1 - x0) * (W - L - R)
renew_t = []
prev = None
for s in S:
    v = s["cert_valid_from"]
    if v and prev and v != prev:
        renew_t.append(s["t"])
    prev = v or prev

panels = [
    ("agent VmRSS (MiB)", lambda s: s["rss_kib"] / 1024, "#1f77b4"),
    ("agent open descriptors", lambda s: s["fds"], "#d62728"),
    ("agent CPU (% of one core)", lambda s: s["cpu_pct"], "#2ca02c"),
]
svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" font-family="sans-serif" font-size="11">',
       f'<rect width="{W}" height="{H}" fill="white"/>',
       f'<text x="{L}" y="16" font-size="13">Soak: {D} s of mixed load (shaded), a certificate renewal every '
       f'{summary["config"]["renew_every"]} s (grey lines)</text>']
for i, (title, f, colour) in enumerate(panels):
    top = T + i * (ph + gap)
    vals = [f(s) for s in S]
    lo, hi = min(vals), max(vals)
    if title.startswith("agent VmRSS") or title.startswith("agent open"):
        lo = 0
    hi = hi * 1.1 if hi > 0 else 1
    Y = lambda v: top + ph - (v - lo) / (hi - lo) * ph
    svg.append(f'<rect x="{X(0):.1f}" y="{top}" width="{X(load_end) - X(0):.1f}" height="{ph}" fill="#f3f0e0"/>')
    for t in renew_t:
        svg.append(f'<line x1="{X(t):.1f}" y1="{top}" x2="{X(t):.1f}" y2="{top + ph}" stroke="#bbb" stroke-width="0.7"/>')
    svg.append(f'<rect x="{L}" y="{top}" width="{W - L - R}" height="{ph}" fill="none" stroke="#444"/>')
    for k in range(5):
        v = lo + (hi - lo) * k / 4
        y = Y(v)
        svg.append(f'<line x1="{L - 4}" y1="{y:.1f}" x2="{L}" y2="{y:.1f}" stroke="#444"/>')
        svg.append(f'<text x="{L - 6}" y="{y + 4:.1f}" text-anchor="end">{v:.1f}</text>' if hi - lo < 50 else
                   f'<text x="{L - 6}" y="{y + 4:.1f}" text-anchor="end">{v:.0f}</text>')
    pts = " ".join(f"{X(s['t']):.1f},{Y(f(s)):.1f}" for s in S)
    svg.append(f'<polyline points="{pts}" fill="none" stroke="{colour}" stroke-width="1.2"/>')
    svg.append(f'<text x="{L + 6}" y="{top + 14}" fill="{colour}">{title}</text>')
    ticks = range(int(x0 // 60 * 60), int(x1) + 1, 60)
    for t in ticks:
        if t < x0:
            continue
        svg.append(f'<line x1="{X(t):.1f}" y1="{top + ph}" x2="{X(t):.1f}" y2="{top + ph + 4}" stroke="#444"/>')
        svg.append(f'<text x="{X(t):.1f}" y="{top + ph + 15}" text-anchor="middle">{t}</text>')
svg.append(f'<text x="{(L + W - R) / 2}" y="{H - 4}" text-anchor="middle">seconds since the load started</text>')
svg.append("</svg>")
open(os.path.join(out, "soak.svg"), "w").write("\n".join(svg) + "\n")
print(f"plot: {os.path.join(out, 'soak.svg')}")
