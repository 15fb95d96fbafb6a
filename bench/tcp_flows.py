#!/usr/bin/python3
"""Writes a classic pcap of many TCP conversations to one server, for
bench/capture.sh --file: N handshakes (client 10.1.x.y, port 1024 up, to
10.1.0.2:80), then M request/acknowledgement pairs spread round-robin over
them, and nothing that ends them, stamped 1 microsecond apart (--gap
microseconds apart: a paced replay of the file runs at a million frames per
second divided by the gap). With --syn-only, only the first SYN of each
conversation: a SYN flood that nothing answers.

    bench/tcp_flows.py [--syn-only] [--gap US] OUT.pcap [conversations [requests]]   (30000, 100000)
"""
import struct
import sys


def main():
    args = sys.argv[1:]
    syn_only = '--syn-only' in args
    args = [a for a in args if a != '--syn-only']
    gap = 1
    if '--gap' in args:
        at = args.index('--gap')
        gap = int(args[at + 1])
        del args[at:at + 2]
    path = args[0]
    conversations = int(args[1]) if len(args) > 1 else 30000
    requests = 0 if syn_only else int(args[2]) if len(args) > 2 else 100000
    ma, mb = b'\x02\0\0\0\0\x0a', b'\x02\0\0\0\0\x0b'
    server = bytes([10, 1, 0, 2])

    def frame(src, sport, dst, dport, flags, seq, ack, data=b''):
        tcp = struct.pack('>HHIIBBHHH', sport, dport, seq, ack, 0x50, flags, 65535, 0, 0) + data
        ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp), 1, 0, 64, 6, 0, src, dst) + tcp
        return mb + ma + b'\x08\x00' + ip

    def client(i):
        return bytes([10, 1, 1 + i // 60000 % 200, 1 + i % 250]), 1024 + i // 250 % 60000

    out = open(path, 'wb')
    out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 1))
    stamp = [1700000000 * 1000000]

    def add(f):
        t = stamp[0]
        stamp[0] += gap
        out.write(struct.pack('<IIII', t // 1000000, t % 1000000, len(f), len(f)) + f)

    SYN, ACK, PSH = 2, 0x10, 8
    for i in range(conversations):
        c, p = client(i)
        add(frame(c, p, server, 80, SYN, 100, 0))
        if syn_only:
            continue
        add(frame(server, 80, c, p, SYN | ACK, 500, 101))
        add(frame(c, p, server, 80, ACK, 101, 501))
    sent = [0] * max(conversations, 1)
    for r in range(requests if conversations else 0):
        i = r % conversations
        c, p = client(i)
        seq = 101 + 10 * sent[i]
        add(frame(c, p, server, 80, PSH | ACK, seq, 501, b'q' * 10))
        add(frame(server, 80, c, p, ACK, 501, seq + 10))
        sent[i] += 1
    out.close()


main()
