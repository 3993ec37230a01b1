#!/usr/bin/env python3
"""A scripted stand-in for the monitoring cloud, for tests: HTTPS on loopback.

Usage: test_cloud.py STATE_DIR

STATE_DIR holds the certificates made by the test (ca.pem, server.pem,
server.key, other.pem, other.key, wrong.pem, wrong.key). The server listens on
four loopback ports and writes them to STATE_DIR/ports.json once ready:
  "https"     trusted certificate for 127.0.0.1 and localhost
  "untrusted" a certificate from a CA the agent does not trust
  "wronghost" a trusted certificate for another host name
  "http"      plain HTTP (the agent allows it to loopback only)

Every request is appended to STATE_DIR/requests.jsonl as one JSON object
(method, path, headers in lower case, body). STATE_DIR/script.json, read
anew on each request, maps a path (without query) to a list of answers used
in turn, the last one repeated; each answer may hold "status", "body" (text),
"json" (a value), "headers" (object), "delay" (seconds before answering),
"close" (true: drop the connection without answering), "oversize" (a body
of that many bytes), "file" (a path: its bytes are the body), "stall"
(seconds to wait after the first half of the body before the rest). Paths without a script get the built-in cloud below.

Commands: STATE_DIR/commands.json, read anew on each GET /v1/commands, lists
the commands waiting for the agent, unsigned. The cloud signs each one with
its own Ed25519 key (public half in STATE_DIR/signing_key.pub, standard
Base64) over its own canonical text, for the agent id in "sign_for" (default
"agent-1"); "after_signing" holds fields replaced once signed (tampering), and
a command with a "signature" is served as it is. A command stays waiting until
an acknowledgement of it is answered 2xx.

Device sync and telemetry: PUT /v1/devices answers a mapping of every declared
uid. STATE_DIR/settings.json, read anew, holds keys laid over the built-in
GET /v1/config answer; its config_version is what heartbeats and ingest
answers report, and commands_pending is true while commands wait. POST
/v1/ingest gives each item a verdict: from STATE_DIR/verdicts.json
({"devices": {uid: verdict}, "keys": {key: verdict}}, a verdict being
{"status": n, "reason": text}) when it names the item, else 1 (accepted) for
a new key and 2 (duplicate) for a key accepted before.

Outages: STATE_DIR/outage.json ({"mode": m, "delay": seconds}), looked at
every 20 ms and on each request: "refuse" closes the trusted listener (its
port refuses connections until the mode changes back, then the same port
listens again), "503" answers every request with 503, "slow" answers after
"delay" seconds, "none" ends the outage. Once a mode is in force its name is
written to STATE_DIR/outage.state.
"""

import base64
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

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


# ---- signed commands ------------------------------------------------------
# The canonical text is written here independently of the agent's writer, so
# the two check each other: keys sorted by their UTF-8 bytes at every depth,
# integers in 64 bits as decimals, other numbers as Python's shortest repr
# (with ".0" for integral values; -0.0 as 0.0), strings escaped minimally.

SIGNING_KEY = Ed25519PrivateKey.generate()
ACKED = set()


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


def served_commands():
    try:
        with open(os.path.join(STATE, "commands.json")) as f:
            specs = json.load(f)
    except (OSError, ValueError):
        specs = []
    out = []
    for spec in specs:
        with LOCK:
            if spec["command_id"] in ACKED:
                continue
        cmd = {k: v for k, v in spec.items() if k not in ("sign_for", "after_signing")}
        cmd.setdefault("device_uid", "")
        cmd.setdefault("issued_at", "2026-01-01T00:00:00Z")
        if "signature" not in cmd:
            sig = SIGNING_KEY.sign(canonical(cmd, spec.get("sign_for", "agent-1")))
            cmd["signature"] = base64.b64encode(sig).decode()
        cmd.update(spec.get("after_signing", {}))
        out.append(cmd)
    return out


ACCEPTED = set()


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
        return {"status": 200, "json": dict(flags(), results=verdicts_for(body))}
    if path.startswith("/v1/commands/") and path.endswith("/ack") and method == "POST":
        with LOCK:
            ACKED.add(unquote(path[len("/v1/commands/"):-len("/ack")]))
        return {"status": 204, "body": ""}
    if path == "/v1/commands" and method == "GET":
        return {"status": 200, "json": {"commands": served_commands()}}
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
                  "listener": self.server.name}
        with LOCK:
            with open(os.path.join(STATE, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
        outage = read_state_json("outage.json", {})
        answer = None
        if outage.get("mode") == "503":
            answer = {"status": 503, "json": {"error": "unavailable"}}
        elif outage.get("mode") == "slow":
            time.sleep(float(outage.get("delay", 0)))
        if answer is None:
            answer = scripted(path)
        if answer is None:
            answer = builtin(self.command, path, headers, body)
        if answer.get("delay"):
            time.sleep(answer["delay"])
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
        pass


def tls(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(STATE, cert), os.path.join(STATE, key))
    return ctx


def follow_outages(servers, port):
    """Closes and reopens the trusted listener as outage.json says."""
    applied = None
    while True:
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
        time.sleep(0.02)


def main():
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
    # Ends with the test: its stdin is a pipe that closes when the test process goes.
    sys.stdin.read()


main()
