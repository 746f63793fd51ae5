#!/usr/bin/python3
"""Makes the packages of update_client_crx_benchmark.

  make_crx_benchmark_inputs.py OUT_DIR [MEGABYTES]

Writes OUT_DIR/one_proof.crx3 (an RSA proof) and OUT_DIR/two_proofs.crx3
(RSA and ECDSA proofs) around the same archive: a stored (uncompressed) zip,
made by Info-ZIP zip, of MEGABYTES (default 100) of random bytes.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "data"))
import make_crx3  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, rsa  # noqa: E402


def main():
    out = sys.argv[1]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "payload.bin"), "wb") as f:
            for _ in range(megabytes):
                f.write(os.urandom(1 << 20))
        archive_path = os.path.join(work, "payload.zip")
        subprocess.run(["zip", "-q", "-0", "-X", archive_path, "payload.bin"],
                       cwd=work, check=True)
        with open(archive_path, "rb") as f:
            archive = f.read()
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ec_key = ec.generate_private_key(ec.SECP256R1())
    packages = {
        "one_proof.crx3": make_crx3.make_crx(archive, [rsa_key], rsa_key),
        "two_proofs.crx3": make_crx3.make_crx(archive, [rsa_key, ec_key],
                                              rsa_key),
    }
    for name, data in packages.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
