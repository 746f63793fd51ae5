#!/usr/bin/env python3
"""Makes and checks tagged installers with the tools a release uses.

usage:
  tag_fixtures.py sign-exe IN_EXE DIR TAG OUTPUT
      signs IN_EXE with osslsigncode into DIR/signed.exe (DIR is made when
      it does not exist; osslsigncode overwrites nothing), then writes
      DIR/tagged.exe: a copy carrying TAG in a superfluous certificate
      made here (cryptography), independent of the updater's writer.
  tag_fixtures.py make-msi DIR [DLL] OUTPUT
      builds DIR/package.msi with wixl and signs it into DIR/signed.msi;
      with DLL, the package runs its ExtractTagInfoFromInstaller action.
  tag_fixtures.py verify FILE DIR OUTPUT
      runs `osslsigncode verify` on FILE against DIR/cert.pem.
  tag_fixtures.py msiinfo FILE OUTPUT
      lists the package's tables with msiinfo.
OUTPUT receives "ok" or "fail <details>", moved into place whole.
"""
import datetime
import os
import shutil
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import Encoding
from cryptography.x509.oid import NameOID

MARKER = b"Dwex2.0Tarqa"
TAG_OID = "1.3.6.1.4.1.61209.3.1.2"


def answer(output, text):
    with open(output + ".tmp", "w") as f:
        f.write(text)
    os.replace(output + ".tmp", output)


def run(args):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode(errors="replace")


def make_key(d):
    key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
    if not os.path.exists(cert):
        code, out = run(["openssl", "req", "-x509", "-newkey", "rsa:2048",
                         "-nodes", "-keyout", key, "-out", cert, "-subj",
                         "/CN=Tag Test Signer", "-days", "3650"])
        if code:
            raise RuntimeError("openssl: " + out)
    return key, cert


def sign(d, src, dst):
    key, cert = make_key(d)
    code, out = run(["osslsigncode", "sign", "-certs", cert, "-key", key,
                     "-n", "Tag test", "-in", src, "-out", dst])
    if code:
        raise RuntimeError("osslsigncode sign: " + out)


def tlv(data, i):
    tag = data[i]
    length = data[i + 1]
    head = 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[i + 2:i + 2 + n], "big")
        head = 2 + n
    return tag, i + head, i + head + length


def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def children(data, start, end):
    out = []
    while start < end:
        _, _, stop = tlv(data, start)
        out.append(data[start:stop])
        start = stop
    return out


def tag_certificate(block):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Tag holder")])
    now = datetime.datetime(2020, 1, 1)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(7)
            .not_valid_before(now)
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.UnrecognizedExtension(
                x509.ObjectIdentifier(TAG_OID), block), critical=False)
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(Encoding.DER)


def add_certificate(content_info, cert):
    _, s, _ = tlv(content_info, 0)                 # ContentInfo
    _, s2, e2 = tlv(content_info, s)               # contentType
    _, s3, _ = tlv(content_info, e2)               # [0]
    _, s4, e4 = tlv(content_info, s3)              # SignedData
    elems = children(content_info, s4, e4)
    assert elems[3][0] == 0xA0, "no certificates"
    _, cs, ce = tlv(elems[3], 0)
    elems[3] = der(0xA0, elems[3][cs:ce] + cert)
    signed = der(0x30, b"".join(elems))
    return der(0x30, content_info[s:e2] + der(0xA0, signed))


def sign_exe(src, d, tag, output):
    os.makedirs(d, exist_ok=True)
    signed = os.path.join(d, "signed.exe")
    sign(d, src, signed)
    data = bytearray(open(signed, "rb").read())
    pe = int.from_bytes(data[60:64], "little")
    magic = int.from_bytes(data[pe + 24:pe + 26], "little")
    dirs = pe + 24 + (112 if magic == 0x20B else 96)
    entry = dirs + 4 * 8
    off = int.from_bytes(data[entry:entry + 4], "little")
    size = int.from_bytes(data[entry + 4:entry + 8], "little")
    table = bytes(data[off:off + size])
    _, _, end = tlv(table, 8)
    block = MARKER + len(tag).to_bytes(2, "big") + tag.encode() + bytes(512)
    p7 = add_certificate(table[8:end], tag_certificate(block))
    p7 += bytes((-len(p7)) % 8)
    new_size = len(p7) + 8
    out = data[:off] + new_size.to_bytes(4, "little") + b"\x00\x02\x02\x00" + p7
    out[entry + 4:entry + 8] = new_size.to_bytes(4, "little")
    with open(os.path.join(d, "tagged.exe"), "wb") as f:
        f.write(out)
    answer(output, "ok")


WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tag Test" Language="1033" Version="1.0.0"
           Manufacturer="Tag Test" UpgradeCode="6c4a3b1e-9d7f-4e21-8a55-3f0d2b9c7e11">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perUser"/>
    <Media Id="1" Cabinet="test.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="INSTALLDIR" Name="TagTest">
          <Component Id="Main" Guid="1f2e3d4c-5b6a-4798-8a1b-2c3d4e5f6a7b">
            <File Id="Payload" Source="payload.txt"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="All" Level="1"><ComponentRef Id="Main"/></Feature>%s
  </Product>
</Wix>
"""


ACTION = """
    <Binary Id="ActionDll" SourceFile="%s"/>
    <CustomAction Id="ExtractTag" BinaryKey="ActionDll"
                  DllEntry="ExtractTagInfoFromInstaller" Execute="immediate"
                  Return="check"/>
    <InstallExecuteSequence>
      <Custom Action="ExtractTag" After="CostFinalize"/>
    </InstallExecuteSequence>"""


def make_msi(d, output, dll=None):
    if dll:
        # wixl takes sources relative to the working directory only.
        shutil.copyfile(dll, os.path.join(d, "action.dll"))
    with open(os.path.join(d, "package.wxs"), "w") as f:
        f.write(WXS % (ACTION % "action.dll" if dll else ""))
    with open(os.path.join(d, "payload.txt"), "w") as f:
        f.write("payload\n")
    msi = os.path.join(d, "package.msi")
    code, out = run(["wixl", "-o", msi, os.path.join(d, "package.wxs")])
    if code:
        return answer(output, "fail wixl " + out)
    sign(d, msi, os.path.join(d, "signed.msi"))
    answer(output, "ok")


def main():
    cmd = sys.argv[1]
    try:
        if cmd == "sign-exe":
            sign_exe(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
        elif cmd == "make-msi":
            old = os.getcwd()
            os.chdir(sys.argv[2])
            try:
                make_msi(sys.argv[2], sys.argv[-1],
                         sys.argv[3] if len(sys.argv) == 5 else None)
            finally:
                os.chdir(old)
        elif cmd == "verify":
            _, cert = make_key(sys.argv[3])
            code, out = run(["osslsigncode", "verify", "-CAfile", cert,
                             "-in", sys.argv[2]])
            answer(sys.argv[4], "ok" if code == 0 else "fail " + out)
        elif cmd == "msiinfo":
            code, out = run(["msiinfo", "tables", sys.argv[2]])
            ok = code == 0 and "File" in out.split()
            answer(sys.argv[3], "ok" if ok else "fail " + out)
    except Exception as e:  # the test reads the reason
        answer(sys.argv[-1], "fail %r" % e)


if __name__ == "__main__":
    main()
