#!/usr/bin/python3
# A DNS server for tests: dns_server.py IP PORT ZONE_JSON
# ZONE_JSON maps lower-case names to lists of IPv4/IPv6 addresses, answered
# in that order; unknown names get NXDOMAIN. Serves UDP and TCP on the
# same port (the TCP listener also tells the test that it is up).
import json
import sys
import time

from dnslib import AAAA, QTYPE, RCODE, RR, A
from dnslib.server import BaseResolver, DNSLogger, DNSServer


class ZoneResolver(BaseResolver):
    def __init__(self, zone):
        self.zone = {k.lower().rstrip("."): v for k, v in zone.items()}

    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).rstrip(".").lower()
        qtype = QTYPE[request.q.qtype]
        if name not in self.zone:
            reply.header.rcode = RCODE.NXDOMAIN
            return reply
        for ip in self.zone[name]:
            if ":" in ip and qtype in ("AAAA", "ANY"):
                reply.add_answer(RR(request.q.qname, QTYPE.AAAA, rdata=AAAA(ip), ttl=60))
            elif ":" not in ip and qtype in ("A", "ANY"):
                reply.add_answer(RR(request.q.qname, QTYPE.A, rdata=A(ip), ttl=60))
        return reply


def main():
    ip, port, zone_text = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    resolver = ZoneResolver(json.loads(zone_text))
    logger = DNSLogger(log="-request,-reply,-truncated,-error,-recv,-send,-data", prefix=False)
    udp = DNSServer(resolver, address=ip, port=port, logger=logger)
    tcp = DNSServer(resolver, address=ip, port=port, tcp=True, logger=logger)
    udp.start_thread()
    tcp.start_thread()
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
