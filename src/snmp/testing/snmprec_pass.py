#!/usr/bin/python3
"""Serves one subtree of a recorded SNMP walk to snmpd over pass_persist.

Usage: snmprec_pass.py <subtree> <walk file>

The walk file holds one object a line, `OID|type|value`, with the type as a
BER tag number (2 INTEGER, 4 OCTET STRING, 4x OCTET STRING in hex, 6 OBJECT
IDENTIFIER, 64 IpAddress, 65 Counter32, 66 Gauge32, 67 TimeTicks); lines
starting with '#' and blank lines are skipped. The file is read again whenever
it changes, so a test can rewrite it while something polls the agent.
"""

import os
import sys

PASS_TYPES = {
    "2": "integer",
    "6": "objectid",
    "64": "ipaddress",
    "65": "counter",
    "66": "gauge",
    "67": "timeticks",
}


def parse_oid(text):
    return tuple(int(part) for part in text.strip().strip(".").split("."))


def dotted(oid):
    return "." + ".".join(str(arc) for arc in oid)


def octets_as_hex(data):
    # pass_persist takes octet strings as space-separated hex.
    return " ".join(f"{b:02x}" for b in data)


def answer_of(kind, value):
    if kind == "4":
        return ("octet", octets_as_hex(value.encode("utf-8")))
    if kind == "4x":
        return ("octet", octets_as_hex(bytes.fromhex(value)))
    if kind in PASS_TYPES:
        if kind == "6":
            value = dotted(parse_oid(value))
        return (PASS_TYPES[kind], value)
    raise ValueError(f"unsupported type {kind}")


class Walk:
    def __init__(self, subtree, path):
        self.subtree = subtree
        self.path = path
        self.stamp = None
        self.rows = []

    def refresh(self):
        try:
            st = os.stat(self.path)
        except OSError:
            self.stamp, self.rows = None, []
            return
        stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
        if stamp == self.stamp:
            return
        rows = []
        with open(self.path, encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if not line.strip() or line.startswith("#"):
                    continue
                try:
                    oid_text, kind, value = line.split("|", 2)
                    oid = parse_oid(oid_text)
                    if oid[: len(self.subtree)] == self.subtree:
                        rows.append((oid, answer_of(kind, value)))
                except ValueError as e:
                    # A row we cannot serve is left out; the rest still is.
                    print(f"snmprec_pass: skipping {line!r}: {e}", file=sys.stderr)
        rows.sort()
        self.stamp, self.rows = stamp, rows

    def get(self, oid):
        self.refresh()
        for row in self.rows:
            if row[0] == oid:
                return row
        return None

    def get_next(self, oid):
        self.refresh()
        for row in self.rows:
            if row[0] > oid:
                return row
        return None


def main():
    walk = Walk(parse_oid(sys.argv[1]), sys.argv[2])
    out = sys.stdout
    while True:
        command = sys.stdin.readline()
        if not command:
            return  # snmpd went away
        command = command.strip().lower()
        if command == "ping":
            out.write("PONG\n")
        elif command in ("get", "getnext"):
            oid = parse_oid(sys.stdin.readline())
            row = walk.get(oid) if command == "get" else walk.get_next(oid)
            if row is None:
                out.write("NONE\n")
            else:
                out.write(f"{dotted(row[0])}\n{row[1][0]}\n{row[1][1]}\n")
        elif command == "set":
            sys.stdin.readline()
            sys.stdin.readline()
            out.write("not-writable\n")
        elif command:
            out.write("NONE\n")
        out.flush()


if __name__ == "__main__":
    main()
