# Creates the fleet's JetStream stream, or shows it, with the admin user of accounts.conf: for
# a fleet whose servers' users may not create it (the daemon then logs the command to run).
# Python 3's standard library only; speaks the NATS client protocol to one node.
#
#   python3 fleet-stream.py --server tls://nats1.example.net:4222 --ca /etc/nats/tls/ca.pem \
#       --creds /root/nats-admin.creds create --stream QV_FLEET --subject qvfleet \
#       --replicas 3 --max-age 7200 --duplicate-window 120
#   python3 fleet-stream.py --server ... --ca ... --creds ... info --stream QV_FLEET
#
# The credentials file holds USER:PASSWORD on one line, as fleet_nats_creds_file does; keep it
# root's only (0600). Exit status 0 when the stream was created or shown, 1 otherwise.
import argparse
import json
import os
import socket
import ssl
import sys
import time
import urllib.parse

TIMEOUT = 10.0


class NatsError(Exception):
    pass


class Connection:
    """One NATS connection: INFO, TLS when the server asks for it, CONNECT, then requests."""

    def __init__(self, url, ca_file, user, password):
        u = urllib.parse.urlsplit(url if "://" in url else "nats://" + url)
        self.host, port = u.hostname, u.port or 4222
        self.sock = socket.create_connection((self.host, port), timeout=TIMEOUT)
        self.buf = b""
        info = json.loads(self._line().split(b" ", 1)[1])
        if info.get("tls_required") or u.scheme == "tls":
            if not ca_file:
                raise NatsError("the server wants TLS: give --ca")
            ctx = ssl.create_default_context(cafile=ca_file)
            self.sock = ctx.wrap_socket(self.sock, server_hostname=self.host)
        elif ca_file:
            raise NatsError("the server does not offer TLS")
        elif self.host not in ("127.0.0.1", "::1", "localhost"):
            # As for the daemon: a password in clear only on loopback.
            raise NatsError("no TLS to a server that is not on loopback: give --ca")
        connect = {"verbose": False, "pedantic": False, "tls_required": bool(ca_file),
                   "name": "fleet-stream", "lang": "python3", "version": "1", "protocol": 1,
                   "user": user, "pass": password}
        self._send(b"CONNECT " + json.dumps(connect).encode() + b"\r\nPING\r\n")
        self._expect_pong()

    def request(self, subject, payload):
        inbox = "_INBOX." + os.urandom(12).hex()
        body = json.dumps(payload).encode()
        self._send(f"SUB {inbox} 1\r\nPUB {subject} {inbox} {len(body)}\r\n".encode() + body +
                   b"\r\n")
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            line = self._line()
            if line.startswith(b"MSG "):
                size = int(line.split()[-1])
                data = self._read(size + 2)[:size]
                return json.loads(data)
            self._control(line)
        raise NatsError(f"no answer on {subject} (is JetStream enabled for this account?)")

    def close(self):
        self.sock.close()

    def _expect_pong(self):
        while True:
            line = self._line()
            if line == b"PONG":
                return
            self._control(line)

    def _control(self, line):
        if line == b"PING":
            self._send(b"PONG\r\n")
        elif line.startswith(b"-ERR"):
            raise NatsError(line[5:].decode(errors="replace").strip("' "))
        elif line.startswith(b"INFO") or line in (b"+OK", b"PONG"):
            pass
        else:
            raise NatsError("unexpected from the server: " + line[:80].decode(errors="replace"))

    def _send(self, data):
        self.sock.sendall(data)

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise NatsError("the server closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise NatsError("the server closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line


def read_creds(path):
    st = os.stat(path)
    if st.st_mode & 0o077:
        raise NatsError(f"{path}: others may read it (chmod 0600)")
    with open(path, encoding="utf-8") as f:
        text = f.read().strip()
    user, sep, password = text.partition(":")
    if not sep or not user or "\n" in text:
        raise NatsError(f"{path}: not USER:PASSWORD on one line")
    return user, password


def main():
    p = argparse.ArgumentParser(description="Create or show the fleet's JetStream stream.")
    p.add_argument("--server", required=True, help="tls://HOST:PORT of one NATS node")
    p.add_argument("--ca", help="CA certificates (PEM) the node is checked against")
    p.add_argument("--creds", required=True, help="file of USER:PASSWORD (the admin user)")
    sub = p.add_subparsers(dest="command", required=True)
    create = sub.add_parser("create", help="create the stream")
    info = sub.add_parser("info", help="show the stream's settings")
    for sp in (create, info):
        sp.add_argument("--stream", default="QV_FLEET")
    create.add_argument("--subject", default="qvfleet", help="fleet_subject")
    create.add_argument("--replicas", type=int, default=3, help="fleet_replicas")
    create.add_argument("--max-age", type=int, required=True, help="seconds")
    create.add_argument("--duplicate-window", type=int, default=120,
                        help="fleet_duplicate_window, seconds")
    args = p.parse_args()

    try:
        user, password = read_creds(args.creds)
        conn = Connection(args.server, args.ca, user, password)
        try:
            if args.command == "create":
                config = {"name": args.stream, "subjects": [args.subject + ".>"],
                          "retention": "limits", "storage": "file", "discard": "old",
                          "num_replicas": args.replicas,
                          "max_age": args.max_age * 1_000_000_000,
                          "duplicate_window": args.duplicate_window * 1_000_000_000}
                reply = conn.request("$JS.API.STREAM.CREATE." + args.stream, config)
            else:
                reply = conn.request("$JS.API.STREAM.INFO." + args.stream, {})
        finally:
            conn.close()
    except (OSError, ValueError, NatsError) as e:
        print(f"fleet-stream: {e}", file=sys.stderr)
        return 1
    if "error" in reply:
        err = reply["error"]
        print(f"fleet-stream: {err.get('description', err)}", file=sys.stderr)
        return 1
    c = reply.get("config", {})
    print(f"stream {c.get('name')}: subjects {' '.join(c.get('subjects', []))}, "
          f"replicas {c.get('num_replicas')}, max age {c.get('max_age', 0) // 10**9}s, "
          f"duplicate window {c.get('duplicate_window', 0) // 10**9}s")
    cluster = reply.get("cluster", {})
    if cluster:
        peers = [cluster.get("leader", "?")] + [r.get("name", "?") for r in
                                                 cluster.get("replicas", [])]
        print(f"on {', '.join(peers)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
