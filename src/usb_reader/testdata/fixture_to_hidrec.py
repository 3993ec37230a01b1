#!/usr/bin/env python3
"""Turns a published UPS recording (descriptor .hex plus the reports another
UPS program read) into a .hidrec file that RecordedBackend serves.

  fixture_to_hidrec.py --hex X.hex --reports X.reports.tsv|X.reports.txt \
      --vid 051d --pid 0002 [--manufacturer ..] [--product ..] [--serial ..] \
      --source "where it was published" [--input-as-feature] > X.hidrec

Feature reports are kept (the reader never reads input reports). A row
marked SHORT keeps the bytes exactly as the device gave them.

--input-as-feature: a report id that was recorded only as an Input report is
also served as a Feature report with the same bytes, marked "# from Input".
Use it only where the descriptor declares the same fields, at the same
places, for that id's Feature report (hid_reader_test checks the recordings
made this way).
"""
import argparse
import csv
import re
import sys

HEX_BYTE = re.compile(r"^(0x)?[0-9a-fA-F]{1,2}$")


def hex_bytes(text):
    return [int(w, 16) for w in text.split() if HEX_BYTE.match(w)]


def features_from_tsv(path, input_as_feature):
    reports = {}
    inputs = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            kind = row["type"].strip().lower()
            if kind == "input" and input_as_feature:
                rid = int(row["report_id"], 16)
                inputs[rid] = hex_bytes(row["raw_report_bytes"])
                continue
            if kind != "feature":
                continue
            rid = int(row["report_id"], 16)
            raw = hex_bytes(row["raw_report_bytes"])
            if not raw or raw[0] != rid:
                sys.exit(f"{path}: report {rid:#04x}: raw bytes do not start with the id")
            if rid in reports and reports[rid] != raw:
                sys.exit(f"{path}: report {rid:#04x} recorded with two different contents")
            reports[rid] = raw
    from_input = {rid: raw for rid, raw in inputs.items() if rid not in reports and raw and raw[0] == rid}
    return reports, from_input


def features_from_txt(path):
    reports = {}
    with open(path) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if len(words) >= 3 and words[0].lower() == "feature":
                reports[int(words[1], 16)] = hex_bytes(" ".join(words[2:]))
    return reports, {}


def main():
    p = argparse.ArgumentParser()
    for name in ("hex", "reports", "vid", "pid", "source"):
        p.add_argument("--" + name, required=True)
    for name in ("manufacturer", "product", "serial"):
        p.add_argument("--" + name, default="")
    p.add_argument("--input-as-feature", action="store_true")
    a = p.parse_args()

    with open(a.hex) as f:
        descriptor = hex_bytes(f.read())
    if a.reports.endswith(".tsv"):
        reports, from_input = features_from_tsv(a.reports, a.input_as_feature)
    else:
        reports, from_input = features_from_txt(a.reports)

    flag = " --input-as-feature" if a.input_as_feature else ""
    out = [f"# Recorded from {a.source}; converted by fixture_to_hidrec.py{flag}", f"vid {a.vid}", f"pid {a.pid}"]
    for key in ("manufacturer", "product", "serial"):
        if getattr(a, key):
            out.append(f"{key} {getattr(a, key)}")
    for i in range(0, len(descriptor), 16):
        out.append("descriptor " + " ".join(f"{b:02x}" for b in descriptor[i:i + 16]))
    for rid in sorted(set(reports) | set(from_input)):
        line = f"feature {rid:02x} " + " ".join(f"{b:02x}" for b in reports.get(rid, from_input.get(rid)))
        out.append(line + ("  # from Input" if rid in from_input else ""))
    print("\n".join(out))


if __name__ == "__main__":
    main()
