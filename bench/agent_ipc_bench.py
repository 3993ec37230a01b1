#!/usr/bin/env python3
"""Measures the agent's socket from outside, as its clients see it.

  roundtrip SOCKET N     median and p99 of N get_service_status exchanges on one open connection
  fanout SOCKET CLIENTS PUSHES
                         CLIENTS subscribed connections; for each of PUSHES pushes, the time from
                         the first client receiving it to the last one receiving it
"""
import json
import socket
import statistics
import sys
import time
import selectors


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    f = s.makefile("rwb", buffering=0)
    f.write(b'{"t":"hello","protocol_version":1}\n')
    welcome = json.loads(f.readline())
    assert welcome["t"] == "welcome", welcome
    return s, f


def roundtrip(path, n):
    s, f = connect(path)
    times = []
    for i in range(1, n + 1):
        line = json.dumps({"t": "request", "id": i, "req": {"t": "get_service_status"}}).encode() + b"\n"
        start = time.perf_counter()
        f.write(line)
        while True:
            msg = json.loads(f.readline())
            if msg["t"] == "response" and msg["id"] == i:
                break
        times.append(time.perf_counter() - start)
    s.close()
    times.sort()
    print(f"round trip on an open connection: median {statistics.median(times) * 1e6:.0f} us, "
          f"p99 {times[int(len(times) * 0.99) - 1] * 1e6:.0f} us over {n} requests")


def fanout(path, clients, pushes):
    conns = []
    for _ in range(clients):
        s, f = connect(path)
        f.write(b'{"t":"request","id":1,"req":{"t":"subscribe"}}\n')
        conns.append((s, f))
    sel = selectors.DefaultSelector()
    buffers = {}
    for s, _ in conns:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        buffers[s] = b""
    arrivals = {}  # push text -> list of arrival times
    spreads = []
    deadline = time.monotonic() + 600
    while len(spreads) < pushes and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            now = time.perf_counter()
            data = s.recv(1 << 20)
            if not data:
                raise SystemExit("the agent closed a subscribed connection")
            buffers[s] += data
            while b"\n" in buffers[s]:
                line, buffers[s] = buffers[s].split(b"\n", 1)
                if not line.startswith(b'{"t":"push"'):
                    continue
                got = arrivals.setdefault(line, [])
                got.append(now)
                if len(got) == clients:
                    spreads.append(max(got) - min(got))
                    del arrivals[line]
    for s, _ in conns:
        s.close()
    if not spreads:
        raise SystemExit("no push reached every client")
    print(f"one push to {clients} subscribed clients: first to last arrival median "
          f"{statistics.median(spreads) * 1e6:.0f} us, worst {max(spreads) * 1e6:.0f} us over {len(spreads)} pushes")


if __name__ == "__main__":
    if sys.argv[1] == "roundtrip":
        roundtrip(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "fanout":
        fanout(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        raise SystemExit(__doc__)
