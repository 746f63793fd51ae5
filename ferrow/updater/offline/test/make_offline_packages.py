#!/usr/bin/python3
"""Makes the xz-compressed CRX3 packages of the offline-install tests.

  make_offline_packages.py OUT_DIR MAKE_CRX3 TEST_INSTALLER

Each CRX3 is packed and signed by the update client's test packer
(MAKE_CRX3 --package) and compressed by Debian's xz:
  setup.exe.crx3.xz    setup.exe at the top level
  second.exe.crx3.xz   second.exe at the top level (another package)
  other.exe.crx3.xz    a directory bin and a file setup.msi, no other.exe
  damaged.exe.crx3.xz  damaged.exe, one byte of its signed archive flipped
  garbage.exe.crx3.xz  bytes that are no xz stream
  app_setup.exe.crx3.xz  TEST_INSTALLER as app_setup.exe
"""

import os
import subprocess
import sys
import tempfile


def pack(make_crx3, out, entries, work):
    args = []
    for name, data in entries.items():
        path = os.path.join(work, name.replace("/", "_"))
        with open(path, "wb") as f:
            f.write(data)
        args.append(name + "=" + path)
    subprocess.run([sys.executable, make_crx3, "--package", out] + args,
                   check=True)


def compress(path):
    subprocess.run(["xz", "--force", "--keep", "--check=crc64", path],
                   check=True)
    os.remove(path)


def main():
    out_dir, make_crx3, installer = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        packages = {
            "setup.exe.crx3": {"setup.exe": b"setup payload\r\n" * 64},
            "second.exe.crx3": {"second.exe": b"second payload\r\n" * 64},
            "other.exe.crx3": {"bin/tool.txt": b"tool\r\n",
                               "setup.msi": b"msi payload\r\n"},
            "damaged.exe.crx3": {"damaged.exe": b"damaged payload\r\n" * 64},
        }
        with open(installer, "rb") as f:
            packages["app_setup.exe.crx3"] = {"app_setup.exe": f.read()}
        for name, entries in packages.items():
            pack(make_crx3, os.path.join(out_dir, name), entries, work)
        damaged = os.path.join(out_dir, "damaged.exe.crx3")
        with open(damaged, "r+b") as f:
            data = bytearray(f.read())
            # The archive ends the file: a byte inside it breaks the
            # signature, not the header.
            data[-40] ^= 0x01
            f.seek(0)
            f.write(data)
        for name in packages:
            compress(os.path.join(out_dir, name))
        with open(os.path.join(out_dir, "garbage.exe.crx3.xz"), "wb") as f:
            f.write(b"this is not an xz stream\r\n" * 8)
    with open(os.path.join(out_dir, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
