#!/usr/bin/env python3
"""HTTPS stand-in for the error-reporting service and the own-address service.

Usage: sentry_server.py DIR [--lifetime SECONDS]

Makes a throw-away CA and a server certificate for 127.0.0.1 with openssl in DIR
(ca.pem is the CA that clients trust), listens on a free loopback port, writes the port to
DIR/port once it accepts connections, and records every request as DIR/requests/NNNN.json
({"method", "path", "headers", "body"}) before it answers. Answers:
  - a path containing "/status/NNN/" gets status NNN;
  - other POSTs get 200 with {"id": ...};
  - GET /ip gets the content of DIR/ip.txt (default "198.51.100.7\n") as text/plain.
Ends on SIGTERM or after the lifetime (default 120 s).
"""
import http.server
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import threading


def run_openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=qv test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    run_openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=127.0.0.1", cwd=d)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run_openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2",
                "-extfile", "server.ext", cwd=d)


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(data)
    os.rename(tmp, path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    counter_lock = threading.Lock()
    counter = 0

    def log_message(self, fmt, *args):
        pass

    def record(self, body):
        with Handler.counter_lock:
            Handler.counter += 1
            n = Handler.counter
        rec = {"method": self.command, "path": self.path,
               "headers": {k.lower(): v for k, v in self.headers.items()},
               "body": body.decode("utf-8", "replace")}
        write_atomic(os.path.join(self.server.dir, "requests", "%04d.json" % n), json.dumps(rec))

    def answer(self, status, body, ctype):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def status_of_path(self):
        m = re.search(r"/status/(\d{3})/", self.path)
        return int(m.group(1)) if m else None

    def do_GET(self):
        self.record(b"")
        status = self.status_of_path()
        if status is not None:
            self.answer(status, "", "text/plain")
        elif self.path == "/ip":
            try:
                with open(os.path.join(self.server.dir, "ip.txt")) as f:
                    text = f.read()
            except OSError:
                text = "198.51.100.7\n"
            self.answer(200, text, "text/plain")
        else:
            self.answer(404, "", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.record(body)
        status = self.status_of_path() or 200
        self.answer(status, json.dumps({"id": "recorded"}), "application/json")


def main():
    d = sys.argv[1]
    lifetime = 120.0
    if len(sys.argv) > 3 and sys.argv[2] == "--lifetime":
        lifetime = float(sys.argv[3])
    os.makedirs(os.path.join(d, "requests"), exist_ok=True)
    make_certificates(d)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.dir = d
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    write_atomic(os.path.join(d, "port"), str(server.server_address[1]))
    stop.wait(lifetime)
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
