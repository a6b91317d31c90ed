#!/usr/bin/python3
"""A real FTP server for tests (pyftpdlib): anonymous read access to ROOT and
one local user with a password. Binds HOST on a port chosen by the system and
writes that port to PORT_FILE once it listens.

Usage: ftp_pyftpdlib_server.py HOST PORT_FILE ROOT USER PASSWORD
"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer


def main():
    host, port_file, root, user, password = sys.argv[1:6]
    logging.basicConfig(level=logging.WARNING)
    auth = DummyAuthorizer()
    auth.add_anonymous(root)
    auth.add_user(user, password, root, perm="elr")
    handler = FTPHandler
    handler.authorizer = auth
    handler.banner = "pyftpdlib ready"
    server = ThreadedFTPServer((host, 0), handler)
    server.max_cons = 256
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
