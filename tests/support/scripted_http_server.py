#!/usr/bin/python3
"""A scripted HTTP server for probe tests. Listens on several addresses with
one port (chosen on the first address and written to PORT_FILE), and answers
by the first path element:

  /r206/NAME, /   ranged GET: 206 "bytes 0-0/12345"; HEAD: 200 length 12345
  /full200/NAME   ignores Range: 200 with 12345 bytes
  /len1/NAME      ranged GET: 200 length 1 + Accept-Ranges; HEAD: length 5000
  /r405/NAME      ranged GET: 405; HEAD: 200 length 777
  /nohead/NAME    ranged GET and HEAD: 501; plain GET: 200 length 4242
  /404/NAME       404 for everything
  /gzip/NAME      206 "bytes 0-0/999" with Content-Encoding: gzip
  /redirect/NAME  302 to /r206/NAME setting the cookie sid=abc123
  ?cd=VALUE       any of the above also sends Content-Disposition: VALUE
  ?etag=1         also sends ETag and Last-Modified

Every request is logged to LOG_FILE as one JSON line
{"ip", "method", "path", "range"}.

Usage: scripted_http_server.py PORT_FILE LOG_FILE IP [IP...]
"""
import json
import os
import socketserver
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

LOG_LOCK = threading.Lock()
BIG = 12345


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_file = None

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"ip": self.server.server_address[0], "method": self.command,
                 "path": self.path, "range": self.headers.get("Range", "")}
        with LOG_LOCK, open(self.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, code, length=0, body_len=None, headers=()):
        self.send_response(code)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "cd" in query:
            self.send_header("Content-Disposition", query["cd"][0])
        if "etag" in query:
            self.send_header("ETag", '"v1"')
            self.send_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT")
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if self.command != "HEAD":
            n = length if body_len is None else body_len
            self.wfile.write(b"x" * n)

    def handle_any(self):
        self.record()
        kind = urllib.parse.urlsplit(self.path).path.split("/")[1]
        ranged = "Range" in self.headers
        head = self.command == "HEAD"
        if kind in ("r206", ""):
            if ranged:
                return self.answer(206, 1, headers=[("Content-Range", "bytes 0-0/%d" % BIG)])
            return self.answer(200, BIG)
        if kind == "full200":
            return self.answer(200, BIG)
        if kind == "len1":
            if head:
                return self.answer(200, 5000)
            if ranged:
                return self.answer(200, 1, headers=[("Accept-Ranges", "bytes")])
            return self.answer(200, 5000)
        if kind == "r405":
            if ranged and not head:
                return self.answer(405)
            return self.answer(200, 777)
        if kind == "nohead":
            if ranged or head:
                return self.answer(501)
            return self.answer(200, 4242)
        if kind == "gzip":
            return self.answer(206, 1, headers=[("Content-Range", "bytes 0-0/999"), ("Content-Encoding", "gzip")])
        if kind == "redirect":
            name = self.path.split("/", 2)[2]
            return self.answer(302, headers=[("Location", "/r206/" + name), ("Set-Cookie", "sid=abc123; Path=/")])
        return self.answer(404)

    do_GET = handle_any
    do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port_file, log_file, ips = sys.argv[1], sys.argv[2], sys.argv[3:]
    Handler.log_file = log_file
    servers = [Server((ips[0], 0), Handler)]
    port = servers[0].server_address[1]
    for ip in ips[1:]:
        servers.append(Server((ip, port), Handler))
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
