#!/usr/bin/env python3
"""Checks a Grafana dashboard of the agent's metrics.

Usage: dashboard_check.py DASHBOARD.json RULES_OUT.yml

Prints the problems found and exits 1 if there are any. Writes every query,
with the dashboard variables filled in, as a recording rule to RULES_OUT.yml
so that `promtool check rules` can parse them as PromQL.
"""
import json
import re
import sys

METRICS = {
    "authErrorCount", "certErrorCount", "certValidFrom", "certExpiry", "openedRequests",
    "openedStream", "startTime", "memBytes", "threads", "routines",
}
OTHER_SERIES = {"up"}  # written by Prometheus itself
FUNCTIONS = {"rate", "sum", "time", "and", "or", "unless", "by", "without"}


def check(dash):
    problems = []
    variables = {v.get("name") for v in dash.get("templating", {}).get("list", [])}
    for key in ("uid", "title", "panels", "schemaVersion"):
        if key not in dash:
            problems.append(f"dashboard has no {key!r}")
    ids, cells, exprs = set(), {}, []
    for p in dash.get("panels", []):
        name = f"panel {p.get('id')} {p.get('title')!r}"
        if p.get("id") in ids:
            problems.append(f"{name}: id used twice")
        ids.add(p.get("id"))
        g = p.get("gridPos", {})
        x, y, w, h = (g.get(k) for k in ("x", "y", "w", "h"))
        if None in (x, y, w, h) or x < 0 or w <= 0 or h <= 0 or x + w > 24:
            problems.append(f"{name}: gridPos {g} is outside the 24-column grid")
        else:
            for cx in range(x, x + w):
                for cy in range(y, y + h):
                    if (cx, cy) in cells:
                        problems.append(f"{name}: overlaps {cells[(cx, cy)]}")
                        break
                    cells[(cx, cy)] = name
                else:
                    continue
                break
        uses = set(re.findall(r"\$\{?(\w+)", json.dumps(p.get("datasource"))))
        if not uses or not uses <= variables:
            problems.append(f"{name}: data source is not a dashboard variable")
        targets = p.get("targets", [])
        if not targets:
            problems.append(f"{name}: no queries")
        if len({t.get("refId") for t in targets}) != len(targets):
            problems.append(f"{name}: refId used twice")
        for t in targets:
            expr = t.get("expr", "")
            for var in re.findall(r"\$\{?(\w+)", expr):
                if var not in variables:
                    problems.append(f"{name}: query uses undefined variable ${var}")
            # Series names: identifiers followed by a selector or standing alone
            # outside label matchers and ranges.
            bare = re.sub(r"\{[^}]*\}|\[[^\]]*\]|\"[^\"]*\"", " ", expr)
            for ident in re.findall(r"[A-Za-z_:][A-Za-z0-9_:]*", bare):
                if ident not in METRICS | OTHER_SERIES | FUNCTIONS:
                    problems.append(f"{name}: unknown series or function {ident!r} in {expr!r}")
            exprs.append((name, expr))
    used = {m for _, e in exprs for m in METRICS if re.search(rf"\b{m}\b", e)}
    for m in sorted(METRICS - used):
        problems.append(f"no panel shows {m}")
    return problems, exprs


def main():
    dash_path, rules_path = sys.argv[1], sys.argv[2]
    try:
        with open(dash_path, encoding="utf-8") as f:
            dash = json.load(f)
    except (OSError, ValueError) as e:
        print(f"FAIL {dash_path}: {e}")
        return 1
    problems, exprs = check(dash)
    with open(rules_path, "w", encoding="utf-8") as f:
        f.write("groups:\n  - name: dashboard\n    rules:\n")
        for i, (_, expr) in enumerate(exprs):
            filled = re.sub(r"\$\{?\w+\}?", ".+", expr)
            f.write(f"      - record: dashboard:query{i}\n        expr: {json.dumps(filled)}\n")
    for p in problems:
        print(f"FAIL {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
