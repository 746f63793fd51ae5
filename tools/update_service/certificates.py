"""A test CA and a server certificate it signs, made by openssl in a state
directory: ca.pem, ca.der and ca.key; server.pem and server.key naming
"localhost" as a DNS name (the name WinHTTP checks the certificate against).
Made once: a directory that has ca.der keeps its certificates.
"""

import os
import subprocess


def _run(args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates(state_dir, ca_name, alt_names="DNS:localhost",
                      days=30):
    if os.path.exists(os.path.join(state_dir, "ca.der")):
        return
    with open(os.path.join(state_dir, "server_ext.cnf"), "w") as ext:
        ext.write("basicConstraints=critical,CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=%s\n" % alt_names)
    _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
          "-keyout", "ca.key", "-out", "ca.pem", "-days", str(days),
          "-subj", "/CN=" + ca_name,
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"], state_dir)
    _run(["openssl", "req", "-newkey", "rsa:2048", "-nodes",
          "-keyout", "server.key", "-out", "server.csr",
          "-subj", "/CN=localhost"], state_dir)
    _run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem",
          "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem",
          "-days", str(days), "-extfile", "server_ext.cnf"], state_dir)
    _run(["openssl", "x509", "-in", "ca.pem", "-outform", "DER",
          "-out", "ca.der.tmp"], state_dir)
    os.replace(os.path.join(state_dir, "ca.der.tmp"),
               os.path.join(state_dir, "ca.der"))
