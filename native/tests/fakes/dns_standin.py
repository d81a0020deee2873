#!/usr/bin/python3
# A DNS stand-in on 127.0.0.1:53 (UDP) for the fetch rig, with python3-dnslib. It answers A and
# AAAA per name, logs every question ("NAME TYPE") to the file given, and prints "listening".
#   pub.test          A 11.22.33.44
#   private.test      A 10.9.9.9
#   nat64.test        AAAA 64:ff9b::a09:909 (10.9.9.9 behind NAT64)
#   sixtofour.test    AAAA 2002:c0a8:101::1 (192.168.1.1 behind 6to4)
#   mixed.test        A 11.22.33.44 and A 10.9.9.9
#   rebind.test       A 11.22.33.44 the first time, 127.0.0.1 after
#   silent.test       never answered
# Other names do not exist.
import socket
import sys

from dnslib import AAAA, QTYPE, RCODE, RR, A, DNSRecord

log = open(sys.argv[1], "a", buffering=1)
fixed = {
    "pub.test.": [("A", "11.22.33.44")],
    "private.test.": [("A", "10.9.9.9")],
    "nat64.test.": [("AAAA", "64:ff9b::a09:909")],
    "sixtofour.test.": [("AAAA", "2002:c0a8:101::1")],
    "mixed.test.": [("A", "11.22.33.44"), ("A", "10.9.9.9")],
}
rebind_asked = 0

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 53))
print("listening", flush=True)
while True:
    data, peer = sock.recvfrom(4096)
    try:
        query = DNSRecord.parse(data)
    except Exception:
        continue
    name = str(query.q.qname).lower()
    qtype = QTYPE[query.q.qtype]
    log.write(f"{name.rstrip('.')} {qtype}\n")
    if name == "silent.test.":
        continue
    reply = query.reply()
    if name == "rebind.test.":
        if qtype == "A":
            rebind_asked += 1
            addr = "11.22.33.44" if rebind_asked == 1 else "127.0.0.1"
            reply.add_answer(RR(query.q.qname, QTYPE.A, rdata=A(addr), ttl=0))
    elif name in fixed:
        for kind, addr in fixed[name]:
            if kind == qtype:
                rdata = A(addr) if kind == "A" else AAAA(addr)
                reply.add_answer(RR(query.q.qname, getattr(QTYPE, kind), rdata=rdata, ttl=0))
    else:
        reply.header.rcode = RCODE.NXDOMAIN
    sock.sendto(reply.pack(), peer)
