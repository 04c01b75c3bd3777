"""An ftp server for the tests: pyftpdlib with one virtual user ("ftpuser", password
"ftp-secret") in a folder of the test's, on loopback, plain and with explicit TLS on a second port
(a certificate for 127.0.0.1 made here, written beside it for the client to trust).

    ftp_server.py ROOT CERT_FILE

Prints "ftp_port=N" and "ftps_port=N", then serves until it is terminated.
"""
from __future__ import annotations

import datetime
import ipaddress
import logging
import signal
import sys
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

USER, PASSWORD = "ftpuser", "ftp-secret"


def make_certificate(path: str) -> None:
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=1))
                   .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                                  critical=False)
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .sign(key, hashes.SHA256()))
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
        f.write(certificate.public_bytes(serialization.Encoding.PEM))


def main() -> int:
    root, cert = sys.argv[1], sys.argv[2]
    logging.basicConfig(level=logging.WARNING)  # no passwords, no per-command lines
    make_certificate(cert)
    authorizer = DummyAuthorizer()
    authorizer.add_user(USER, PASSWORD, root, perm="elradfmwMT")

    class Plain(FTPHandler):
        pass

    class Secure(TLS_FTPHandler):
        certfile = cert
        tls_control_required = True
        tls_data_required = True

    servers = []
    for handler in (Plain, Secure):
        handler.authorizer = authorizer
        handler.banner = "test server ready"
        server = FTPServer(("127.0.0.1", 0), handler)
        servers.append(server)
    for name, server in zip(("ftp_port", "ftps_port"), servers):
        print(f"{name}={server.socket.getsockname()[1]}", flush=True)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    # Both servers share one I/O loop: one iteration at a time serves them both.
    while not stopping.is_set():
        servers[0].serve_forever(timeout=0.2, blocking=False, handle_exit=False)
    for s in servers:
        s.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
