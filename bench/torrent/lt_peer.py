#!/usr/bin/python3
"""A stock libtorrent 2.0.8 peer for the engine benchmark (Debian's
python3-libtorrent, importable only from /usr/bin/python3).

  lt_peer.py seed  IP TORRENT DIR [TORRENT DIR ...]   prints "port N", seeds until killed
  lt_peer.py leech IP TORRENT DIR PEER_IP:PORT        exits 0 once the download is complete

Every session stays on its loopback address: DHT, LSD, UPnP and NAT-PMP off,
no DHT bootstrap nodes, TCP only, libtorrent's default storage.
"""
import sys
import time

import libtorrent as lt


def session(ip):
    return lt.session({
        "listen_interfaces": ip + ":0",
        "outgoing_interfaces": ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "dht_bootstrap_nodes": "",
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "alert_mask": lt.alert_category.error | lt.alert_category.status,
    })


def add(ses, torrent, directory, flags=0):
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = directory
    params.flags = (params.flags | flags) & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
    return ses.add_torrent(params)


def main():
    mode, ip = sys.argv[1], sys.argv[2]
    ses = session(ip)
    if mode == "seed":
        pairs = sys.argv[3:]
        for i in range(0, len(pairs), 2):
            add(ses, pairs[i], pairs[i + 1], lt.torrent_flags.seed_mode)
        while ses.listen_port() == 0:
            time.sleep(0.01)
        print("port", ses.listen_port(), flush=True)
        while True:
            time.sleep(3600)
    torrent, directory, peer = sys.argv[3], sys.argv[4], sys.argv[5]
    h = add(ses, torrent, directory)
    host, port = peer.rsplit(":", 1)
    h.connect_peer((host, int(port)))
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        s = h.status()
        if s.is_finished and s.state != lt.torrent_status.checking_files:
            return 0
        time.sleep(0.02)
    return 1


if __name__ == "__main__":
    sys.exit(main())
