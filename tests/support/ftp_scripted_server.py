#!/usr/bin/python3
"""A scripted FTP server for tests: every reply and the shape of every
transfer come from a JSON scenario, so tests can provoke the answers that
real servers give only by accident (a 451 after a short transfer, a PASV
reply naming a foreign address, a data connection from a third host).

Usage: ftp_scripted_server.py HOST PORT_FILE LOG_FILE SCENARIO_JSON

Scenario keys (all optional):
  size          file size in bytes (1000); the content is i*7 % 251
  welcome       welcome reply ("220 scripted ready")
  user_reply    reply to USER ("331 Password required")
  pass_reply    reply to PASS ("230 Logged in")
  no_size       answer SIZE with 550
  epsv          "ok" (default) or "refuse" (500)
  pasv_host     address written into the 227 reply (default: our own)
  transfer      "full" (default): send the rest and close;
                "short": send `short_bytes` and close;
                "extra": send the rest plus one byte and close;
                "until_close": send the rest and wait for the client to close;
                "stall": send `short_bytes`, then nothing until the client closes
  final         final reply after the transfer ("226 Transfer complete")
  foreign_ip    active mode: connect from this address first and send junk
  endless_at    "welcome", "USER" or "RETR": that reply never ends; it is
                continuation lines ("NNN-...") until the client goes away
  endless_pace  seconds between the endless reply's lines (0: as fast as
                the connection takes them)
The log file gets one received command line per line, flushed at once.
"""
import json
import socket
import sys
import threading
import time


def main():
    host, port_file, log_file, scenario = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    size = scenario.get("size", 1000)
    data = bytes((i * 7) % 251 for i in range(size))
    log_lock = threading.Lock()

    def log(line):
        with log_lock, open(log_file, "a") as f:
            f.write(line + "\n")
            f.flush()

    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, 0))
    srv.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)

    def session(conn):
        f = conn.makefile("rb")

        def reply(text):
            conn.sendall(text.encode() + b"\r\n")

        def endless(code):
            pace = scenario.get("endless_pace", 0)
            line = b"%d-this reply goes on and on\r\n" % code
            burst = line * (1 if pace else 512)
            try:
                while True:
                    conn.sendall(burst)
                    if pace:
                        time.sleep(pace)
            except OSError:
                return

        endless_at = scenario.get("endless_at")
        if endless_at == "welcome":
            return endless(220)
        reply(scenario.get("welcome", "220 scripted ready"))
        offset = 0
        pasv_listener = None
        active_addr = None
        while True:
            raw = f.readline()
            if not raw:
                return
            line = raw.decode("latin-1").rstrip("\r\n")
            log(line)
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            if cmd == endless_at:
                return endless(150 if cmd == "RETR" else 331)
            if cmd == "USER":
                reply(scenario.get("user_reply", "331 Password required"))
            elif cmd == "PASS":
                reply(scenario.get("pass_reply", "230 Logged in"))
            elif cmd == "TYPE":
                reply("200 Type set to I")
            elif cmd == "SIZE":
                reply("550 Could not get file size." if scenario.get("no_size") else "213 %d" % size)
            elif cmd == "EPSV":
                if scenario.get("epsv", "ok") == "refuse":
                    reply("500 EPSV not understood")
                else:
                    pasv_listener = socket.socket(family, socket.SOCK_STREAM)
                    pasv_listener.bind((host, 0))
                    pasv_listener.listen(1)
                    reply("229 Entering Extended Passive Mode (|||%d|)" % pasv_listener.getsockname()[1])
            elif cmd == "PASV":
                pasv_listener = socket.socket(family, socket.SOCK_STREAM)
                pasv_listener.bind((host, 0))
                pasv_listener.listen(1)
                p = pasv_listener.getsockname()[1]
                shown = scenario.get("pasv_host", host).replace(".", ",")
                reply("227 Entering Passive Mode (%s,%d,%d)" % (shown, p // 256, p % 256))
            elif cmd == "PORT":
                n = arg.split(",")
                active_addr = (".".join(n[:4]), int(n[4]) * 256 + int(n[5]))
                reply("200 PORT command successful")
            elif cmd == "REST":
                offset = int(arg)
                reply("350 Restarting at %d" % offset)
            elif cmd == "RETR":
                reply("150 Opening BINARY mode data connection")
                if pasv_listener is not None:
                    dc, _ = pasv_listener.accept()
                    pasv_listener.close()
                    pasv_listener = None
                else:
                    foreign = scenario.get("foreign_ip")
                    if foreign:
                        try:
                            evil = socket.create_connection(active_addr, timeout=5, source_address=(foreign, 0))
                            evil.sendall(b"EVIL" * 64)
                            time.sleep(0.2)
                            evil.close()
                        except OSError as e:
                            log("#foreign connect failed: %s" % e)
                    dc = socket.create_connection(active_addr, timeout=5, source_address=(host, 0))
                transfer(dc, scenario, data[offset:])
                reply(scenario.get("final", "226 Transfer complete"))
                offset = 0
            elif cmd == "QUIT":
                reply("221 Goodbye")
                return
            else:
                reply("502 Command not implemented")

    def transfer(dc, scenario, rest):
        kind = scenario.get("transfer", "full")
        try:
            if kind == "short":
                dc.sendall(rest[: scenario.get("short_bytes", 60)])
            elif kind == "extra":
                dc.sendall(rest + b"X")
            elif kind in ("until_close", "stall"):
                dc.sendall(rest if kind == "until_close" else rest[: scenario.get("short_bytes", 60)])
                dc.settimeout(10)
                while dc.recv(4096):
                    pass
            else:
                dc.sendall(rest)
        except OSError as e:
            log("#data error: %s" % e)
        finally:
            dc.close()

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=lambda c=conn: (session(c), c.close()), daemon=True).start()


if __name__ == "__main__":
    main()
