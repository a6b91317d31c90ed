#!/usr/bin/python3
"""Qorv as a product against aria2c, both driven over aria2 JSON-RPC.

Starts `qorv --cli` and `aria2c --enable-rpc` side by side and drives both
with the same client (one kept-alive HTTP connection each):

  download   addUri of a file served by nginx on loopback, then tellStatus
             every few milliseconds until it is complete; downloads go into
             tmpfs, Qorv's data folder (settings, task database) is on the
             real disk. Wall time, CPU seconds per GiB (the server process,
             all threads) and peak memory, median of the runs, as ratios.
             The engine alone (download_compare --fetch, same file, same 16
             connections) is timed in the same runs.
  add        addUri x N paused tasks over one connection.
  latency    getVersion p50, and tellWaiting(0, N) over the N tasks added.
  startup    a server with S stored tasks, from exec to its first answer.

  bench/rpc_compare.py [--build DIR] [--runs 5] [--sizes-mib 512,1024]
                       [--tasks 1000] [--stored 10000] [--tmpfs /dev/shm]
                       [--disk /var/tmp] [--only download,add,latency,startup]

Exit status 2 when a target is missed, 1 when something failed to run.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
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


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.qorv_bin = os.path.join(self.build, "qorv")
        self.engine_bin = os.path.join(self.build, "bench", "download_compare")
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

    def fresh_home(self, which):
        return tempfile.mkdtemp(prefix=which + "-", dir=self.disk)

    # --- figures -----------------------------------------------------------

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

    def engine_once(self, url, size):
        target = os.path.join(self.out, "engine.bin")
        begin = time.monotonic()
        proc = subprocess.Popen([self.engine_bin, "--fetch", url, target, "16", str(size)],
                                stdout=subprocess.DEVNULL, stderr=self.log)
        _, status, ru = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - begin
        ok = proc.returncode == 0 and os.path.getsize(target) == size
        os.remove(target)
        if not ok:
            raise RuntimeError("engine fetch failed (exit %d)" % proc.returncode)
        return seconds, (ru.ru_utime + ru.ru_stime) * GIB / size, ru.ru_maxrss / 1024

    def bench_download(self):
        have_engine = os.path.exists(self.engine_bin)
        for size_mib in self.args.sizes_mib:
            size = size_mib * MIB
            url = self.write_file("file-%d.bin" % size_mib, size)
            rows = {"qorv": [], "aria2c": [], "engine": []}
            for _ in range(self.args.runs):
                os.sync()
                rows["qorv"].append(self.download_once("qorv", url, size))
                os.sync()
                rows["aria2c"].append(self.download_once("aria2c", url, size))
                if have_engine:
                    rows["engine"].append(self.engine_once(url, size))
            med = {k: [statistics.median(x[i] for x in v) for i in range(3)] for k, v in rows.items() if v}
            print("== download %d MiB, 16 connections, into tmpfs, median of %d ==" % (size_mib, self.args.runs))
            print("%-8s %9s %9s %11s %10s" % ("", "seconds", "MiB/s", "CPU s/GiB", "peak MiB"))
            for k, (sec, cpu, rss) in med.items():
                print("%-8s %9.3f %9.1f %11.2f %10.1f" % (k, sec, size_mib / sec, cpu, rss))
            q, a = med["qorv"], med["aria2c"]
            print("qorv / aria2c: throughput %.2fx  CPU per GiB %.2fx  peak memory %.2fx"
                  % (a[0] / q[0], q[1] / a[1], q[2] / a[2]))
            self.target("%d MiB throughput >= 2x aria2c" % size_mib, a[0] / q[0] >= 2.0)
            self.target("%d MiB CPU per GiB <= 0.8x aria2c" % size_mib, q[1] / a[1] <= 0.8)
            if "engine" in med:
                e = med["engine"]
                print("qorv / engine alone: throughput %.2fx  CPU per GiB %.2fx  peak memory %.2fx"
                      % (e[0] / q[0], q[1] / e[1], q[2] / e[2]))
                self.target("%d MiB throughput >= 0.9x the engine's" % size_mib, e[0] / q[0] >= 0.9)
            os.remove(os.path.join(self.root, "file-%d.bin" % size_mib))

    def add_tasks(self, rpc, url, n, first=0):
        """addUri x n paused; seconds per call, in order."""
        took = []
        for i in range(first, first + n):
            t = time.monotonic()
            rpc.request("aria2.addUri", ["%s?n=%d" % (url, i)], {"pause": "true", "out": "t%d.bin" % i})
            took.append(time.monotonic() - t)
        return took

    def bench_add_and_latency(self, do_add, do_latency):
        n = self.args.tasks
        url = self.write_file("small.bin", MIB)
        res = {}
        for which in ("qorv", "aria2c"):
            adds, versions, waits, first, last = [], [], [], [], []
            for _ in range(self.args.runs):
                home = self.fresh_home(which)
                server = self.start(which, home)
                rpc = server.wait_ready()
                try:
                    took = self.add_tasks(rpc, url, n)
                    adds.append(sum(took))
                    tenth = max(1, n // 10)
                    first.append(statistics.median(took[:tenth]))
                    last.append(statistics.median(took[-tenth:]))
                    if do_latency:
                        for _ in range(200):
                            rpc.request("aria2.getVersion")
                        lat = []
                        for _ in range(2000):
                            t = time.monotonic()
                            rpc.request("aria2.getVersion")
                            lat.append(time.monotonic() - t)
                        versions.append(statistics.median(lat))
                        lat = []
                        for _ in range(20):
                            t = time.monotonic()
                            got = rpc.request("aria2.tellWaiting", 0, n)
                            lat.append(time.monotonic() - t)
                        if len(got) != n:
                            raise RuntimeError("%s tellWaiting gave %d of %d tasks" % (which, len(got), n))
                        waits.append(statistics.median(lat))
                finally:
                    rpc.close()
                    server.stop()
                    shutil.rmtree(home, ignore_errors=True)
            res[which] = dict(add=statistics.median(adds), first=statistics.median(first),
                              last=statistics.median(last),
                              version=statistics.median(versions) if versions else 0,
                              wait=statistics.median(waits) if waits else 0)
        q, a = res["qorv"], res["aria2c"]
        if do_add:
            print("== addUri x%d paused, one connection, median of %d ==" % (n, self.args.runs))
            for k, r in res.items():
                print("%-8s %8.3f s  (per call: first tenth %.0f us, last tenth %.0f us)"
                      % (k, r["add"], r["first"] * 1e6, r["last"] * 1e6))
            print("qorv / aria2c: %.2fx" % (q["add"] / a["add"]))
            self.target("addUri x%d <= 2.5x aria2c" % n, q["add"] <= 2.5 * a["add"])
        if do_latency:
            print("== latency over %d tasks, median of %d ==" % (n, self.args.runs))
            for k, r in res.items():
                print("%-8s getVersion p50 %7.1f us   tellWaiting(0, %d) %8.2f ms"
                      % (k, r["version"] * 1e6, n, r["wait"] * 1e3))
            print("qorv / aria2c: getVersion %.2fx  tellWaiting %.2fx"
                  % (q["version"] / a["version"], q["wait"] / a["wait"]))
            self.target("getVersion p50 <= aria2c", q["version"] <= a["version"])
            self.target("tellWaiting <= 0.5x aria2c", q["wait"] <= 0.5 * a["wait"])

    def bench_startup(self):
        n = self.args.stored
        url = self.write_file("small.bin", MIB)
        # Qorv's stored tasks are made through its own RPC once, then the
        # server is restarted on the same data folder.
        qhome = self.fresh_home("qorv")
        server = self.start("qorv", qhome)
        rpc = server.wait_ready()
        took = self.add_tasks(rpc, url, n)
        fill = sum(took)
        tenth = max(1, n // 10)
        first, last = statistics.median(took[:tenth]), statistics.median(took[-tenth:])
        rpc.close()
        server.stop()
        ahome = self.fresh_home("aria2c")
        input_file = os.path.join(ahome, "input")
        with open(input_file, "w") as f:
            for i in range(n):
                f.write("%s?n=%d\n  out=t%d.bin\n  pause=true\n" % (url, i, i))
        res = {}
        for which, home in (("qorv", qhome), ("aria2c", ahome)):
            times = []
            for _ in range(self.args.runs):
                s = self.start(which, home, input_file if which == "aria2c" else None)
                deadline = s.started + START_TIMEOUT
                while True:
                    try:
                        r = RPC(s.port, timeout=START_TIMEOUT)
                        r.request("aria2.getVersion")
                        times.append(time.monotonic() - s.started)
                        r.close()
                        break
                    except (OSError, RuntimeError):
                        if time.monotonic() > deadline or s.proc.poll() is not None:
                            raise RuntimeError("%s did not answer after start" % which)
                        time.sleep(0.001)
                r = RPC(s.port)
                stored = len(r.request("aria2.tellWaiting", 0, n))
                r.close()
                if stored != n:
                    raise RuntimeError("%s started with %d of %d stored tasks" % (which, stored, n))
                s.stop()
            res[which] = statistics.median(times)
        print("== start-up with %d stored tasks to the first answer, median of %d ==" % (n, self.args.runs))
        print("(qorv's %d addUri calls to store them took %.1f s; per call: first tenth %.0f us, last tenth %.0f us)"
              % (n, fill, first * 1e6, last * 1e6))
        for k, v in res.items():
            print("%-8s %8.1f ms" % (k, v * 1e3))
        print("qorv / aria2c: %.2fx" % (res["qorv"] / res["aria2c"]))
        self.target("start-up with %d tasks <= 300 ms" % n, res["qorv"] <= 0.3)
        # "No slower at the last task than at the first", with room for noise.
        self.target("addUri at the last %d tasks <= 1.2x the first" % tenth, last <= 1.2 * first)

    def target(self, what, met):
        print("  target %s: %s" % (what, "met" if met else "MISSED"))
        if not met:
            self.missed.append(what)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build", help="build tree with qorv and bench/download_compare")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--sizes-mib", default="512,1024")
    p.add_argument("--tasks", type=int, default=1000)
    p.add_argument("--stored", type=int, default=10000)
    p.add_argument("--tmpfs", default="/dev/shm")
    p.add_argument("--disk", default="/var/tmp")
    p.add_argument("--only", default="download,add,latency,startup")
    args = p.parse_args()
    args.sizes_mib = [int(x) for x in args.sizes_mib.split(",") if x]
    only = set(args.only.split(","))
    bench = Bench(args)
    try:
        bench.start_nginx()
        if "download" in only:
            bench.bench_download()
        if only & {"add", "latency"}:
            bench.bench_add_and_latency("add" in only, "latency" in only)
        if "startup" in only:
            bench.bench_startup()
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
