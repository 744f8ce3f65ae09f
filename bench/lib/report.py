#!/usr/bin/python3
"""Prints the benchmark figures of bench/run.sh as a markdown table.

Usage: report.py RESULTS_DIR
Reads ingest.txt, ingest-callgrind.txt, rest-callgrind.txt, arm-ingest.txt, arm-rest.txt,
errlist-callgrind.txt, poll-callgrind.txt, metrics-callgrind.txt, events-ingest.txt, events-callgrind.txt,
server.json, server-q256.json and
machine.txt from the directory; a missing file leaves its rows out.
"""

import json
import os
import sys


def keyvalues(path):
    out = {}
    if not os.path.exists(path):
        return None
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.strip().split("=", 1)
                try:
                    out[k] = float(v)
                except ValueError:
                    out[k] = v
    return out


def fmt_int(v):
    return "n/a" if v is None else f"{v:,.0f}"


def fmt_ms(v):
    return "n/a" if v is None else f"{v:.2f} ms"


def fmt_mib(kib):
    return "n/a" if kib is None else f"{kib / 1024:.1f} MiB"


def runs_text(flood):
    """ " (median of 3 runs: 1.1, 1.3, 1.9 %)" when the flood was run more than once."""
    runs = flood.get("runs_server_cpu_share") or []
    if len(runs) < 2:
        return ""
    return f" (median of {len(runs)} runs: " + ", ".join(f"{r * 100:.1f}" for r in runs) + " %)"


def flood_rate(flood):
    """The rate the flood generator was asked for (it paces to it): "60,000"."""
    return fmt_int(flood.get("rate_asked", 60000))


def verdict(ok):
    if ok is None:
        return ""
    return "met" if ok else "**missed**"


def main():
    d = sys.argv[1]
    rows = []  # (measure, figure, goal, verdict)
    machine = {}
    if os.path.exists(os.path.join(d, "machine.txt")):
        with open(os.path.join(d, "machine.txt")) as f:
            machine = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    ingest = keyvalues(os.path.join(d, "ingest.txt"))
    if ingest:
        fps = ingest.get("frames_per_cpu_s")
        rows.append(("CAN ingest (a), in process, 127 devices x 4 loops: frames per CPU-second of one core",
                     fmt_int(fps), ">= 50,000", verdict(fps is not None and fps >= 50000)))
        rows.append(("CAN ingest (a): frames per second, wall clock (machine under load)",
                     fmt_int(ingest.get("frames_per_s_wall")), "", ""))
        rows.append(("CAN ingest (a): frames lost or misrouted (control-loop caches checked)",
                     fmt_int(ingest.get("loops_mismatched")), "0",
                     verdict(ingest.get("loops_mismatched") == 0)))
    cg = keyvalues(os.path.join(d, "ingest-callgrind.txt"))
    if cg and cg.get("instructions_per_frame"):
        ipf = cg["instructions_per_frame"]
        rows.append(("CAN ingest (a): instructions per frame (callgrind)", fmt_int(ipf), "<= 800",
                     verdict(ipf <= 800)))

    # Paths may hold a query ("?cloops=1"): the figure is after the last "=".
    rest_cg_goals = {"/api/v1/devicemanager/devices": 400000, "/api/v1/devicemanager/devices/5/props": 50000,
                     "/api/v1/devicemanager/devices/5/cloops/0": 60000}
    rest_cg_path = os.path.join(d, "rest-callgrind.txt")
    if os.path.exists(rest_cg_path):
        with open(rest_cg_path) as f:
            for line in f:
                if "=" not in line:
                    continue
                path, ir = line.strip().rsplit("=", 1)
                ir = float(ir)
                goal = rest_cg_goals.get(path)
                rows.append((f"REST handler, in process: instructions per GET {path} (callgrind)", fmt_int(ir),
                             f"<= {goal:,}" if goal else "", verdict(ir <= goal) if goal else ""))
    arm_ingest = keyvalues(os.path.join(d, "arm-ingest.txt"))
    if arm_ingest and arm_ingest.get("instructions_per_frame"):
        ipf = arm_ingest["instructions_per_frame"]
        rows.append(("CAN ingest (a) on ARM (armhf build under qemu-arm, counting plugin): instructions per frame",
                     fmt_int(ipf), "<= 1,200", verdict(ipf <= 1200)))
    # Every ARM REST row within 1.2 x the same row's callgrind figure on this machine.
    x86_rest = {}
    if os.path.exists(rest_cg_path):
        with open(rest_cg_path) as f:
            x86_rest = dict(line.strip().rsplit("=", 1) for line in f if "=" in line)
    arm_rest_path = os.path.join(d, "arm-rest.txt")
    if os.path.exists(arm_rest_path):
        with open(arm_rest_path) as f:
            for line in f:
                if "=" not in line:
                    continue
                path, ir = line.strip().rsplit("=", 1)
                ir = float(ir)
                x86 = float(x86_rest[path]) if path in x86_rest else None
                ratio = f"; {ir / x86:.2f} x x86" if x86 else ""
                rows.append((f"REST handler on ARM (qemu-arm, counting plugin): instructions per GET {path}{ratio}",
                             fmt_int(ir), f"<= {fmt_int(1.2 * x86)} (1.2 x x86)" if x86 else "",
                             verdict(ir <= 1.2 * x86) if x86 else ""))
    errlist_cg = keyvalues(os.path.join(d, "errlist-callgrind.txt"))
    if errlist_cg and errlist_cg.get("instructions_per_entry"):
        per_entry = errlist_cg["instructions_per_entry"]
        rows.append((f"REST handler, in process: instructions per entry of GET .../devices/5/errlist with 1,024 "
                     f"stored entries (callgrind; {fmt_int(errlist_cg.get('instructions_per_get'))} per GET)",
                     fmt_int(per_entry), "<= 1,500", verdict(per_entry <= 1500)))
    poll_cg = keyvalues(os.path.join(d, "poll-callgrind.txt"))
    if poll_cg and poll_cg.get("unchanged"):
        for key, label in (("unchanged", "loops unchanged since the last poll"),
                           ("changing", "every loop changed since the last poll (rendered and compressed anew)")):
            ir = poll_cg.get(key)
            if ir is None:
                continue
            rows.append((f"Browser's poll, in process (devices?cloops=1, gzip accepted, 127 x 4 loops with values): "
                         f"instructions per poll, {label} (callgrind)", fmt_int(ir), "<= 1,200,000",
                         verdict(ir <= 1200000)))
    metrics_cg = keyvalues(os.path.join(d, "metrics-callgrind.txt"))
    if metrics_cg and metrics_cg.get("instructions_per_scrape"):
        # Twice the device list's goal of 400,000.
        scrape = metrics_cg["instructions_per_scrape"]
        rows.append(("Metrics, in process: instructions per scrape with 127 x 4 loops (callgrind)",
                     fmt_int(scrape), "<= 800,000", verdict(scrape <= 800000)))

    history = keyvalues(os.path.join(d, "history.txt"))
    if history and history.get("per_sample_write") is not None:
        per_sample = history["per_sample_event_loop"] + history["per_sample_write"]
        # 127 x 4 loops every 5 s; a core taken as 1,000 M instructions a second (this
        # machine's do about three times that).
        share = per_sample * 127 * 4 / 5 / 1e9
        rows.append((f"History, in process: instructions per recorded sample, event loop "
                     f"{fmt_int(history['per_sample_event_loop'])} + the store's write "
                     f"{fmt_int(history['per_sample_write'])} (callgrind); share of a core of 1,000 M "
                     f"instructions/s at 127 x 4 loops every 5 s", f"{fmt_int(per_sample)}; {share * 100:.2f} %",
                     "<= 1 %", verdict(share <= 0.01)))
        rows.append(("History: GET 24 h of one loop (1,440 minutes, JSON), instructions (callgrind)",
                     fmt_int(history["loop_day"]), "<= 3,000,000", verdict(history["loop_day"] <= 3000000)))
        rows.append((f"History: GET a device's 7 days at minute resolution as CSV "
                     f"({fmt_int(history.get('query_device_week_csv_lines'))} lines), instructions (callgrind)",
                     fmt_int(history["device_week_csv"]), "<= 50,000,000",
                     verdict(history["device_week_csv"] <= 50000000)))
        rows.append(("History: size on disk, 7 days of 127 x 4 loops (minutes) and the last 2 h of samples",
                     f"{history['fill_db_bytes'] / 1e6:,.0f} MB", "", ""))
        rows.append((f"History: bytes written in an hour of 127 x 4 loops ({fmt_int(history.get('hour_samples'))} "
                     "samples, a flush every 30 s; the process's write_bytes)",
                     f"{history['hour_write_bytes'] / 1e6:,.1f} MB", "", ""))
        rows.append(("History: RSS of the recorder with the full history open, after both queries (in process; "
                     "the server's own RSS comes on top of its figure without history)",
                     fmt_mib(history.get("query_rss_kib")), "", ""))

    server = None
    path = os.path.join(d, "server.json")
    if os.path.exists(path):
        with open(path) as f:
            server = json.load(f)
    if server:
        fl = server.get("flood_can_max")
        if fl:
            share = fl.get("server_cpu_share")
            lost = fl.get("lost")
            rows.append((f"CAN ingest (b), emulated bus, {fl.get('rate_reached', 0):,.0f} frames/s reached of 7,600: "
                         "server CPU, share of one core" + runs_text(fl), f"{share * 100:.1f} %", "<= 1.5 %",
                         verdict(share is not None and share <= 0.015)))
            bursts = fl.get("loss_bursts_at_s")
            where = f" (losing began at {bursts} s)" if lost and isinstance(bursts, str) and bursts else ""
            rows.append(("CAN ingest (b): frames lost at 7,600 frames/s" + where, fmt_int(lost), "0",
                         verdict(lost == 0)))
        base = server.get("flood_can_max_sink")
        if base:
            rows.append(("Same flood into a bare receiver (machine's own losses under its load)",
                         fmt_int(base.get("lost")), "", ""))
        sat = server.get("flood_saturate")
        if sat:
            rows.append((f"CAN ingest (b), flood at {flood_rate(sat)} frames/s: frames/s reached",
                         fmt_int(sat.get("rate_reached")), "", ""))
            per_cpu_s = sat.get("delivered_per_cpu_s")
            rows.append(("CAN ingest (b), same run: frames per server CPU-second",
                         fmt_int(per_cpu_s), ">= 500,000", verdict(per_cpu_s is not None and per_cpu_s >= 500000)))
            rows.append(("CAN ingest (b), same run: frames lost (receive queue full > 50 ms)",
                         fmt_int(sat.get("lost")), "", ""))
        idle = server.get("cpu_share_idle_127x4")
        if idle is not None:
            rows.append(("Server CPU, 127 x 4 loops, no flood (polling every 5 s)", f"{idle * 100:.1f} %", "", ""))
        for name, label in (("control_loop", "GET a control loop"), ("device_props", "GET a device's props"),
                            ("device_list", "GET the device list (127 devices)"), ("api_root", "GET /api")):
            r = (server.get("rest") or {}).get(name)
            if not r:
                continue
            s, c = r["server"], r["ceiling"]
            ratio = r.get("ratio")
            share_goal = {"control_loop": 0.95, "device_list": 0.60}.get(name)
            goal = f">= {share_goal * 100:.0f} %" if share_goal else ""
            rows.append((f"REST {label}: requests/s (p50 / p99)",
                         f"{fmt_int(s['rps'])} ({fmt_ms(s['p50_ms'])} / {fmt_ms(s['p99_ms'])})", "", ""))
            pairs = r.get("pair_ratios") or []
            pairs_text = (f" (median of {len(pairs)} paired runs: "
                          f"{', '.join(f'{p * 100:.0f}' for p in pairs)} %)") if len(pairs) > 1 else ""
            rows.append((f"REST {label}: bare civetweb ceiling, requests/s; server's share{pairs_text}",
                         f"{fmt_int(c['rps'])}; {ratio * 100:.0f} %" if ratio is not None else "n/a", goal,
                         verdict(ratio >= share_goal) if goal and ratio is not None else ""))
        poll = server.get("poll")
        if poll:
            wire = poll["gzip_head_bytes"] + poll["gzip_body_bytes"]
            rows.append(("Browser's poll (devices?cloops=1, 127 x 4 loops): bytes on the wire per answer with gzip "
                         f"(head and body; without gzip {fmt_int(poll['plain_head_bytes'] + poll['plain_body_bytes'])})",
                         fmt_int(wire), "<= 8,000", verdict(wire <= 8000)))
            for connections, r in sorted((poll.get("runs") or {}).items(), key=lambda item: int(item[0])):
                s, c = r["server"], r["ceiling"]
                ratio = r.get("ratio")
                pairs = r.get("pair_ratios") or []
                pairs_text = (f" (median of {len(pairs)} paired runs: "
                              f"{', '.join(f'{p * 100:.0f}' for p in pairs)} %)") if len(pairs) > 1 else ""
                rows.append((f"Browser's poll, gzip, wrk -c{connections}: requests/s (p50 / p99); bare civetweb ceiling "
                             f"serving the same bytes, requests/s; server's share{pairs_text}",
                             f"{fmt_int(s['rps'])} ({fmt_ms(s['p50_ms'])} / {fmt_ms(s['p99_ms'])}); "
                             f"{fmt_int(c['rps'])}; {ratio * 100:.0f} %" if ratio is not None else "n/a", ">= 90 %",
                             verdict(ratio >= 0.9) if ratio is not None else ""))
        sm = server.get("send_message")
        if sm:
            rows.append(("send_message round trip to a simulated device: p50", fmt_ms(sm.get("p50_ms")), "<= 2 ms",
                         verdict(sm.get("p50_ms") is not None and sm["p50_ms"] <= 2.0)))
            rows.append(("send_message round trip: p99", fmt_ms(sm.get("p99_ms")), "", ""))
        for key, what in (("crowd", "1,000 slow or idle connections from one address (headers and bodies trickled, "
                                    "silent, idle TLS)"),
                          ("raw_flood", "300 concurrent raw requests to a device that never answers")):
            c = server.get(key)
            if not c:
                continue
            share = c["within_1s"] / c["probes"] if c.get("probes") else None
            rows.append((f"{what}: probes from another address answered within 1 s; p50 / p99",
                         f"{c['within_1s']} of {c['probes']} ({share * 100:.1f} %); "
                         f"{fmt_ms(c.get('p50_ms'))} / {fmt_ms(c.get('p99_ms'))}" if share is not None else "n/a",
                         ">= 99 %", verdict(share is not None and share >= 0.99)))
            if key == "crowd":
                rows.append(("Same: server RSS and threads, idle with HTTPS / under the crowd",
                             f"{fmt_mib(c['idle']['rss_kib'])}, {c['idle']['threads']} / {fmt_mib(c['rss_kib'])}, "
                             f"{c['threads']}", "", ""))
        rows.append(("RSS after start (no devices)", fmt_mib(server.get("rss_kib_after_start")), "", ""))
        rss = server.get("rss_kib_127x4")
        rows.append(("RSS with 127 devices x 4 loops", fmt_mib(rss), "<= 16 MiB",
                     verdict(rss is not None and rss <= 16 * 1024)))
        rss = server.get("rss_kib_127x4_1024_errors")
        if rss is not None:
            rows.append(("RSS with 127 x 4 loops and 1,024 stored errors per device", fmt_mib(rss), "<= 18 MiB",
                         verdict(rss <= 18 * 1024)))
        rss = server.get("rss_kib_127x4_1024_errors_read")
        if rss is not None:
            rows.append(("Same, after every device's error list was read (10 GETs of one, then all 127 plain and "
                         "with gzip, from 4 clients)", fmt_mib(rss), "<= 18 MiB", verdict(rss <= 18 * 1024)))
        rss = server.get("rss_kib_127x4_4096_errors")
        if rss is not None:
            rows.append(("RSS with 127 x 4 loops and 4,096 stored errors per device (files past the list's cap)",
                         fmt_mib(rss), "", ""))
        rss = server.get("rss_kib_127x4_4096_errors_read")
        if rss is not None:
            rows.append(("Same, after every device's error list was read", fmt_mib(rss), "<= 24 MiB",
                         verdict(rss <= 24 * 1024)))
        full = server.get("full_history")
        if full:
            rss = full.get("rss_kib")
            rows.append(("RSS with 127 x 4 loops and a full history (7 days of minutes and 2 h of samples, "
                         f"{full.get('db_bytes', 0) / 1e6:,.0f} MB), after a flush, 24 h of one loop and a "
                         "device's 7 days as CSV", fmt_mib(rss), "<= 32 MiB",
                         verdict(rss is not None and rss <= 32 * 1024)))
            rows.append(("Start-up with the full history (its quick_check included)",
                         f"{full['startup_s'] * 1000:.0f} ms", "", ""))
        st = server.get("startup_s_median")
        if st is not None:
            rows.append(("Start-up: exec to first answered GET /api (median)", f"{st * 1000:.0f} ms", "", ""))
        st = server.get("startup_s_127_stored_1024_errors")
        if st is not None:
            rows.append(("Start-up with 127 stored devices and 1,024 errors each", f"{st * 1000:.0f} ms", "<= 100 ms",
                         verdict(st <= 0.1)))

    # The event log and alarms: the receive path's runs once more with them and faults
    # coming and going (4 fault events a poll round), against the runs without.
    ev_cg = keyvalues(os.path.join(d, "events-callgrind.txt"))
    if ev_cg and cg and ev_cg.get("instructions") and cg.get("instructions") and ingest:
        rounds = ev_cg["frames"] / 508.0  # one poll round: a quick info of every loop
        added_per_round = (ev_cg["instructions"] - cg["instructions"]) / rounds
        # At the box's pace (a round every 5 s), in CPU seconds of this machine: the
        # receive path's instructions per frame over its frames per CPU-second.
        per_cpu_s = (cg.get("instructions_per_frame") or 0) * (ingest.get("frames_per_cpu_s") or 0)
        idle = server.get("cpu_share_idle_127x4") if server else None
        share = (added_per_round / 5.0 / per_cpu_s) / idle if per_cpu_s and idle else None
        rows.append(("Event log and alarms: share of the server's CPU at 127 x 4 loops with faults coming and going "
                     f"({fmt_int(added_per_round)} instructions a 5 s poll round, callgrind, against the server's "
                     "CPU at 127 x 4 idle)", f"{share * 100:.2f} %" if share is not None else "n/a", "<= 2 %",
                     verdict(share <= 0.02) if share is not None else ""))
    ev = keyvalues(os.path.join(d, "events-ingest.txt"))
    if ev and ingest and ev.get("rss_growth_kib") is not None and ingest.get("rss_growth_kib") is not None:
        added = ev["rss_growth_kib"] - ingest["rss_growth_kib"]
        heap = (ev.get("heap_growth_bytes", 0) - ingest.get("heap_growth_bytes", 0)) / 1024.0
        rows.append((f"Event log and alarms: memory they add, in process ({fmt_int(ev.get('events'))} events logged, "
                     f"the newest 1,000 held; {fmt_int(ev.get('alarms'))} alarms; heap {heap:,.0f} KiB)",
                     fmt_mib(added), "<= 2 MiB", verdict(added <= 2048)))

    path = os.path.join(d, "server-q256.json")
    if os.path.exists(path):
        with open(path) as f:
            deep = json.load(f)
        fl = deep.get("flood_can_max")
        if fl:
            share = fl.get("server_cpu_share")
            rows.append(("CAN ingest (b) with 256-frame bus queues (SocketCAN's order): server CPU at 7,600 frames/s"
                         + runs_text(fl), f"{share * 100:.1f} %", "<= 1.5 %", verdict(share is not None and share <= 0.015)))
            bursts = fl.get("loss_bursts_at_s")
            where = f" (losing began at {bursts} s)" if fl.get("lost") and isinstance(bursts, str) and bursts else ""
            rows.append(("CAN ingest (b) with 256-frame bus queues: frames lost" + where, fmt_int(fl.get("lost")),
                         "0", verdict(fl.get("lost") == 0)))
        base = deep.get("flood_can_max_sink")
        if base:
            rows.append(("Same flood into a bare receiver, 256-frame queue", fmt_int(base.get("lost")), "", ""))
        sat = deep.get("flood_saturate")
        if sat:
            rows.append((f"CAN ingest (b) with 256-frame bus queues, flood at {flood_rate(sat)} frames/s: "
                         "frames per server CPU-second", fmt_int(sat.get("delivered_per_cpu_s")), "", ""))

    print("| measure | figure | goal | |")
    print("|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    if machine:
        print()
        print(f"Machine: {machine.get('cpus', '?')} cores, {machine.get('cpu_model', '?')}; load average "
              f"{machine.get('load_start', '?')} at the start, {machine.get('load_end', '?')} at the end; "
              f"logging configuration {machine.get('logconf', '?')}; commit {machine.get('commit', '?')}.")


if __name__ == "__main__":
    main()
