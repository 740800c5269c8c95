#!/usr/bin/env python3
"""A loopback HTTPS server for tests, standard library only.

Usage: https_server.py --dir DIR

It makes its own CA and a server certificate for 127.0.0.1 and localhost with the openssl
command (unless they are already in DIR), listens on 127.0.0.1 on a free port, and once it
accepts connections prints the port as one line on standard output. It ends when its standard
input closes (the test that started it is gone) or on a signal.

Every request is appended, before it is answered, as one JSON line
{"method", "path", "headers", "body"} (header names in lower case) to DIR/requests.jsonl.

The answer comes from DIR/response.json, read again for every request so that a test can change
it between calls:
  {"status": 200, "body": "", "delay": 0.0, "headers": {}, "paths": {"/ip": {...}}}
All members are optional; delay is in seconds, waited before the answer is written. "paths"
maps a request path (without its query) to an answer of the same form that replaces the default
one for that path.

Files in DIR: ca.pem (the CA to trust), ca.key, server.pem, server.key, requests.jsonl,
response.json.
"""

import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


def make_certs(d):
    ca_key, ca_pem = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, pem = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(d, "server.ext")
    if os.path.exists(pem):
        return
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=loopback test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()
    directory = "."

    def log_message(self, fmt, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "surrogateescape"),
        }
        with Handler.lock:
            with open(os.path.join(Handler.directory, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
            try:
                with open(os.path.join(Handler.directory, "response.json")) as f:
                    resp = json.load(f)
            except (OSError, ValueError):
                resp = {}
        path = urllib.parse.urlsplit(self.path).path
        resp = resp.get("paths", {}).get(path, resp)
        delay = float(resp.get("delay", 0))
        if delay > 0:
            time.sleep(delay)
        out = str(resp.get("body", "")).encode()
        self.send_response(int(resp.get("status", 200)))
        for k, v in resp.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = _serve


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    d = args.dir
    os.makedirs(d, exist_ok=True)
    make_certs(d)
    Handler.directory = d

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    # The handshake happens in the connection's own thread: a client that stalls in it, or one
    # that rejects the certificate, cannot hold up the others.
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    print(server.server_address[1], flush=True)
    sys.stdin.buffer.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
