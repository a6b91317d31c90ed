#!/usr/bin/python3
"""Qorv as a product against aria2c, both driven over aria2 JSON-RPC.

Starts `qorv --cli` and `aria2c --enable-rpc` side by side and drives both
with the same client (kept-alive HTTP connections, the same calls, the same
keys asked for). Every comparison alternates the programs (A B A B, the
first one swapped each round), so machine drift hits both alike, and gives
the median of the per-pair ratios next to each program's median.

  lists      L and S stored paused tasks in each (Qorv's added over RPC,
             aria2c's from an input file), both running at once:
             tellActive with none active, tellWaiting(0, 1000) and
             tellWaiting(-10, 10), all asking for the same KEYS, with the
             per-pair ratios and Qorv's growth from L to S tasks; Qorv's
             resident memory before and after 100 list calls; Qorv's idle
             CPU per second over the S idle tasks, and one progress monitor
             round (speed pass and tasks_updated) among them, measured by
             build/bench/monitor_round_bench.
  latency    reply latency and the server's CPU per call of getVersion and
             tellStatus (both answered on Qorv's I/O thread), and Qorv's
             remove of no task (a handler thread's), one connection each.
  adds       addUri x N paused over one connection with the data folder on
             the disk, each add followed by one timed flush of that folder
             (a 4 KiB overwrite and fdatasync), so the flush meets the disk
             at the adds' pace: the median add against the median flush
             (back-to-back flushes, slower on a throttled disk, are printed
             too), and against aria2c's adds.
  samename   S paused adds of one URL path (`one.bin?i=N`, so every task
             wants the name one.bin): the last tenth against the first.
  concurrent C clients adding P paused tasks each, at once, both programs.
  startup    a server with S stored tasks, from exec to its first answer.
  download   addUri of a file served by nginx on loopback, then tellStatus
             every few milliseconds until it is complete; downloads go into
             tmpfs, Qorv's data folder is on the disk. Wall time, CPU seconds
             per GiB (the server process, all threads) and peak memory.

  bench/rpc_compare.py [--build DIR] [--runs 5] [--stored 10000] [--list-sizes 1000] [--tasks 1000]
                       [--clients 16] [--per-client 1000] [--sizes-mib 1024]
                       [--tmpfs /dev/shm] [--disk /var/tmp]
                       [--only lists,latency,adds,samename,concurrent,startup,download]

Exit status 2 when a target is missed, 1 when something failed to run.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
GIB = 1024 * MIB
TOKEN = "bench-token"
POLL_SECONDS = 0.005  # tellStatus interval while a download runs
START_TIMEOUT = 60.0
DOWNLOAD_TIMEOUT = 300.0
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=START_TIMEOUT, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.001)
    return False


class RPC:
    """Minimal HTTP/1.1 JSON-RPC client over one kept-alive connection, so
    that the client's own cost is small and the same for both servers."""

    def __init__(self, port, timeout=30.0):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.next_id = 0

    def close(self):
        self.sock.close()

    def request(self, method, *params):
        self.next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": str(self.next_id), "method": method,
                           "params": ["token:" + TOKEN, *params]}).encode()
        head = ("POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % (self.port, len(body))).encode()
        self.sock.sendall(head + body)
        reply = json.loads(self._read_response())
        if "error" in reply:
            raise RuntimeError("%s: %s" % (method, reply["error"]))
        return reply["result"]

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise ConnectionError("server closed the connection")
        self.buf += data

    def _read_until(self, marker):
        while marker not in self.buf:
            self._fill()
        i = self.buf.index(marker)
        out, self.buf = self.buf[:i], self.buf[i + len(marker):]
        return out

    def _read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _read_response(self):
        head = self._read_until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        headers = {}
        for line in head[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        if "content-length" in headers:
            return self._read_exact(int(headers["content-length"]))
        body = b""
        while True:  # chunked
            size = int(self._read_until(b"\r\n").split(b";")[0], 16)
            if size == 0:
                self._read_until(b"\r\n")
                return body
            body += self._read_exact(size)
            self._read_exact(2)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Server:
    """One RPC server process (Qorv or aria2c) in its own folders."""

    def __init__(self, name, argv, env, port, log):
        self.name, self.port = name, port
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def wait_ready(self):
        if not wait_for_port(self.port, proc=self.proc):
            raise RuntimeError("%s did not start (exit %s)" % (self.name, self.proc.poll()))
        return RPC(self.port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# The keys both programs are asked for in every listing: what a task list
# shows.
KEYS = ["gid", "status", "totalLength", "completedLength", "downloadSpeed", "uploadSpeed", "dir", "files",
        "errorMessage"]


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def med(values):
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


class FlushProbe:
    """A file in a folder whose 4 KiB blocks are written once up front;
    flush() overwrites the next one and fdatasyncs it, and gives the seconds
    taken: the disk's flush latency, what one durable write cannot do
    without."""

    BLOCKS = 64

    def __init__(self, folder):
        self.path = os.path.join(folder, "flush-probe")
        self.block = os.urandom(4096)
        self.i = 0
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600)
        os.pwrite(self.fd, self.block * self.BLOCKS, 0)
        os.fsync(self.fd)

    def flush(self):
        t = time.monotonic()
        os.pwrite(self.fd, self.block, (self.i % self.BLOCKS) * 4096)
        os.fdatasync(self.fd)
        self.i += 1
        return time.monotonic() - t

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)
        os.remove(self.path)


def orders(runs, names=("qorv", "aria2c")):
    """The programs' order in each round: A B, then B A, ..."""
    for i in range(runs):
        yield names if i % 2 == 0 else tuple(reversed(names))


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.qorv_bin = os.path.join(self.build, "qorv")
        self.tmp = tempfile.mkdtemp(prefix="qorv-rpc-bench-", dir=args.tmpfs)
        self.disk = tempfile.mkdtemp(prefix="qorv-rpc-bench-", dir=args.disk)
        self.root = os.path.join(self.tmp, "root")
        self.out = os.path.join(self.tmp, "out")
        os.makedirs(self.root)
        os.makedirs(self.out)
        self.log = open(os.path.join(self.disk, "servers.log"), "ab")
        self.nginx = None
        self.http_port = 0
        self.missed = []

    def close(self):
        if self.nginx:
            self.nginx.terminate()
            self.nginx.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.disk, ignore_errors=True)

    # --- peers -------------------------------------------------------------

    def start_nginx(self):
        prefix = os.path.join(self.tmp, "nginx")
        os.makedirs(prefix)
        self.http_port = free_port()
        conf = os.path.join(prefix, "nginx.conf")
        temp = "".join("  %s_temp_path %s/%s;\n" % (k, prefix, k[0])
                       for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                    "error_log %s/error.log warn;\nevents { worker_connections 4096; }\n"
                    "http {\n  access_log off;\n  default_type application/octet-stream;\n"
                    "  sendfile on;\n  keepalive_requests 100000;\n%s"
                    "  server { listen 127.0.0.1:%d; root %s; }\n}\n"
                    % (prefix, prefix, temp, self.http_port, self.root))
        self.nginx = subprocess.Popen(["nginx", "-p", prefix, "-c", conf], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        if not wait_for_port(self.http_port, proc=self.nginx):
            raise RuntimeError("nginx did not start")

    def write_file(self, name, size):
        path = os.path.join(self.root, name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                for _ in range(size // (16 * MIB)):
                    f.write(os.urandom(16 * MIB))
                f.write(os.urandom(size % (16 * MIB)))
        return "http://127.0.0.1:%d/%s" % (self.http_port, name)

    def start_qorv(self, home, port):
        """Qorv with its data folder `home`/config/Qorv (on the real disk)."""
        config = os.path.join(home, "config")
        runtime = os.path.join(home, "run")
        os.makedirs(config, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime)
        settings_path = os.path.join(config, "Qorv", "qorv_settings.json")
        if not os.path.exists(settings_path):
            # The first start writes the default settings and refuses to run
            # without the RPC server enabled.
            subprocess.run([self.qorv_bin, "--cli"], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                           timeout=START_TIMEOUT)
        with open(settings_path) as f:
            settings = json.load(f)
        settings.update({"aria2_rpc_enabled": True, "aria2_rpc_listen_ip": "127.0.0.1",
                         "aria2_rpc_port": port, "aria2_rpc_token": TOKEN, "aria2_auto_start": True,
                         "default_threads": 16, "default_save_path": self.out + "/"})
        with open(settings_path, "w") as f:
            json.dump(settings, f)
        return Server("qorv", [self.qorv_bin, "--cli"], env, port, self.log)

    def start_aria2(self, home, port, input_file=None):
        os.makedirs(home, exist_ok=True)
        argv = ["aria2c", "--enable-rpc", "--rpc-listen-all=false", "--rpc-listen-port=%d" % port,
                "--rpc-secret=" + TOKEN, "-x16", "-s16", "-k1M", "--file-allocation=none",
                "--dir=" + self.out, "--allow-overwrite=true", "--auto-file-renaming=false",
                "--console-log-level=error", "--summary-interval=0", "--quiet",
                "--max-download-result=100000", "--rpc-max-request-size=16M",
                "--save-session=" + os.path.join(home, "session")]
        if input_file:
            argv += ["--input-file=" + input_file, "--pause=true"]
        return Server("aria2c", argv, os.environ.copy(), port, self.log)

    def start(self, which, home, input_file=None):
        port = free_port()
        if which == "qorv":
            return self.start_qorv(home, port)
        return self.start_aria2(home, port, input_file)

    def fresh_home(self, which, on_tmpfs=False):
        return tempfile.mkdtemp(prefix=which + "-", dir=self.tmp if on_tmpfs else self.disk)

    def target(self, what, met):
        print("  target %s: %s" % (what, "met" if met else "MISSED"))
        if not met:
            self.missed.append(what)

    def add_tasks(self, rpc, url, first, n, named=True):
        """addUri x n paused; seconds per call, in order."""
        took = []
        for i in range(first, first + n):
            options = {"pause": "true"}
            if named:
                options["out"] = "t%d.bin" % i
            t = time.monotonic()
            rpc.request("aria2.addUri", ["%s?n=%d" % (url, i)], options)
            took.append(time.monotonic() - t)
        return took

    def stored_servers(self, n, url):
        """A Qorv and an aria2c each holding n paused tasks, both started."""
        qhome = self.fresh_home("qorv", on_tmpfs=True)
        q = self.start("qorv", qhome)
        rpc = q.wait_ready()
        self.add_tasks(rpc, url, 0, n)
        rpc.close()
        ahome = self.fresh_home("aria2c")
        input_file = os.path.join(ahome, "input")
        with open(input_file, "w") as f:
            for i in range(n):
                f.write("%s?n=%d\n  out=t%d.bin\n  pause=true\n" % (url, i, i))
        a = self.start("aria2c", ahome, input_file)
        a.wait_ready().close()
        return {"qorv": q, "aria2c": a}, (qhome, ahome)

    # --- figures -----------------------------------------------------------

    # --- listings and memory ----------------------------------------------

    LIST_CALLS = [
        ("tellActive (none active)", "aria2.tellActive", lambda n: [KEYS], lambda n: 0),
        ("tellWaiting(0, 1000)", "aria2.tellWaiting", lambda n: [0, 1000, KEYS], lambda n: min(1000, n)),
        ("tellWaiting(-10, 10)", "aria2.tellWaiting", lambda n: [-10, 10, KEYS], lambda n: min(10, n)),
    ]

    def list_round(self, rpc, method, params, want):
        """Median seconds of one listing call, after a few warm ones."""
        for _ in range(3):
            rpc.request(method, *params)
        lat = []
        for _ in range(20 if want >= 1000 else 200):
            t = time.monotonic()
            got = rpc.request(method, *params)
            lat.append(time.monotonic() - t)
        if len(got) != want:
            raise RuntimeError("%s gave %d rows, not %d" % (method, len(got), want))
        return med(lat)

    def bench_lists_at(self, n, check_targets):
        """The listings over n stored paused tasks; gives qorv's median ms
        per call label."""
        url = self.write_file("small.bin", MIB)
        servers, homes = self.stored_servers(n, url)
        rpcs = {k: RPC(s.port) for k, s in servers.items()}
        calls = [(label, method, params(n), want(n)) for label, method, params, want in self.LIST_CALLS]
        qorv_ms = {}
        try:
            print("== listings over %d paused tasks, keys %s, %d alternating rounds (A B, B A, ...) =="
                  % (n, ",".join(KEYS), self.args.runs))
            # Memory: before any listing, then after 100 list calls.
            qpid = servers["qorv"].proc.pid
            time.sleep(1)
            before = rss_mib(qpid)
            for i in range(100):
                _, method, params, _ = calls[i % len(calls)]
                rpcs["qorv"].request(method, *params)
            time.sleep(1)
            after = rss_mib(qpid)
            print("qorv resident memory: %.1f MiB before 100 list calls, %.1f MiB after (%.2fx); aria2c %.1f MiB"
                  % (before, after, ratio(after, before), rss_mib(servers["aria2c"].proc.pid)))
            if check_targets:
                self.target("RSS after 100 list calls within 10 %% of before at %d tasks" % n,
                            after <= 1.1 * before)

            print("%-26s %12s %12s %14s   %s" % ("", "qorv ms", "aria2c ms", "qorv/aria2c", "per-pair ratios"))
            for label, method, params, want in calls:
                per = {"qorv": [], "aria2c": []}
                pairs = []
                for order in orders(self.args.runs):
                    round_ = {}
                    for which in order:
                        round_[which] = self.list_round(rpcs[which], method, params, want)
                        per[which].append(round_[which])
                    pairs.append(ratio(round_["qorv"], round_["aria2c"]))
                qorv_ms[label] = med(per["qorv"]) * 1e3
                print("%-26s %12.3f %12.3f %13.2fx   %s" % (label, qorv_ms[label], med(per["aria2c"]) * 1e3,
                                                           med(pairs), " ".join("%.2f" % p for p in pairs)))
                if check_targets:
                    self.target("%s at %d tasks <= 1x aria2c" % (label, n), med(pairs) <= 1.0)

            for which, r in rpcs.items():
                got = len(r.request("aria2.tellWaiting", 0, n + 1, ["gid"]))
                if got != n:
                    raise RuntimeError("%s holds %d of %d tasks" % (which, got, n))
            if check_targets:
                # Idle: one progress-monitor round a second over the idle tasks.
                seconds = 10
                cpu = {}
                for which, s in servers.items():
                    c0 = cpu_seconds(s.proc.pid)
                    time.sleep(seconds)
                    cpu[which] = (cpu_seconds(s.proc.pid) - c0) / seconds
                print("idle CPU with %d tasks: qorv %.2f ms/s (one monitor round a second), aria2c %.2f ms/s"
                      % (n, cpu["qorv"] * 1e3, cpu["aria2c"] * 1e3))
                print("  (clock ticks of %.0f ms: the round alone is measured below)" % (1e3 / CLK_TCK))
        finally:
            for r in rpcs.values():
                r.close()
            for s in servers.values():
                s.stop()
            for h in homes:
                shutil.rmtree(h, ignore_errors=True)
        return qorv_ms

    def bench_monitor_round(self, idle):
        """One progress monitor round (speed pass and the tasks_updated
        event, encoded) among `idle` idle tasks, measured in-process by
        build/bench/monitor_round_bench: its CPU time, not the clock ticks."""
        prog = os.path.join(self.build, "bench", "monitor_round_bench")
        if not os.path.exists(prog):
            print("tasks_updated round: %s not built (QORV_BUILD_BENCH=ON)" % prog)
            self.missed.append("tasks_updated round not measured")
            return
        out = subprocess.run([prog, "--idle", str(idle), "--runs", str(max(3, self.args.runs))],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900)
        round_us = None
        for line in out.stdout.splitlines():
            print("  " + line)
            m = re.match(r"with\s+(\d+) idle tasks:\s+([0-9.]+) us", line)
            if m and int(m.group(1)) == idle:
                round_us = float(m.group(2))
        if out.returncode not in (0, 2) or round_us is None:
            raise RuntimeError("monitor_round_bench failed (exit %d)" % out.returncode)
        print("tasks_updated round with %d idle tasks: %.1f us CPU" % (idle, round_us))
        self.target("tasks_updated round with %d idle tasks < 1 ms CPU" % idle, round_us < 1000)

    def bench_lists(self):
        sizes = sorted(set(self.args.list_sizes + [self.args.stored]))
        largest = sizes[-1]
        figures = {n: self.bench_lists_at(n, n == largest) for n in sizes}
        if len(sizes) > 1:
            small = sizes[0]
            print("== qorv's growth from %d to %d tasks ==" % (small, largest))
            for label in figures[largest]:
                print("%-26s %6.2fx" % (label, ratio(figures[largest][label], figures[small][label])))
        self.bench_monitor_round(largest)

    def flush_latency(self, folder, count=200):
        """The disk's flush in `folder`, back to back: a 4 KiB overwrite of
        a written block and fdatasync (the task journal's blocks are written
        once, at its creation), and a 4 KiB append and fdatasync (which also
        commits the file's new size). Medians in seconds: (overwrite,
        append)."""
        block = os.urandom(4096)
        with FlushProbe(folder) as probe:
            over = [probe.flush() for _ in range(count)]
        path = os.path.join(folder, "append-probe")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            os.fsync(fd)
            appended = []
            for _ in range(count):
                t = time.monotonic()
                os.write(fd, block)
                os.fdatasync(fd)
                appended.append(time.monotonic() - t)
        finally:
            os.close(fd)
            os.remove(path)
        return med(over), med(appended)

    def bench_adds(self):
        """Sequential adds, each followed by one timed flush of the disk
        (FlushProbe, in the folder of the task database): the flush then
        meets the disk as the add's own write does, at the same pace, and
        each add is set against the flush beside it."""
        n = self.args.tasks
        url = self.write_file("small.bin", MIB)
        per = {"qorv": [], "aria2c": []}
        cpu = {"qorv": [], "aria2c": []}
        medians = {"qorv": [], "aria2c": []}
        pairs, alone, appends, flushes, vs_flush = [], [], [], [], []
        for order in orders(self.args.runs):
            round_ = {}
            for which in order:
                home = self.fresh_home(which)
                over, append = self.flush_latency(home)
                server = self.start(which, home)
                rpc = server.wait_ready()
                took, flushed, busy = [], [], 0.0
                try:
                    with FlushProbe(home) as probe:
                        for i in range(n):
                            cpu0 = cpu_seconds(server.proc.pid)
                            took += self.add_tasks(rpc, url, i, 1)
                            busy += cpu_seconds(server.proc.pid) - cpu0
                            flushed.append(probe.flush())
                finally:
                    rpc.close()
                    server.stop()
                    shutil.rmtree(home, ignore_errors=True)
                cpu[which].append(busy / n)
                round_[which] = med(took)
                medians[which].append(round_[which])
                per[which].append(sum(took))
                if which == "qorv":
                    alone.append(over)
                    appends.append(append)
                    flushes.append(med(flushed))
                    vs_flush.append(ratio(round_[which], med(flushed)))
            pairs.append(ratio(round_["qorv"], round_["aria2c"]))
        print("== addUri x%d paused, one connection, data folder on %s, %d alternating rounds =="
              % (n, self.args.disk, self.args.runs))
        print("disk flush in the data folder (4 KiB + fdatasync): %.3f ms between the adds; back to back %.3f ms "
              "(overwrite), %.3f ms (append)" % (med(flushes) * 1e3, med(alone) * 1e3, med(appends) * 1e3))
        for k, v in per.items():
            print("%-8s %8.3f s for %d adds (%.3f ms median, %.3f ms CPU per add: the server, all threads)"
                  % (k, med(v), n, med(medians[k]) * 1e3, med(cpu[k]) * 1e3))
        print("qorv per add: %.2fx the flush between the adds (%.2fx the back-to-back one); qorv / aria2c per add: "
              "%.2fx" % (med(vs_flush), ratio(med(medians["qorv"]), med(alone)), med(pairs)))
        self.target("sequential add <= 1.3x the flush latency", med(vs_flush) <= 1.3)

    def bench_latency(self, calls=2000):
        """Reply latency of single calls over one kept-alive connection and
        the server's CPU per call: getVersion and tellStatus, which Qorv
        answers on its I/O thread, and remove of a task that does not exist,
        which it hands to a handler thread (Qorv only: aria2c answers that
        error and closes the connection, so its figure would be a
        reconnect's). One paused task in each program."""
        url = self.write_file("small.bin", MIB)
        kinds = [("getVersion", "aria2.getVersion", lambda gid: [], True),
                 ("tellStatus(gid, KEYS)", "aria2.tellStatus", lambda gid: [gid, KEYS], True),
                 ("remove (no such task)", "aria2.remove", lambda gid: ["7fffffffffffffff"], False)]
        servers, rpcs, gids, homes = {}, {}, {}, []
        try:
            for which in ("qorv", "aria2c"):
                home = self.fresh_home(which)
                homes.append(home)
                servers[which] = self.start(which, home)
                rpcs[which] = servers[which].wait_ready()
                gids[which] = rpcs[which].request("aria2.addUri", [url + "?latency"], {"pause": "true"})
            print("== reply latency, %d calls each over one connection, %d alternating rounds ==" % (calls,
                                                                                                  self.args.runs))
            print("%-26s %10s %10s %12s %14s %14s" % ("", "qorv ms", "aria2c ms", "qorv/aria2c", "qorv CPU ms",
                                                      "aria2c CPU ms"))
            for label, method, params, both in kinds:
                lat = {"qorv": [], "aria2c": []}
                cpu = {"qorv": [], "aria2c": []}
                pairs = []
                for order in orders(self.args.runs):
                    round_ = {}
                    for which in order:
                        if which == "aria2c" and not both:
                            continue
                        r, pid, args = rpcs[which], servers[which].proc.pid, params(gids[which])
                        def call():
                            try:
                                r.request(method, *args)
                            except RuntimeError:
                                if both:  # only the handler's call answers an error
                                    raise

                        for _ in range(20):  # warm
                            call()
                        took = []
                        cpu0 = cpu_seconds(pid)
                        for _ in range(calls):
                            t = time.monotonic()
                            call()
                            took.append(time.monotonic() - t)
                        cpu[which].append((cpu_seconds(pid) - cpu0) / calls)
                        round_[which] = med(took)
                        lat[which].append(round_[which])
                    if both:
                        pairs.append(ratio(round_["qorv"], round_["aria2c"]))
                if both:
                    print("%-26s %10.3f %10.3f %11.2fx %14.4f %14.4f"
                          % (label, med(lat["qorv"]) * 1e3, med(lat["aria2c"]) * 1e3, med(pairs),
                             med(cpu["qorv"]) * 1e3, med(cpu["aria2c"]) * 1e3))
                else:
                    print("%-26s %10.3f %10s %12s %14.4f %14s" % (label, med(lat["qorv"]) * 1e3, "-", "-",
                                                                 med(cpu["qorv"]) * 1e3, "-"))
            print("  (medians; CPU per call: the server process, all threads, clock ticks of %.0f ms summed over "
                  "%d calls)" % (1e3 / CLK_TCK, calls))
        finally:
            for r in rpcs.values():
                r.close()
            for srv in servers.values():
                srv.stop()
            for h in homes:
                shutil.rmtree(h, ignore_errors=True)

    def bench_samename(self):
        n = self.args.stored
        url = self.write_file("one.bin", 1024)
        home = self.fresh_home("qorv", on_tmpfs=True)
        server = self.start("qorv", home)
        rpc = server.wait_ready()
        try:
            took = self.add_tasks(rpc, url, 0, n, named=False)
            last_name = rpc.request("aria2.tellWaiting", -1, 1, ["files"])[0]["files"][0]["path"]
        finally:
            rpc.close()
            server.stop()
            shutil.rmtree(home, ignore_errors=True)
        tenth = max(1, n // 10)
        first, last = sum(took[:tenth]), sum(took[-tenth:])
        print("== %d paused adds of one name (one.bin?n=N), data folder on tmpfs ==" % n)
        print("first %d: %.3f s, last %d: %.3f s (%.2fx); the last task is %s"
              % (tenth, first, tenth, last, ratio(last, first), os.path.basename(last_name)))
        self.target("last %d same-name adds <= 1.2x the first %d" % (tenth, tenth), last <= 1.2 * first)

    def bench_concurrent(self):
        clients, each = self.args.clients, self.args.per_client
        url = self.write_file("small.bin", MIB)
        per = {"qorv": [], "aria2c": []}
        pairs = []
        for order in orders(self.args.runs):
            round_ = {}
            for which in order:
                home = self.fresh_home(which)
                server = self.start(which, home)
                server.wait_ready().close()
                rpcs = [RPC(server.port) for _ in range(clients)]
                errors = []

                def run(i):
                    try:
                        self.add_tasks(rpcs[i], url, i * each, each)
                    except Exception as e:  # reported below
                        errors.append(e)

                threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
                t = time.monotonic()
                for th in threads:
                    th.start()
                for th in threads:
                    th.join()
                seconds = time.monotonic() - t
                for r in rpcs:
                    r.close()
                server.stop()
                shutil.rmtree(home, ignore_errors=True)
                if errors:
                    raise RuntimeError("%s: concurrent adds failed: %s" % (which, errors[0]))
                round_[which] = seconds
                per[which].append(seconds)
            pairs.append(ratio(round_["qorv"], round_["aria2c"]))
        print("== %d clients adding %d paused tasks each at once, data folder on %s, %d alternating rounds =="
              % (clients, each, self.args.disk, self.args.runs))
        for k, v in per.items():
            print("%-8s %8.3f s" % (k, med(v)))
        print("qorv / aria2c: %.2fx" % med(pairs))
        self.target("%d concurrent clients' adds <= 2.5x aria2c" % clients, med(pairs) <= 2.5)

    def bench_startup(self):
        n = self.args.stored
        url = self.write_file("small.bin", MIB)
        qhome = self.fresh_home("qorv")
        server = self.start("qorv", qhome)
        rpc = server.wait_ready()
        self.add_tasks(rpc, url, 0, n)
        rpc.close()
        server.stop()
        ahome = self.fresh_home("aria2c")
        input_file = os.path.join(ahome, "input")
        with open(input_file, "w") as f:
            for i in range(n):
                f.write("%s?n=%d\n  out=t%d.bin\n  pause=true\n" % (url, i, i))
        homes = {"qorv": qhome, "aria2c": ahome}
        per = {"qorv": [], "aria2c": []}
        pairs = []
        for order in orders(self.args.runs):
            round_ = {}
            for which in order:
                s = self.start(which, homes[which], input_file if which == "aria2c" else None)
                deadline = s.started + START_TIMEOUT
                while True:
                    try:
                        r = RPC(s.port, timeout=START_TIMEOUT)
                        r.request("aria2.getVersion")
                        round_[which] = time.monotonic() - s.started
                        r.close()
                        break
                    except (OSError, RuntimeError):
                        if time.monotonic() > deadline or s.proc.poll() is not None:
                            raise RuntimeError("%s did not answer after start" % which)
                        time.sleep(0.001)
                r = RPC(s.port)
                stored = len(r.request("aria2.tellWaiting", 0, n + 1, ["gid"]))
                r.close()
                s.stop()
                if stored != n:
                    raise RuntimeError("%s started with %d of %d stored tasks" % (which, stored, n))
                per[which].append(round_[which])
            pairs.append(ratio(round_["qorv"], round_["aria2c"]))
        print("== start-up with %d stored tasks to the first answer, %d alternating rounds ==" % (n, self.args.runs))
        for k, v in per.items():
            print("%-8s %8.1f ms" % (k, med(v) * 1e3))
        print("qorv / aria2c: %.2fx" % med(pairs))
        self.target("start-up with %d tasks <= 300 ms" % n, med(per["qorv"]) <= 0.3)

    def download_once(self, which, url, size):
        home = self.fresh_home(which)
        server = self.start(which, home)
        rpc = server.wait_ready()
        name = "%s.bin" % which
        target = os.path.join(self.out, name)
        try:
            cpu0 = cpu_seconds(server.proc.pid)
            begin = time.monotonic()
            gid = rpc.request("aria2.addUri", [url], {"dir": self.out, "out": name})
            deadline = begin + DOWNLOAD_TIMEOUT
            while True:
                st = rpc.request("aria2.tellStatus", gid, ["status", "completedLength", "errorMessage"])
                if st["status"] == "complete":
                    break
                if st["status"] in ("error", "removed") or time.monotonic() > deadline:
                    raise RuntimeError("%s download ended %s: %s" % (which, st["status"],
                                                                    st.get("errorMessage", "")))
                time.sleep(POLL_SECONDS)
            seconds = time.monotonic() - begin
            cpu = cpu_seconds(server.proc.pid) - cpu0
            rss = peak_rss_mib(server.proc.pid)
            got = os.path.getsize(target)
            if got != size:
                raise RuntimeError("%s wrote %d bytes of %d" % (which, got, size))
        finally:
            rpc.close()
            server.stop()
            if os.path.exists(target):
                os.remove(target)
            shutil.rmtree(home, ignore_errors=True)
        return seconds, cpu * GIB / size, rss

    def bench_download(self):
        for size_mib in self.args.sizes_mib:
            size = size_mib * MIB
            url = self.write_file("file-%d.bin" % size_mib, size)
            rows = {"qorv": [], "aria2c": []}
            pairs = []
            for order in orders(self.args.runs):
                round_ = {}
                for which in order:
                    os.sync()
                    round_[which] = self.download_once(which, url, size)
                    rows[which].append(round_[which])
                q, a = round_["qorv"], round_["aria2c"]
                pairs.append((a[0] / q[0], q[1] / a[1], q[2] / a[2]))
            print("== download %d MiB, 16 connections, into tmpfs, %d alternating rounds ==" % (size_mib,
                                                                                            self.args.runs))
            print("%-8s %9s %9s %11s %10s" % ("", "seconds", "MiB/s", "CPU s/GiB", "peak MiB"))
            for k, v in rows.items():
                sec, cpu, rss = (med([x[i] for x in v]) for i in range(3))
                print("%-8s %9.3f %9.1f %11.2f %10.1f" % (k, sec, size_mib / sec, cpu, rss))
            tput, cpu, mem = (med([p[i] for p in pairs]) for i in range(3))
            print("qorv / aria2c, median of the per-round ratios: throughput %.2fx  CPU per GiB %.2fx  "
                  "peak memory %.2fx" % (tput, cpu, mem))
            self.target("%d MiB throughput >= 2x aria2c" % size_mib, tput >= 2.0)
            self.target("%d MiB CPU per GiB <= 0.8x aria2c" % size_mib, cpu <= 0.8)
            os.remove(os.path.join(self.root, "file-%d.bin" % size_mib))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build", help="build tree with qorv")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--stored", type=int, default=10000)
    p.add_argument("--list-sizes", default="1000", help="listings also at these task counts")
    p.add_argument("--tasks", type=int, default=1000)
    p.add_argument("--clients", type=int, default=16)
    p.add_argument("--per-client", type=int, default=1000)
    p.add_argument("--sizes-mib", default="1024")
    p.add_argument("--tmpfs", default="/dev/shm")
    p.add_argument("--disk", default="/var/tmp")
    p.add_argument("--only", default="lists,latency,adds,samename,concurrent,startup,download")
    args = p.parse_args()
    args.sizes_mib = [int(x) for x in args.sizes_mib.split(",") if x]
    args.list_sizes = [int(x) for x in args.list_sizes.split(",") if x]
    only = args.only.split(",")
    bench = Bench(args)
    sections = {"lists": bench.bench_lists, "latency": bench.bench_latency, "adds": bench.bench_adds, "samename": bench.bench_samename,
                "concurrent": bench.bench_concurrent, "startup": bench.bench_startup,
                "download": bench.bench_download}
    try:
        bench.start_nginx()
        for name in only:
            if name not in sections:
                raise RuntimeError("no section %r" % name)
            sections[name]()
            sys.stdout.flush()
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        print("rpc_compare: %s (server output: %s)" % (e, bench.log.name), file=sys.stderr)
        bench.log.flush()
        if os.path.exists(bench.log.name):
            shutil.copy(bench.log.name, os.path.join(args.disk, "qorv-rpc-bench-servers.log"))
        bench.close()
        return 1
    bench.close()
    if bench.missed:
        print("missed: " + "; ".join(bench.missed))
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
