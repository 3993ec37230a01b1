#!/usr/bin/python3
"""A scripted stand-in for the monitoring cloud, for tests: HTTPS on loopback.

Usage: test_cloud.py STATE_DIR

The script first makes fresh certificates in STATE_DIR: a CA (ca.pem, ca.key),
a certificate it signs for 127.0.0.1 and localhost (server.pem, server.key),
one it signs for another host name (wrong.pem, wrong.key), and one for
127.0.0.1 and localhost signed by a second CA (otherca.pem, otherca.key) that
the agent never trusts (other.pem, other.key). The server listens on four
loopback ports and writes them to STATE_DIR/ports.json once ready:
  "https"     trusted certificate for 127.0.0.1 and localhost
  "untrusted" a certificate from a CA the agent does not trust
  "wronghost" a trusted certificate for another host name
  "http"      plain HTTP (the agent allows it to loopback only)

Every request is appended to STATE_DIR/requests.jsonl as one JSON object
(method, path, headers in lower case, body, and "n", its number from 1), and
the status it was answered with to STATE_DIR/answers.jsonl as {"n", "status"}
(status null for a connection dropped without an answer). STATE_DIR/script.json, read
anew on each request, maps a path (without query) to a list of answers used
in turn, the last one repeated; each answer may hold "status", "body" (text),
"json" (a value), "headers" (object), "delay" (seconds before answering),
"close" (true: drop the connection without answering), "lose_answer" (true:
the request is handled as the built-in cloud handles it, then the connection
is dropped without the answer, as an answer lost on the way), "oversize" (a body
of that many bytes), "file" (a path: its bytes are the body), "stall"
(seconds to wait after the first half of the body before the rest). Paths without a script get the built-in cloud below.

Commands: STATE_DIR/commands.json, read anew on each GET /v1/commands, lists
the commands waiting for the agent, unsigned. The cloud signs each one with
its own Ed25519 key (public half in STATE_DIR/signing_key.pub, standard
Base64) over its own canonical text, for the agent id in "sign_for" (default
"agent-1"); "after_signing" holds fields replaced once signed (tampering), and
a command with a "signature" is served as it is. A command stays waiting until
an acknowledgement of it is answered 2xx; a second acknowledgement of a
command is answered 409 (the cloud has its answer already); when STATE_DIR/serving.json holds
{"once": true} each command is served by one GET /v1/commands only, as a
cloud that hands a command over once does (commands_pending then says
whether any command has not been served yet).

Device sync and telemetry: PUT /v1/devices answers a mapping of every declared
uid. STATE_DIR/settings.json, read anew, holds keys laid over the built-in
GET /v1/config answer; its config_version is what heartbeats and ingest
answers report, and commands_pending is true while commands wait. POST
/v1/ingest gives each item a verdict: from STATE_DIR/verdicts.json
({"devices": {uid: verdict}, "keys": {key: verdict}}, a verdict being
{"status": n, "reason": text}) when it names the item, else 1 (accepted) for
a new key and 2 (duplicate) for a key accepted before. A batch holding a key
of verdicts.json's "refuse" ({key: http_status}) is refused as a whole with
that status and no verdicts, as a cloud refuses an item it cannot take.

Strictness: every request is checked as a real cloud checks it: the path
and method, the query, the content type, a bearer token where one is due and
none elsewhere, and the body record by record (keys in their order and no
other, optional keys left out rather than null, integer ranges, times
YYYY-MM-DDTHH:MM:SSZ, ULIDs, event types with their severities and payloads,
nested objects in ascending key order, the acknowledgement result shapes, the
agent's version at enrolment and in heartbeats the release "0.5.3", the
version an applied update's acknowledgement names a dotted release). A
request that fails is answered 400 and one line {"request": "METHOD path",
"breach": why} is appended to STATE_DIR/breaches.jsonl. A scripted answer
replaces only the answer of a request that passes.

Size: a body larger than STATE_DIR/limits.json's "max_body" (1 MiB when
unset) is answered 413 before it is looked at, as a real front end does.

Outages: STATE_DIR/outage.json ({"mode": m, "delay": seconds}), looked at
on each request, at once when a line comes on stdin (a driver writes one
after changing the file), else every half second: "refuse" closes the
trusted listener (its port refuses connections until the mode changes back,
then the same port listens again), "503" answers every request with 503,
"slow" answers after "delay" seconds, "none" ends the outage. Once a mode is in force its name is
written to STATE_DIR/outage.state.
"""

import base64
import datetime
import ipaddress
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

STATE = sys.argv[1]
LOCK = threading.Lock()
TOKENS = set()
COUNTERS = {}


def next_count(name):
    with LOCK:
        COUNTERS[name] = COUNTERS.get(name, 0) + 1
        return COUNTERS[name]


SCRIPT_INODE = [None]


def scripted(path):
    try:
        with open(os.path.join(STATE, "script.json")) as f:
            inode = os.fstat(f.fileno()).st_ino
            script = json.load(f)
    except (OSError, ValueError):
        return None
    with LOCK:
        # A new script starts its answers from the first again.
        if inode != SCRIPT_INODE[0]:
            SCRIPT_INODE[0] = inode
            for key in [k for k in COUNTERS if k.startswith("script:")]:
                del COUNTERS[key]
    answers = script.get(path)
    if not answers:
        return None
    n = next_count("script:" + path)
    return answers[min(n, len(answers)) - 1]


# ---- certificates ---------------------------------------------------------
# Made here rather than by the test with the openssl tool: this process loads
# the cryptography module anyway, and one cloud's certificates would otherwise
# cost sixteen processes. P-256 keys, valid from a day back to two days ahead
# (a client whose wall clock a test has set back still trusts them), the
# extensions a real CA and a real server certificate carry.


def usage(**on):
    names = ("digital_signature", "content_commitment", "key_encipherment", "data_encipherment", "key_agreement",
             "key_cert_sign", "crl_sign", "encipher_only", "decipher_only")
    return x509.KeyUsage(**{n: on.get(n, False) for n in names})


def common_name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def certificate(key, subject, issuer, issuer_key, extensions):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(common_name(subject)).issuer_name(common_name(issuer))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2)))
    extensions = extensions + [
        (x509.SubjectKeyIdentifier.from_public_key(key.public_key()), False),
        (x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), False)]
    for extension, critical in extensions:
        builder = builder.add_extension(extension, critical)
    return builder.sign(issuer_key, hashes.SHA256())


def write_pair(name, key, cert):
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    fd = os.open(os.path.join(STATE, name + ".key"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    with open(os.path.join(STATE, name + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def make_certificates():
    cas = {}
    for name, cn in (("ca", "Pellmora Test CA"), ("otherca", "Someone Else CA")):
        key = ec.generate_private_key(ec.SECP256R1())
        write_pair(name, key, certificate(key, cn, cn, key, [
            (x509.BasicConstraints(ca=True, path_length=None), True),
            (usage(key_cert_sign=True, crl_sign=True), True)]))
        cas[name] = (cn, key)
    loopback = [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]
    for name, ca, names in (("server", "ca", loopback), ("wrong", "ca", [x509.DNSName("other.example")]),
                            ("other", "otherca", loopback)):
        issuer, issuer_key = cas[ca]
        key = ec.generate_private_key(ec.SECP256R1())
        write_pair(name, key, certificate(key, name, issuer, issuer_key, [
            (x509.SubjectAlternativeName(names), False),
            (x509.BasicConstraints(ca=False, path_length=None), False),
            (usage(digital_signature=True), False),
            (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False)]))


# ---- signed commands ------------------------------------------------------
# The canonical text is written here independently of the agent's writer, so
# the two check each other: keys sorted by their UTF-8 bytes at every depth,
# integers in 64 bits as decimals, other numbers as Python's shortest repr
# (with ".0" for integral values; -0.0 as 0.0), strings escaped minimally.

SIGNING_KEY = Ed25519PrivateKey.generate()
ACKED = set()
SERVED = set()


def canon_str(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch in '\b\t\n\f\r':
            out.append({'\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r'}[ch])
        elif o < 0x20:
            out.append('\\u%04x' % o)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def canon_value(v):
    if v is None:
        return 'null'
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if isinstance(v, int):
        if -2**63 <= v < 2**64:
            return str(v)
        v = float(v)
    if isinstance(v, float):
        return '0.0' if v == 0 else repr(v)
    if isinstance(v, str):
        return canon_str(v)
    if isinstance(v, list):
        return '[' + ','.join(canon_value(i) for i in v) + ']'
    items = sorted(v.items(), key=lambda kv: kv[0].encode('utf-8'))
    return '{' + ','.join(canon_str(k) + ':' + canon_value(x) for k, x in items) + '}'


def canonical(cmd, agent_id):
    text = ('{"command_id":' + canon_str(cmd['command_id']) + ',"agent_id":' + canon_str(agent_id) +
            ',"device_uid":' + canon_str(cmd['device_uid']) + ',"type":' + str(cmd['type']) +
            ',"params":' + canon_value(cmd.get('params')) + ',"not_after":' + canon_str(cmd['not_after']) + '}')
    return text.encode('utf-8')


def served_commands(handing_over=False):
    try:
        with open(os.path.join(STATE, "commands.json")) as f:
            specs = json.load(f)
    except (OSError, ValueError):
        specs = []
    once = read_state_json("serving.json", {}).get("once", False)
    out = []
    for spec in specs:
        with LOCK:
            if spec["command_id"] in ACKED or (once and spec["command_id"] in SERVED):
                continue
            if handing_over:
                SERVED.add(spec["command_id"])
        cmd = {k: v for k, v in spec.items() if k not in ("sign_for", "after_signing")}
        cmd.setdefault("device_uid", "")
        cmd.setdefault("issued_at", "2026-01-01T00:00:00Z")
        if "signature" not in cmd:
            sig = SIGNING_KEY.sign(canonical(cmd, spec.get("sign_for", "agent-1")))
            cmd["signature"] = base64.b64encode(sig).decode()
        cmd.update(spec.get("after_signing", {}))
        out.append(cmd)
    return out


# ---- the cloud's checks of what it is sent --------------------------------
# A request that breaks the API's rules is answered 400, as a real cloud
# answers it, and the breach is appended to STATE_DIR/breaches.jsonl so that
# a test can tell a refusal it provoked from one it did not expect.

import re


class Breach(Exception):
    pass


TIME_RE = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z")
ULID_RE = re.compile(r"[0-7][0-9A-HJKMNP-TV-Z]{25}")
COMMAND_TOKENS = ("beeper_enable", "beeper_disable", "beeper_mute", "battery_test_quick", "battery_test_deep",
          "battery_test_cancel")


def no_duplicates(pairs):
    seen = set()
    for k, _ in pairs:
        if k in seen:
            raise Breach("key %r appears twice" % k)
        seen.add(k)
    return Ordered(pairs)


class Ordered(dict):
    """A JSON object that remembers the order its keys were written in."""

    def __init__(self, pairs):
        super().__init__(pairs)
        self.order = [k for k, _ in pairs]


def compact(text):
    """True when no whitespace stands outside the strings of the text."""
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return False
    return True


def parse_body(body):
    if not compact(body):
        raise Breach("the body is not compact JSON")
    try:
        return json.loads(body, object_pairs_hook=no_duplicates)
    except ValueError as e:
        raise Breach("the body is not JSON: %s" % e)


def is_object(v):
    return isinstance(v, dict)


def is_uint(v, bits):
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v < 2 ** bits


def is_text(v):
    return isinstance(v, str)


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def check_time(where, v):
    if not is_text(v) or not TIME_RE.fullmatch(v):
        raise Breach("%s: not a time YYYY-MM-DDTHH:MM:SSZ: %r" % (where, v))
    try:
        datetime.datetime.strptime(v, "%Y-%m-%dT%H:%M:%SZ")
    except ValueError:
        raise Breach("%s: no such time: %r" % (where, v))


def check_ulid(where, v):
    if not is_text(v) or not ULID_RE.fullmatch(v):
        raise Breach("%s: not a 26-character ULID: %r" % (where, v))


def check_record(where, obj, fields):
    """`fields`: (key, required, check) in the record's order. Keys must come
    in that order, unknown keys are refused, optional keys are left out
    rather than written null."""
    if not is_object(obj):
        raise Breach("%s: not an object" % where)
    known = [f[0] for f in fields]
    for k in obj.order:
        if k not in known:
            raise Breach("%s: unknown key %r" % (where, k))
    positions = [known.index(k) for k in obj.order]
    if positions != sorted(positions):
        raise Breach("%s: keys out of order: %s" % (where, ",".join(obj.order)))
    for key, required, check in fields:
        if key not in obj:
            if required:
                raise Breach("%s: missing key %r" % (where, key))
            continue
        if obj[key] is None and not required:
            raise Breach("%s.%s: null written for an optional key" % (where, key))
        check("%s.%s" % (where, key), obj[key])


def check_sorted(where, obj, deep=True):
    """A nested object: keys in ascending byte order, at every depth unless
    `deep` is false (the members are records of their own order)."""
    if is_object(obj):
        keys = [k.encode("utf-8") for k in obj.order]
        if keys != sorted(keys):
            raise Breach("%s: keys not in ascending order: %s" % (where, ",".join(obj.order)))
        for k in obj.order if deep else []:
            check_sorted("%s.%s" % (where, k), obj[k])
    elif isinstance(obj, list):
        for i, v in enumerate(obj):
            check_sorted("%s[%d]" % (where, i), v)


def kind(test, what):
    def check(where, v):
        if not test(v):
            raise Breach("%s: not %s: %r" % (where, what, v))
    return check


TEXT = kind(is_text, "a text")
U8 = kind(lambda v: is_uint(v, 8), "an unsigned 8-bit integer")
U32 = kind(lambda v: is_uint(v, 32), "an unsigned 32-bit integer")
U64 = kind(lambda v: is_uint(v, 64), "an unsigned 64-bit integer")
BOOL = kind(lambda v: isinstance(v, bool), "a bool")
NUMBER = kind(is_number, "a number")
FLOAT = kind(lambda v: isinstance(v, float), "a float")
NULL = kind(lambda v: v is None, "null")
UID = kind(lambda v: is_text(v) and v != "", "a device uid")
TEXT_OR_NULL = kind(lambda v: v is None or is_text(v), "a text or null")
TEXTS = kind(lambda v: isinstance(v, list) and all(is_text(i) for i in v), "a list of texts")
TOKEN_LIST = kind(lambda v: isinstance(v, list) and all(i in COMMAND_TOKENS for i in v), "a list of command tokens")
COMMAND_WORD = kind(lambda v: v in COMMAND_TOKENS or v == "unknown", "a command token")


def one_of(*values):
    return kind(lambda v: any(v == x and type(v) is type(x) for x in values), "one of %r" % (values,))


def check_ts(where, v):
    check_time(where, v)


FLAG_CHANGE = [("from", True, U32), ("to", True, U32)]
# type: (severities, payload fields in ascending order)
EVENTS = {
    1: ((2,), FLAG_CHANGE), 2: ((1,), FLAG_CHANGE), 3: ((3,), FLAG_CHANGE), 4: ((3,), FLAG_CHANGE),
    5: ((2,), FLAG_CHANGE), 9: ((2,), FLAG_CHANGE), 10: ((1,), FLAG_CHANGE),
    11: ((1, 2, 3), [("cause", True, one_of("low_battery", "time_cap")), ("episode", True, U64),
                     ("error", True, TEXT_OR_NULL), ("ok", True, BOOL),
                     ("outcome", True, one_of("expired", "deferred", "ignored", "cancelled"))]),
    12: ((1, 2), [("abandoned", False, one_of(True)), ("command", True, COMMAND_WORD), ("error", True, TEXT_OR_NULL),
                  ("ok", True, BOOL), ("source", True, one_of("local"))]),
    13: ((2,), [("command", True, COMMAND_WORD), ("reason", True, TEXT), ("source", True, one_of("local"))]),
}
# Shutdown episodes: deferred is written 2 by the episode's own rules and 1
# in the records' table; both are taken.
EPISODE_SEVERITY = {"expired": (3,), "deferred": (1, 2), "ignored": (2,), "cancelled": (1,)}


def check_payload_object(where, v):
    if not is_object(v):
        raise Breach("%s: not an object" % where)


def check_event(where, item):
    t = item.get("type")
    if t not in EVENTS:
        raise Breach("%s.type: no such event type: %r" % (where, t))
    severities, fields = EVENTS[t]
    payload = item.get("payload")
    if payload is None:
        raise Breach("%s: an event without a payload" % where)
    check_record(where + ".payload", payload, fields)
    sev = item.get("severity")
    if t == 11:
        severities = EPISODE_SEVERITY[payload["outcome"]]
        if payload["ok"] != (payload["error"] is None):
            raise Breach("%s.payload: ok does not match error" % where)
    if t == 12:
        severities = (2,) if payload.get("abandoned") else (1,)
    if sev not in severities:
        raise Breach("%s.severity: %r for event type %d" % (where, sev, t))


ITEM_FIELDS = [("kind", True, one_of(1, 2, 3)), ("idempotency_key", True, check_ulid), ("device_uid", True, UID),
               ("ts_device", True, check_ts), ("type", False, U8), ("severity", False, one_of(1, 2, 3)),
               ("payload", False, check_payload_object), ("metrics", False, check_payload_object),
               ("metric", False, TEXT), ("value", False, FLOAT)]
FILLS = {1: {"metrics"}, 2: {"type", "severity", "payload"}, 3: {"metric", "value"}}


def check_item(where, item):
    check_record(where, item, ITEM_FIELDS)
    filled = set(item) - {"kind", "idempotency_key", "device_uid", "ts_device"}
    if filled != FILLS[item["kind"]]:
        raise Breach("%s: a kind %d item with %s" % (where, item["kind"], ",".join(sorted(filled)) or "nothing"))
    for nested in ("payload", "metrics"):
        if nested in item:
            check_sorted("%s.%s" % (where, nested), item[nested])
    if item["kind"] == 2:
        check_event(where, item)


def list_of(check):
    def run(where, v):
        if not isinstance(v, list):
            raise Breach("%s: not a list" % where)
        for i, x in enumerate(v):
            check("%s[%d]" % (where, i), x)
    return run


def metric_caps(where, v):
    if not is_object(v):
        raise Breach("%s: not an object" % where)
    check_sorted(where, v, deep=False)
    for name in v.order:
        check_record("%s.%s" % (where, name), v[name],
                     [("rw", True, BOOL), ("type", True, TEXT), ("min", False, NUMBER), ("max", False, NUMBER),
                      ("enum", False, TEXTS)])


def device_decl(where, v):
    check_record(where, v, [("device_uid", True, UID), ("source", True, one_of(1, 2)),
                            ("identity_method", True, one_of(1, 2, 3, 5, 6)), ("vendor", False, TEXT),
                            ("model", False, TEXT), ("serial_raw", False, TEXT), ("vid_pid", False, TEXT),
                            ("port_path", False, TEXT), ("ip", False, TEXT), ("sysname", False, TEXT),
                            ("capabilities", False, TOKEN_LIST), ("metric_caps", False, metric_caps)])


# The version an agent tells the cloud, at enrolment and in every heartbeat:
# its release, as the cloud's records write it. A build's own version (the
# release with the commit after it) is no version the cloud knows. Written here
# rather than taken from the build, so that a release the code gets wrong is
# refused too.
AGENT_RELEASE = "0.5.3"
DOTTED_RELEASE = re.compile(r"[0-9]+(\.[0-9]+)*")
RELEASE = kind(lambda v: v == AGENT_RELEASE, "the release %r" % AGENT_RELEASE)


def agent_info(where, v):
    check_record(where, v, [("hostname", True, TEXT), ("platform", True, U8), ("arch", True, U8),
                            ("version", True, RELEASE)])


def heartbeat_agent(where, v):
    check_record(where, v, [("hostname", True, TEXT), ("version", True, RELEASE), ("buffer_depth", True, U32),
                            ("last_error", True, NULL)])


def ack_result(where, status, result):
    """The result shapes of an acknowledgement, keys in ascending order."""
    if not is_object(result):
        raise Breach("%s: not an object" % where)
    check_sorted(where, result)
    shapes = {3: [["executed"], ["value", "var"], ["version"]], 4: [["reason"], ["postponed", "reason"]]}
    if result.order not in shapes[status]:
        raise Breach("%s: no acknowledgement of status %d has the keys %s" % (where, status, ",".join(result.order)))
    for k in result.order:
        ok = result[k] is True if k == "postponed" else is_text(result[k])
        if not ok:
            raise Breach("%s.%s: wrong value %r" % (where, k, result[k]))
    # An update that took effect names the release the agent runs now, in the
    # dotted form in which update commands name releases.
    if status == 3 and result.order == ["version"] and not DOTTED_RELEASE.fullmatch(result["version"]):
        raise Breach("%s.version: not a release: %r" % (where, result["version"]))


def check_ack(body):
    ack = parse_body(body)
    check_record("AckRequest", ack, [("status", True, one_of(3, 4)), ("result", False, lambda w, v: None),
                                     ("ts_device", True, check_ts)])
    if "result" in ack:
        ack_result("AckRequest.result", ack["status"], ack["result"])


def check_form(body):
    try:
        fields = [tuple(p.split("=", 1)) for p in body.split("&")]
    except ValueError:
        raise Breach("the token form does not read")
    names = [f[0] for f in fields]
    if names != ["grant_type", "client_id", "client_secret"] or any(len(f) != 2 for f in fields):
        raise Breach("the token form has the fields %s" % ",".join(names))
    if fields[0][1] != "client_credentials":
        raise Breach("grant_type is %r" % fields[0][1])


def request_body(record, fields):
    def check(body):
        check_record(record, parse_body(body), fields)
    return check


API = {
    ("POST", "/oauth/token"): ("form", False, check_form),
    ("POST", "/v1/enroll"): ("json", False, request_body("EnrollRequest", [("enrollment_code", True, TEXT),
                                                                          ("agent", True, agent_info)])),
    ("PUT", "/v1/devices"): ("json", True, request_body("DevicesSyncRequest", [("devices", True, list_of(device_decl))])),
    ("GET", "/v1/config"): (None, True, None),
    ("POST", "/v1/heartbeat"): ("json", True, request_body("HeartbeatRequest", [("seq", True, U64),
                                                                               ("ts_device", True, check_ts),
                                                                               ("agent", True, heartbeat_agent)])),
    ("POST", "/v1/ingest"): ("json", True, request_body("IngestBatch", [("batch_id", True, check_ulid),
                                                                       ("ts_device", True, check_ts),
                                                                       ("seq", True, U64),
                                                                       ("items", True, list_of(check_item))])),
    ("GET", "/v1/commands"): (None, True, None),
    ("POST", "/v1/commands/{id}/ack"): ("json", True, check_ack),
}
CONTENT_TYPES = {"json": "application/json", "form": "application/x-www-form-urlencoded"}


def api_route(method, path):
    if path.startswith("/v1/commands/") and path.endswith("/ack") and len(path) > len("/v1/commands//ack"):
        return (method, "/v1/commands/{id}/ack")
    return (method, path)


def check_request(method, raw_path, headers, body, is_scripted):
    """Raises Breach for a request a real cloud would refuse."""
    path, _, query = raw_path.partition("?")
    route = api_route(method, path)
    known_paths = {p for _, p in API} | {"/v1/commands/{id}/ack"}
    auth = headers.get("authorization")
    if route not in API:
        if route[1] in known_paths:
            raise Breach("%s is not a method of %s" % (method, route[1]))
        # Not the cloud API (a download the test serves, say): the agent's
        # token has no business there.
        if auth is not None:
            raise Breach("a bearer token sent outside the cloud API")
        if not is_scripted:
            raise Breach("no such path")
        return
    form, needs_token, check = API[route]
    if route[1] == "/v1/commands":
        if not re.fullmatch(r"wait=\d+", query):
            raise Breach("the command fetch's query is %r" % query)
    elif "?" in raw_path:
        raise Breach("a query on %s" % route[1])
    if needs_token:
        if auth is None or not auth.startswith("Bearer ") or len(auth) == len("Bearer "):
            raise Breach("no bearer token")
    elif auth is not None:
        raise Breach("a bearer token where none is due")
    if form is None:
        if body:
            raise Breach("a body on a %s" % method)
        return
    ctype = headers.get("content-type")
    if ctype != CONTENT_TYPES[form]:
        raise Breach("content type %r, expected %r" % (ctype, CONTENT_TYPES[form]))
    check(body)


def record_breach(method, raw_path, why):
    line = json.dumps({"request": "%s %s" % (method, raw_path), "breach": str(why)})
    with LOCK:
        with open(os.path.join(STATE, "breaches.jsonl"), "a") as f:
            f.write(line + "\n")


ACCEPTED = set()
DEFAULT_MAX_BODY = 1024 * 1024


def read_state_json(name, default):
    try:
        with open(os.path.join(STATE, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def settings_answer():
    answer = {"config_version": 1, "heartbeat_interval_s": 15, "grace_s": 0, "sampling": None, "devices": []}
    answer.update(read_state_json("settings.json", {}))
    return answer


def flags():
    return {"server_time": "2026-01-01T00:00:00Z", "commands_pending": bool(served_commands()),
            "config_version": settings_answer().get("config_version", 1)}


def verdicts_for(body):
    rules = read_state_json("verdicts.json", {})
    results = []
    for item in json.loads(body).get("items", []):
        key = item.get("idempotency_key", "")
        verdict = rules.get("keys", {}).get(key) or rules.get("devices", {}).get(item.get("device_uid", ""))
        if verdict is None:
            with LOCK:
                verdict = {"status": 2 if key in ACCEPTED else 1}
                ACCEPTED.add(key)
        results.append(dict(verdict, idempotency_key=key))
    return results


def builtin(method, path, headers, body):
    if path == "/oauth/token" and method == "POST":
        token = "tok-%d" % next_count("token")
        with LOCK:
            TOKENS.add(token)
        return {"status": 200, "json": {"access_token": token, "token_type": "Bearer", "expires_in": 3600}}
    if path == "/v1/enroll" and method == "POST":
        return {"status": 201, "json": {"agent_id": "agent-1", "client_id": "client-1", "client_secret": "secret-1",
                                        "token_url": "/oauth/token", "config_version": 1}}
    auth = headers.get("authorization", "")
    with LOCK:
        known = auth.startswith("Bearer ") and auth[7:] in TOKENS
    if not known:
        return {"status": 401, "json": {"error": "unauthorized"}}
    if path == "/v1/config" and method == "GET":
        return {"status": 200, "json": settings_answer()}
    if path == "/v1/devices" and method == "PUT":
        devices = json.loads(body).get("devices", [])
        return {"status": 200, "json": {"mapping": {d["device_uid"]: "dev-" + d["device_uid"] for d in devices}}}
    if path == "/v1/heartbeat" and method == "POST":
        return {"status": 200, "json": flags()}
    if path == "/v1/ingest" and method == "POST":
        refuse = read_state_json("verdicts.json", {}).get("refuse", {})
        for item in json.loads(body).get("items", []):
            status = refuse.get(item.get("idempotency_key", ""))
            if status is not None:
                return {"status": status, "json": {"error": "refused_item"}}
        return {"status": 200, "json": dict(flags(), results=verdicts_for(body))}
    if path.startswith("/v1/commands/") and path.endswith("/ack") and method == "POST":
        command_id = unquote(path[len("/v1/commands/"):-len("/ack")])
        with LOCK:
            if command_id in ACKED:
                return {"status": 409, "json": {"error": "already_acknowledged"}}
            ACKED.add(command_id)
        return {"status": 204, "body": ""}
    if path == "/v1/commands" and method == "GET":
        return {"status": 200, "json": {"commands": served_commands(handing_over=True)}}
    return {"status": 404, "json": {"error": "not found"}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        # The path as sent: http.server folds a leading "//" in self.path.
        raw_path = self.requestline.split(" ")[1] if " " in self.requestline else self.path
        path = self.path.split("?", 1)[0]
        headers = {k.lower(): v for k, v in self.headers.items()}
        record = {"method": self.command, "path": raw_path, "headers": headers, "body": body,
                  "listener": self.server.name, "n": next_count("request")}
        with LOCK:
            with open(os.path.join(STATE, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
        outage = read_state_json("outage.json", {})
        answer = None
        if outage.get("mode") == "503":
            answer = {"status": 503, "json": {"error": "unavailable"}}
        elif outage.get("mode") == "slow":
            time.sleep(float(outage.get("delay", 0)))
        max_body = read_state_json("limits.json", {}).get("max_body", DEFAULT_MAX_BODY)
        if answer is None and length > max_body:
            # As a real cloud's front end: too large to be read at all.
            answer = {"status": 413, "json": {"error": "payload_too_large"}}
        if answer is None:
            answer = scripted(path)
            try:
                check_request(self.command, raw_path, headers, body, answer is not None)
            except Breach as why:
                record_breach(self.command, raw_path, why)
                answer = {"status": 400, "json": {"error": "bad_request", "detail": str(why)}}
        if answer is None:
            answer = builtin(self.command, path, headers, body)
        elif answer.get("lose_answer"):
            builtin(self.command, path, headers, body)
            answer = {"close": True}
        if answer.get("delay"):
            time.sleep(answer["delay"])
        status = None if answer.get("close") else answer.get("status", 200)
        with LOCK:
            with open(os.path.join(STATE, "answers.jsonl"), "a") as f:
                f.write(json.dumps({"n": record["n"], "status": status}) + "\n")
        if answer.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "oversize" in answer:
            data = b"x" * int(answer["oversize"])
        elif "file" in answer:
            with open(answer["file"], "rb") as f:
                data = f.read()
        elif "json" in answer:
            data = json.dumps(answer["json"]).encode()
        else:
            data = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        for k, v in answer.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            if answer.get("stall"):
                half = len(data) // 2
                self.wfile.write(data[:half])
                self.wfile.flush()
                time.sleep(answer["stall"])
                data = data[half:]
            self.wfile.write(data)
        except OSError:
            pass

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, context, port=0):
        self.name = name
        self.context = context
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.context is not None:
            # The handshake runs in the handler's thread, so a client that
            # refuses the certificate never stalls the accept loop.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def finish_request(self, request, client_address):
        if self.context is not None:
            try:
                request.settimeout(10)
                request.do_handshake()
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        # A fault of this script, kept where a test can show it.
        import traceback
        with LOCK:
            with open(os.path.join(STATE, "errors.log"), "a") as f:
                traceback.print_exc(file=f)


def tls(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(STATE, cert), os.path.join(STATE, key))
    return ctx


OUTAGE_NUDGE = threading.Event()


def follow_outages(servers, port):
    """Closes and reopens the trusted listener as outage.json says. It waits
    for a nudge rather than looking often: a cloud lives through a whole
    test, and looking fifty times a second would be most of what an idle
    cloud costs in CPU."""
    applied = None
    while True:
        OUTAGE_NUDGE.clear()
        mode = read_state_json("outage.json", {}).get("mode", "none")
        if mode != applied:
            if mode == "refuse" and servers.get("https") is not None:
                servers["https"].shutdown()
                servers["https"].server_close()
                servers["https"] = None
            elif mode != "refuse" and servers.get("https") is None:
                while True:
                    try:
                        servers["https"] = Server("https", tls("server.pem", "server.key"), port)
                        break
                    except OSError:
                        time.sleep(0.05)
                threading.Thread(target=servers["https"].serve_forever, daemon=True).start()
            applied = mode
            tmp = os.path.join(STATE, "outage.state.tmp")
            with open(tmp, "w") as f:
                f.write(mode)
            os.rename(tmp, os.path.join(STATE, "outage.state"))
        OUTAGE_NUDGE.wait(0.5)


def main():
    make_certificates()
    servers = {
        "https": Server("https", tls("server.pem", "server.key")),
        "untrusted": Server("untrusted", tls("other.pem", "other.key")),
        "wronghost": Server("wronghost", tls("wrong.pem", "wrong.key")),
        "http": Server("http", None),
    }
    for s in servers.values():
        threading.Thread(target=s.serve_forever, daemon=True).start()
    public = SIGNING_KEY.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    with open(os.path.join(STATE, "signing_key.pub"), "w") as f:
        f.write(base64.b64encode(public).decode() + "\n")
    ports = {name: s.server_address[1] for name, s in servers.items()}
    threading.Thread(target=follow_outages, args=(servers, ports["https"]), daemon=True).start()
    tmp = os.path.join(STATE, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.rename(tmp, os.path.join(STATE, "ports.json"))
    # Ends with the test: its stdin closes when the test process goes. Each
    # line before that asks for a look at outage.json now.
    for _ in sys.stdin:
        OUTAGE_NUDGE.set()


main()
