#!/usr/bin/env python3
"""What each device table costs a driver before and after it serves.

Builds driver instances of N copies of the first table of
examples/instance.json (own ids, own route, 50 devices each), serves each
with `vantor-script serve` against a mosquitto the benchmark starts on a free
loopback port, and prints per N:

  ready     launch to the first answer of the last table's route
  RSS       resident memory after the start, and after every table served
            --requests requests
  threads   the process's threads at the same two moments
  execs     data executors built (the "create a new vm" log lines) at both
  cold p99  the first request of each table, as the device sees it

Usage: python3 bench/tables/tables_bench.py [--tables 1,10,200,1000]
       [--requests 10] [--bin build/bin] [--config DIR] [--limit SECONDS]
       [--cpus 0,1]

The driver runs pinned to --cpus (two cores by default), so its defaults
that depend on the core count are those of a two-core machine.

Everything runs on 127.0.0.1 and each table count is bounded by --limit.
"""

import argparse
import concurrent.futures
import copy
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVICES = 50


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_instance(n):
    with open(os.path.join(ROOT, "examples", "instance.json"), encoding="utf-8") as f:
        base = json.load(f)
    first = base["tables"][0]
    tables = []
    for i in range(n):
        t = copy.deepcopy(first)
        tid = "t%05d" % i
        t["id"] = tid
        t["device"]["settings"]["path"] = "/bench/%d" % i
        t["devices"] = [
            {
                "id": "%s-d%02d" % (tid, d),
                "project": t.get("project", ""),
                "modelId": tid,
                "device": {"settings": {"customID": "TH-%04d" % d}},
            }
            for d in range(DEVICES)
        ]
        tables.append(t)
    base["tables"] = tables
    return base


def body(seq):
    return json.dumps(
        {"gateway": "gw-01", "ts": 1700000000000 + seq, "items": [{"sn": "TH-0001", "t": 235, "h": 61}]}
    )


def post(port, path, payload, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("POST", path, payload, {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()


def proc_status(pid):
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


class LogReader:
    """Reads the tool's standard error, counting executors and finding the port."""

    def __init__(self, stream):
        self.port = None
        self.execs = 0
        self.lines = []
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(stream,), daemon=True)
        self.thread.start()

    def run(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace")
            if "create a new vm" in line:
                self.execs += 1
            if len(self.lines) < 200:
                self.lines.append(line)
            m = re.search(r"监听端口 (\d+)", line)
            if m and self.port is None:
                self.port = int(m.group(1))
                self.ready.set()
        self.ready.set()


def run_one(args, n):
    work = tempfile.mkdtemp(prefix="tables-bench-")
    inst = os.path.join(work, "instance.json")
    with open(inst, "w", encoding="utf-8") as f:
        json.dump(build_instance(n), f, ensure_ascii=False)
    mport = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % mport)
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + args.limit
    while True:
        try:
            socket.create_connection(("127.0.0.1", mport), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit("mosquitto did not open its port")
            time.sleep(0.01)

    cmd = ["taskset", "-c", args.cpus] if args.cpus else []
    cmd += [os.path.join(args.bin, "vantor-script"), "serve", "--instance", inst, "--port", "0",
           "--mqtt", "127.0.0.1:%d" % mport]
    if args.config:
        cmd += ["--config", args.config]
    t0 = time.monotonic()
    drv = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    log = LogReader(drv.stderr)
    row = {"tables": n}
    try:
        if not log.ready.wait(max(0.0, deadline - time.monotonic())) or log.port is None:
            raise RuntimeError("no listening line:\n" + "".join(log.lines[-20:]))
        last = "/vantor/bench/%d" % (n - 1)
        while True:
            try:
                if post(log.port, last, body(0), timeout=5) == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the last table never answered")
            time.sleep(0.005)
        row["ready_s"] = time.monotonic() - t0
        row["rss_start_mb"], row["threads_start"] = proc_status(drv.pid)
        row["execs_start"] = log.execs

        # Every table's first request (cold: nothing has served it yet, apart
        # from the last table, which answered the probe), then the rest.
        cold = []

        def serve_table(i):
            path = "/vantor/bench/%d" % i
            started = time.monotonic()
            status = post(log.port, path, body(1))
            took = time.monotonic() - started
            for k in range(2, args.requests + 1):
                if post(log.port, path, body(k)) != 200:
                    status = -1
            return i, status, took

        bad = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.clients) as pool:
            for i, status, took in pool.map(serve_table, range(n)):
                if status != 200:
                    bad += 1
                if i != n - 1:
                    cold.append(took)
                if time.monotonic() > deadline:
                    raise RuntimeError("requests did not finish within --limit")
        row["rss_served_mb"], row["threads_served"] = proc_status(drv.pid)
        row["execs_served"] = log.execs
        row["failed_tables"] = bad
        cold.sort()
        row["cold_p99_ms"] = cold[min(len(cold) - 1, int(len(cold) * 0.99))] * 1000 if cold else 0.0
    finally:
        drv.send_signal(signal.SIGTERM)
        try:
            drv.wait(timeout=30)
        except subprocess.TimeoutExpired:
            drv.kill()
            drv.wait()
        broker.terminate()
        broker.wait()
    return row


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tables", default="1,10,200")
    p.add_argument("--requests", type=int, default=10)
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    p.add_argument("--config", default="")
    p.add_argument("--limit", type=float, default=300.0)
    p.add_argument("--cpus", default="0,1", help="CPU list the driver runs on (taskset); empty: all")
    args = p.parse_args()
    print("| tables | ready | RSS after start | RSS after %d requests each | threads | executors at start | "
          "executors after | cold first request p99 |" % args.requests)
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in [int(x) for x in args.tables.split(",") if x]:
        r = run_one(args, n)
        print("| %d | %.2f s | %d MB | %d MB | %d / %d | %d | %d | %.1f ms |%s" % (
            r["tables"], r["ready_s"], r["rss_start_mb"], r["rss_served_mb"], r["threads_start"],
            r["threads_served"], r["execs_start"], r["execs_served"], r["cold_p99_ms"],
            "" if r["failed_tables"] == 0 else " %d tables failed" % r["failed_tables"]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
