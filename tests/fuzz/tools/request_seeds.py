#!/usr/bin/python3
"""Makes the request seeds of agent_request_fuzz: runs Net-SNMP's tools
against a loopback UDP socket that answers nothing and writes the first
datagram of each command to <outdir>/<name>.

    tests/fuzz/tools/request_seeds.py <requests file> <outdir>

The requests file has one seed a line: "<name> <tool> <arguments>", where
the arguments follow the tool's own syntax without the agent address
(e.g. "walk-rmonc snmpbulkget -v2c -c public -Cn0 -Cr10 .1.3.6.1.2.1.16").
Blank lines and lines starting with "#" are skipped.
"""
import os
import shlex
import socket
import subprocess
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    requests, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(5)
    port = sock.getsockname()[1]
    failed = 0
    with open(requests) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, tool, *args = shlex.split(line)
            cmd = [tool, "-r", "0", "-t", "1"]
            # the agent address goes after the options, before the objects
            split = next((i for i, a in enumerate(args) if a.startswith(".")), len(args))
            cmd += args[:split] + ["udp:127.0.0.1:%d" % port] + args[split:]
            proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                data, _ = sock.recvfrom(65535)
            except socket.timeout:
                data = None
            _, err = proc.communicate()
            if data is None:
                failed += 1
                print("%s: nothing sent: %s" % (name, err.decode(errors="replace").strip()), file=sys.stderr)
                continue
            with open(os.path.join(outdir, name), "wb") as out:
                out.write(data)
            # a tool that retries would leave a datagram for the next seed
            sock.setblocking(False)
            try:
                while True:
                    sock.recvfrom(65535)
            except BlockingIOError:
                pass
            sock.settimeout(5)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
