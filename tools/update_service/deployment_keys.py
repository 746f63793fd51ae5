#!/usr/bin/python3
"""The private keys of a local deployment, and the build settings that trust
them.

  deployment_keys.py DIR

makes, once, in DIR/keys the request-signing keys (ECDSA P-256 for the
production, staging and default roles; ML-DSA-44 for the post-quantum role
where python3-cryptography has it) and the three CRX publisher keys (RSA-2048
primary, ECDSA P-256 secondary and alternate), and writes DIR/deployment.cmake:
the BRISEL_CUP_* and BRISEL_CRX_* settings of their public halves. Keys that
exist are kept, so the settings stay the same from one run to the next.

The test configuration runs it for its build directory (see
build/cmake/deployment.cmake); a person makes a local deployment the same way
and passes the settings with -C DIR/deployment.cmake. The update service signs
with the same directory (update_service.py --keys DIR). The private halves
never leave DIR: they do not belong in the source tree beside the code that
trusts them.
"""

import hashlib
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

# Request-signing roles: (setting, file, key version).
CUP_ROLES = (
    ("BRISEL_CUP_PRODUCTION_KEY", "cup_production.pem", 2),
    ("BRISEL_CUP_STAGING_KEY", "cup_staging.pem", 1),
    ("BRISEL_CUP_DEFAULT_KEY", "cup_default.pem", 16),
)
CUP_PQ_ROLE = ("BRISEL_CUP_DEFAULT_PQ_KEY", "cup_default_pq.seed", 16)
# CRX publisher roles: (setting, file, kind).
PUBLISHER_ROLES = (
    ("BRISEL_CRX_PUBLISHER_KEY_HASH", "crx_publisher.pem", "rsa"),
    ("BRISEL_CRX_SECONDARY_PUBLISHER_KEY_HASH", "crx_secondary_publisher.pem",
     "ec"),
    ("BRISEL_CRX_ALTERNATE_PUBLISHER_KEY_HASH", "crx_alternate_publisher.pem",
     "ec"),
)


def _write_new(path, data):
    # Private keys: readable by their owner only.
    with open(path + ".tmp", "wb") as out:
        os.chmod(path + ".tmp", 0o600)
        out.write(data)
    os.replace(path + ".tmp", path)


def _pem_key(path, kind):
    if not os.path.exists(path):
        key = (rsa.generate_private_key(public_exponent=65537, key_size=2048)
               if kind == "rsa" else ec.generate_private_key(ec.SECP256R1()))
        _write_new(path, key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def _mldsa_module():
    try:
        from cryptography.hazmat.primitives.asymmetric import mldsa
        mldsa.MLDSA44PrivateKey.generate()
        return mldsa
    except Exception:  # older python3-cryptography, or a backend without it
        return None


def public_der(key):
    return key.public_key().public_bytes(
        serialization.Encoding.DER,
        serialization.PublicFormat.SubjectPublicKeyInfo)


class DeploymentKeys:
    """The private keys of DIR/keys, made on first use."""

    def __init__(self, directory):
        self.dir = os.path.join(directory, "keys")
        os.makedirs(self.dir, exist_ok=True)

    def cup_key(self, version_text):
        """The signing key for a cup2key key id ("2", "ML-DSA-44-16"), or
        None when this deployment has none for it."""
        if version_text.startswith("ML-DSA-44-"):
            if version_text != "ML-DSA-44-%d" % CUP_PQ_ROLE[2]:
                return None
            return self.cup_pq_key()
        for _, name, version in CUP_ROLES:
            if version_text == str(version):
                return _pem_key(os.path.join(self.dir, name), "ec")
        return None

    def cup_pq_key(self):
        mldsa = _mldsa_module()
        if mldsa is None:
            return None
        path = os.path.join(self.dir, CUP_PQ_ROLE[1])
        if not os.path.exists(path):
            _write_new(path, mldsa.MLDSA44PrivateKey.generate()
                       .private_bytes_raw())
        with open(path, "rb") as f:
            return mldsa.MLDSA44PrivateKey.from_seed_bytes(f.read())

    def publisher_key(self, role="primary"):
        index = {"primary": 0, "secondary": 1, "alternate": 2}[role]
        _, name, kind = PUBLISHER_ROLES[index]
        return _pem_key(os.path.join(self.dir, name), kind)

    def settings(self):
        """{setting: value} of the public halves."""
        values = {}
        for setting, name, version in CUP_ROLES:
            key = _pem_key(os.path.join(self.dir, name), "ec")
            values[setting] = public_der(key).hex()
            values[setting + "_VERSION"] = str(version)
        pq = self.cup_pq_key()
        if pq is not None:
            values[CUP_PQ_ROLE[0]] = public_der(pq).hex()
            values[CUP_PQ_ROLE[0] + "_VERSION"] = str(CUP_PQ_ROLE[2])
        for index, (setting, _, _) in enumerate(PUBLISHER_ROLES):
            role = ("primary", "secondary", "alternate")[index]
            values[setting] = hashlib.sha256(
                public_der(self.publisher_key(role))).hexdigest()
        return values


def write_settings(directory):
    keys = DeploymentKeys(directory)
    values = keys.settings()
    lines = ["# Made by tools/update_service/deployment_keys.py: the public "
             "halves of the keys in keys/."]
    for setting in sorted(values):
        lines.append('set(%s "%s" CACHE STRING "%s" FORCE)' %
                     (setting, values[setting], "From " + keys.dir))
    path = os.path.join(directory, "deployment.cmake")
    text = "\n".join(lines) + "\n"
    # Rewritten only when it changes, so that a configure run does not make
    # every reader of the settings rebuild.
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return values
    with open(path + ".tmp", "w") as out:
        out.write(text)
    os.replace(path + ".tmp", path)
    return values


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    values = write_settings(os.path.abspath(sys.argv[1]))
    if CUP_PQ_ROLE[0] not in values:
        sys.stderr.write("deployment_keys.py: python3-cryptography has no "
                         "ML-DSA-44; the post-quantum key keeps its "
                         "default\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
