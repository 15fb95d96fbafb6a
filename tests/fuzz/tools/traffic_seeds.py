#!/usr/bin/python3
"""Writes the seeds of traffic_fuzz (sequences of frames with their times) and
corvel_capture_fuzz (single frames) from conversations, floods, scans,
fragments and odd framings built here. Standard library only.

    tests/fuzz/tools/traffic_seeds.py [tests/fuzz]

traffic_fuzz record: step ms, captured length, octets more on the wire (each
2 octets, big-endian), then the captured octets; no octets and 0xff00 + n on
the wire is change n of the protocol directory.
corvel_capture_fuzz input: octets more on the wire (2), then the frame.
"""
import os
import struct
import sys

OWN = "10.9.0.1"           # the capture interface's own address in the targets
MAC_OWN = bytes.fromhex("020000000001")
MAC_PEER = bytes.fromhex("020000000002")
MAC_GW = bytes.fromhex("0200000000fe")
BCAST = b"\xff" * 6


def ip4(text):
    return bytes(int(p) for p in text.split("."))


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ether(dst, src, etype, payload):
    return dst + src + struct.pack("!H", etype) + payload


def ipv4(src, dst, proto, payload, ident=1, frag=0, mf=False, ttl=64, total=None, options=b""):
    ihl = 5 + len(options) // 4
    length = total if total is not None else 20 + len(options) + len(payload)
    flags = (0x2000 if mf else 0) | (frag // 8)
    hdr = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, length, ident, flags, ttl, proto, 0, ip4(src), ip4(dst))
    hdr += options
    hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
    return hdr + payload


def tcp(sport, dport, seq, ack, flags, data=b"", options=b"", window=65535):
    off = (20 + len(options)) // 4
    return struct.pack("!HHIIBBHHH", sport, dport, seq, ack, off << 4, flags, window, 0, 0) + options + data


def udp(sport, dport, data=b""):
    return struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data


def icmp(typ, code, rest=b"\0\0\0\0", data=b""):
    body = struct.pack("!BBH", typ, code, 0) + rest + data
    return body[:2] + struct.pack("!H", csum(body)) + body[4:]


def arp(op, smac, sip, tmac, tip):
    return struct.pack("!HHBBH", 1, 0x0800, 6, 4, op) + smac + ip4(sip) + tmac + ip4(tip)


def pad(frame):
    return frame + b"\0" * max(0, 60 - len(frame))


FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def tcp_frame(src, sport, dst, dport, seq, ack, flags, data=b"", mac=(MAC_PEER, MAC_OWN), **kw):
    dmac, smac = (mac[1], mac[0]) if src == OWN else mac
    return pad(ether(dmac, smac, 0x0800, ipv4(src, dst, 6, tcp(sport, dport, seq, ack, flags, data), **kw)))


def udp_frame(src, sport, dst, dport, data=b"", **kw):
    dmac, smac = (MAC_PEER, MAC_OWN) if src == OWN else (MAC_OWN, MAC_PEER)
    return pad(ether(dmac, smac, 0x0800, ipv4(src, dst, 17, udp(sport, dport, data), **kw)))


def icmp_frame(src, dst, typ, code, rest=b"\0\0\0\0", data=b""):
    dmac, smac = (MAC_PEER, MAC_OWN) if src == OWN else (MAC_OWN, MAC_PEER)
    return pad(ether(dmac, smac, 0x0800, ipv4(src, dst, 1, icmp(typ, code, rest, data))))


def conversation(client, cport, server, sport, request, response, mss=True):
    """A whole TCP conversation: handshake, request, response, both FINs."""
    c, s = 1000, 5000
    opts = b"\x02\x04\x05\xb4\x01\x01\x04\x02" if mss else b""
    out = []
    syn = ether(MAC_OWN, MAC_PEER, 0x0800, ipv4(client, server, 6, tcp(cport, sport, c, 0, SYN, options=opts)))
    out.append((0, syn))
    out.append((2, tcp_frame(server, sport, client, cport, s, c + 1, SYN | ACK)))
    out.append((1, tcp_frame(client, cport, server, sport, c + 1, s + 1, ACK)))
    out.append((3, tcp_frame(client, cport, server, sport, c + 1, s + 1, PSH | ACK, request)))
    out.append((40, tcp_frame(server, sport, client, cport, s + 1, c + 1 + len(request), PSH | ACK, response)))
    out.append((2, tcp_frame(client, cport, server, sport, c + 1 + len(request), s + 1 + len(response), ACK)))
    out.append((5, tcp_frame(client, cport, server, sport, c + 1 + len(request), s + 1 + len(response), FIN | ACK)))
    out.append((1, tcp_frame(server, sport, client, cport, s + 1 + len(response), c + 2 + len(request), FIN | ACK)))
    out.append((1, tcp_frame(client, cport, server, sport, c + 2 + len(request), s + 2 + len(response), ACK)))
    return out


def records(frames):
    """traffic_fuzz records of (step ms, frame[, wire octets more])."""
    out = b""
    for f in frames:
        step, frame = f[0], f[1]
        extra = f[2] if len(f) > 2 else 0
        out += struct.pack("!HHH", step, len(frame), extra) + frame
    return out


def traffic_seeds():
    seeds = {}
    http = conversation("10.9.0.2", 40000, OWN, 80, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    seeds["http-conversation"] = records(http)
    # the agent as client of a remote https and ssh server, with a reset
    out = conversation(OWN, 41000, "10.9.0.7", 443, b"\x16\x03\x01" + b"h" * 40, b"\x16\x03\x03" + b"s" * 90)
    out += conversation(OWN, 41001, "10.9.0.8", 22, b"SSH-2.0-c\r\n", b"SSH-2.0-s\r\n")
    out.append((4, tcp_frame("10.9.0.8", 22, OWN, 41001, 9, 9, RST)))
    seeds["client-sessions"] = records(out)
    # services found again and again: many clients, a few services, over
    # several discovery windows (the steps add up to seconds)
    out = []
    for i in range(4):
        for port in (8080, 22):
            conv = conversation("10.9.1.%d" % (10 + i), 42000 + i, OWN, port, b"q" * 10, b"r" * 30, mss=False)
            conv[0] = (400, conv[0][1])
            out += conv
    seeds["service-discovery"] = records(out)
    # DNS and NTP over UDP, with replies
    out = []
    for i in range(8):
        q = struct.pack("!HHHHHH", i, 0x0100, 1, 0, 0, 0) + b"\x03www\x07example\x03com\x00\x00\x01\x00\x01"
        out.append((20, udp_frame("10.9.0.3", 50000 + i, OWN, 53, q)))
        out.append((1, udp_frame(OWN, 53, "10.9.0.3", 50000 + i, q + b"\xc0\x0c\x00\x01\x00\x01\0\0\0\x3c\0\x04"
                                 + ip4("93.184.216.34"))))
    out.append((100, udp_frame(OWN, 123, "10.9.0.9", 123, b"\x23" + b"\0" * 47)))
    out.append((3, udp_frame("10.9.0.9", 123, OWN, 123, b"\x24" + b"\0" * 47)))
    seeds["udp-dns-ntp"] = records(out)
    # a SYN flood on a listening port: spoofed sources, no handshake ends
    out = []
    for i in range(40):
        out.append((1, tcp_frame("172.16.%d.%d" % (i // 250, 1 + i % 250), 1024 + i, OWN, 80, i * 7919, 0, SYN)))
        if i % 3 == 0:
            out.append((0, tcp_frame(OWN, 80, "172.16.%d.%d" % (i // 250, 1 + i % 250), 1024 + i, 1, i * 7919 + 1,
                                     SYN | ACK)))
    seeds["syn-flood"] = records(out)
    # a SYN scan of the interface's ports: closed ports answer RST
    out = []
    for port in list(range(20, 30)) + [53, 80, 110, 143, 443, 3306, 8080]:
        out.append((2, tcp_frame("10.9.0.66", 61000, OWN, port, 77, 0, SYN)))
        if port in (22, 80, 443):
            out.append((0, tcp_frame(OWN, port, "10.9.0.66", 61000, 5, 78, SYN | ACK)))
            out.append((0, tcp_frame("10.9.0.66", 61000, OWN, port, 78, 0, RST)))
        else:
            out.append((0, tcp_frame(OWN, port, "10.9.0.66", 61000, 0, 78, RST | ACK)))
    seeds["syn-scan"] = records(out)
    # a UDP scan: closed ports answer ICMP port unreachable with the datagram
    out = []
    for port in range(160, 200, 2):
        probe = udp_frame("10.9.0.67", 53000, OWN, port, b"x")
        out.append((3, probe))
        out.append((0, icmp_frame(OWN, "10.9.0.67", 3, 3, data=probe[14:14 + 28])))
    seeds["udp-scan"] = records(out)
    # a ping flood with replies
    out = []
    for i in range(60):
        rest = struct.pack("!HH", 0x4242, i)
        out.append((1, icmp_frame("10.9.0.68", OWN, 8, 0, rest, b"p" * 8)))
        if i % 2:
            out.append((0, icmp_frame(OWN, "10.9.0.68", 0, 0, rest, b"p" * 8)))
    seeds["ping-flood"] = records(out)
    # a UDP datagram in three fragments (the first with the ports), out of
    # order, and a fragment overlapping the header
    data = udp(5000, 514, b"<13>syslog " + b"m" * 60)
    parts = [data[0:32], data[32:64], data[64:]]
    frags = []
    for n, part in enumerate(parts):
        frags.append(pad(ether(MAC_OWN, MAC_PEER, 0x0800, ipv4("10.9.0.4", OWN, 17, part, ident=99, frag=32 * n,
                                                          mf=n < 2))))
    out = [(1, frags[0]), (1, frags[2]), (1, frags[1])]
    out.append((1, pad(ether(MAC_OWN, MAC_PEER, 0x0800, ipv4("10.9.0.4", OWN, 6, b"\0" * 16, ident=100, frag=8)))))
    seeds["ip-fragments"] = records(out)
    # odd framings: 802.1Q and QinQ tags, 802.3 with LLC and with SNAP, IPv6
    # (TCP SYN and an ICMPv6 echo), ARP for the address map
    v6 = bytes(16)
    ip6 = struct.pack("!IHBB", 0x60000000, 20, 6, 64) + v6[:15] + b"\x02" + v6[:15] + b"\x01"
    out = [
        (1, pad(MAC_OWN + MAC_PEER + b"\x81\x00\x00\x0a\x08\x00" + ipv4("10.9.0.5", OWN, 17, udp(1, 2))[:28])),
        (1, pad(MAC_OWN + MAC_PEER + b"\x88\xa8\x00\x0b\x81\x00\x00\x0c\x08\x00" + ipv4("10.9.0.5", OWN, 1,
                                                                                       icmp(8, 0)))),
        (1, pad(b"\x01\x80\xc2\x00\x00\x00" + MAC_PEER + struct.pack("!H", 38) + b"\x42\x42\x03" + b"\0" * 35)),
        (1, pad(MAC_OWN + MAC_PEER + struct.pack("!H", 46) + b"\xaa\xaa\x03\x00\x00\x00\x08\x00"
                + ipv4("10.9.0.5", OWN, 17, udp(7, 7, b"snap"))[:38])),
        (1, ether(MAC_OWN, MAC_PEER, 0x86DD, ip6 + tcp(40000, 80, 1, 0, SYN))),
        (1, pad(ether(MAC_OWN, MAC_PEER, 0x86DD, struct.pack("!IHBB", 0x60000000, 8, 58, 255) + v6 + v6
                      + b"\x80\x00\x00\x00\x00\x01\x00\x01"))),
        (1, pad(ether(BCAST, MAC_PEER, 0x0806, arp(1, MAC_PEER, "10.9.0.2", b"\0" * 6, OWN)))),
        (1, pad(ether(MAC_PEER, MAC_OWN, 0x0806, arp(2, MAC_OWN, OWN, MAC_PEER, "10.9.0.2")))),
        (1, pad(ether(BCAST, MAC_GW, 0x0806, arp(1, MAC_GW, "10.9.0.254", b"\0" * 6, "10.9.0.254")))),
        (1, pad(ether(b"\x01\x00\x5e\x00\x00\xfb", MAC_PEER, 0x0800, ipv4("10.9.0.2", "224.0.0.251", 17,
                                                                       udp(5353, 5353, b"\0" * 12))))),
    ]
    seeds["framings"] = records(out)
    # frames captured with a short snap length: 54 octets of each on file,
    # the rest counted on the wire only
    out = []
    for f in http:
        frame = f[1]
        cut = frame[:54]
        out.append((f[0], cut, len(frame) + 1400 - len(cut) if len(frame) > 60 else len(frame) - len(cut)))
    out.append((1, tcp_frame("10.9.0.2", 40001, OWN, 80, 1, 0, SYN)[:40], 20))
    seeds["truncated"] = records(out)
    # a conversation that falls silent past the row's time-out, then goes on
    conv = conversation("10.9.0.6", 43000, OWN, 80, b"GET /a HTTP/1.0\r\n\r\n", b"HTTP/1.0 200 OK\r\n\r\n")
    out = conv[:4] + [(65535, conv[4][1]), (65535, conv[5][1])] + conv[6:]
    seeds["silence"] = records(out)
    # traffic while the protocol directory changes: the manager's tcp/8080
    # entry made, http's host setting off, ip's matrix setting off, arp
    # deactivated, then all back on and the manager's entry deleted
    change = lambda n: (0, b"", 0xFF00 + n)
    conv = conversation("10.9.0.2", 44000, OWN, 8080, b"x" * 20, b"y" * 20, mss=False)
    web = conversation("10.9.0.3", 44001, OWN, 80, b"GET / HTTP/1.0\r\n\r\n", b"HTTP/1.0 200 OK\r\n\r\n", mss=False)
    who = (1, pad(ether(BCAST, MAC_PEER, 0x0806, arp(1, MAC_PEER, "10.9.0.2", b"\0" * 6, OWN))))
    out = [change(7)] + conv[:4] + [change(5)] + web[:5] + [change(16), who, change(49)] + conv[4:]
    out += [who, change(13), change(24), change(61)] + web[5:] + [change(7), who]
    seeds["directory-changes"] = records(out)
    return seeds


def capture_seeds():
    out = {}

    def add(name, frame, extra=0):
        out[name] = struct.pack("!H", extra) + frame

    add("short", b"\xff" * 9)
    add("arp", ether(BCAST, MAC_PEER, 0x0806, arp(1, MAC_PEER, "10.0.0.1", b"\0" * 6, "10.0.0.2")))
    add("arp-ipv6-hw", ether(BCAST, MAC_PEER, 0x0806, struct.pack("!HHBBH", 6, 0x86DD, 6, 16, 1) + b"\0" * 44))
    add("udp", udp_frame("10.0.0.1", 53, "10.0.0.2", 53))
    add("udp-dns", udp_frame("10.0.0.1", 40000, "10.0.0.2", 53, b"\0" * 17))
    add("tcp", tcp_frame("10.0.0.1", 1234, "10.0.0.2", 80, 0, 1, SYN))
    add("tcp-options", ether(MAC_OWN, MAC_PEER, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 6, tcp(
        22, 50000, 1, 2, ACK, b"data", options=b"\x01\x01\x08\x0a" + b"\0" * 8))))
    add("tcp-unknown-ports", tcp_frame("10.0.0.1", 40000, "10.0.0.2", 40001, 0, 1, ACK))
    add("icmp", icmp_frame("10.0.0.1", "10.0.0.2", 8, 0))
    add("ip-options", ether(MAC_OWN, MAC_PEER, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, udp(161, 1161),
                                                            options=b"\x94\x04\0\0")))
    add("ip-other-proto", pad(ether(MAC_OWN, MAC_PEER, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 47, b"\0" * 8))))
    add("frag", pad(ether(MAC_OWN, MAC_PEER, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, udp(53, 53), mf=True))))
    add("frag2", pad(ether(MAC_OWN, MAC_PEER, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, udp(53, 53), frag=24))))
    add("tl", ether(MAC_OWN, MAC_PEER, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1234, 80, 0, 1, SYN), total=300)))
    add("ihl", ether(MAC_OWN, MAC_PEER, 0x0800, b"\x44" + ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1234, 80, 0, 1, SYN))[1:]))
    add("vlan", ether(MAC_OWN, MAC_PEER, 0x8100, b"\0" * 40))
    add("llc", pad(b"\x01\x80\xc2\x00\x00\x00" + MAC_PEER + struct.pack("!H", 38) + b"\x42\x42\x03" + b"\0" * 35))
    add("ipv6", ether(MAC_OWN, MAC_PEER, 0x86DD, struct.pack("!IHBB", 0x60000000, 8, 17, 64) + b"\0" * 32
                      + udp(53, 53)))
    # captured with a snap length: the rest only on the wire
    add("snap-tcp", tcp_frame("10.0.0.1", 1234, "10.0.0.2", 80, 0, 1, ACK, b"x" * 1000)[:54], 946)
    add("snap-ip-header", udp_frame("10.0.0.1", 53, "10.0.0.2", 53, b"y" * 200)[:30], 220)
    return out


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    for sub, seeds in (("traffic_corpus", traffic_seeds()), ("capture_corpus", capture_seeds())):
        d = os.path.join(base, sub)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
