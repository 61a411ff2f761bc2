#!/usr/bin/env python3
"""TLS on the build machine's side for the Windows tests under wine (scripts/windows/test.sh).

    tls_server.py certificates DIR
        makes the test certificates that the tests' scripted servers use (ca.crt, server.crt and
        .key for localhost and 127.0.0.1 signed by that CA, rogue.crt/.key self-signed,
        expired.crt/.key self-signed and expired) with the openssl command, which a Windows
        machine lacks; the tests find them through VELMOR_TEST_CERTIFICATES=DIR.
    tls_server.py serve DIR READY_FILE
        serves HTTPS on two loopback ports, one with server.crt (trusted through ca.crt) and one
        with rogue.crt, and writes {"trusted": port, "untrusted": port} to READY_FILE. Every GET
        is answered 200 with a chunked body "alpha ", "beta ", "gamma", a short pause before each
        piece. The Windows program's own TLS (Schannel) is the client; this server is OpenSSL.
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

PIECES = (b"alpha ", b"beta ", b"gamma")
EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def certificates(folder):
    os.makedirs(folder, exist_ok=True)
    openssl(folder, "req", "-x509", *EC, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj",
            "/CN=Velmor Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign")
    openssl(folder, "req", *EC, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "ext.cnf"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl(folder, "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf")
    openssl(folder, "req", "-x509", *EC, "-keyout", "rogue.key", "-out", "rogue.crt", "-days", "2", "-subj",
            "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
    # `openssl ca` is the one command of OpenSSL 3.0 that takes explicit validity dates.
    openssl(folder, "req", *EC, "-keyout", "expired.key", "-out", "expired.csr", "-subj", "/CN=localhost")
    os.makedirs(os.path.join(folder, "ca-db"), exist_ok=True)
    open(os.path.join(folder, "ca-db", "index.txt"), "w").close()
    with open(os.path.join(folder, "ca-db", "serial"), "w") as serial:
        serial.write("01\n")
    with open(os.path.join(folder, "ca.cnf"), "w") as config:
        config.write("[ca]\ndefault_ca=expired\n[expired]\ndir=.\ndatabase=ca-db/index.txt\nnew_certs_dir=ca-db\n"
                     "serial=ca-db/serial\ndefault_md=sha256\npolicy=anything\ncopy_extensions=none\n"
                     "x509_extensions=extensions\nunique_subject=no\n[anything]\ncommonName=supplied\n"
                     "[extensions]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl(folder, "ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "expired.key", "-in", "expired.csr",
            "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-out", "expired.crt", "-notext")


class Streamed(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for piece in PIECES:
            time.sleep(0.05)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def log_message(self, format, *args):
        sys.stderr.write("tls_server: %s\n" % (format % args))


def listen(folder, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Streamed)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def serve(folder, ready):
    ports = {"trusted": listen(folder, "server"), "untrusted": listen(folder, "rogue")}
    with open(ready + ".tmp", "w") as out:
        json.dump(ports, out)
    os.rename(ready + ".tmp", ready)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "certificates":
        certificates(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
