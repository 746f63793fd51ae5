"""CRX3 packages: a signed header (python3-protobuf) over a zip archive, the
proofs signed by python3-cryptography (RSA PKCS#1 v1.5 or ECDSA P-256, both
with SHA-256). The local update service packs what it publishes with it, and
the update client's test fixtures are made by it too.
"""

import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

from deployment_keys import public_der

_F = descriptor_pb2.FieldDescriptorProto


def _message_classes():
    fdp = descriptor_pb2.FileDescriptorProto(
        name="crx3_fixture.proto", package="crx_file", syntax="proto2")
    proof = fdp.message_type.add(name="AsymmetricKeyProof")
    proof.field.add(name="public_key", number=1, type=_F.TYPE_BYTES,
                    label=_F.LABEL_OPTIONAL)
    proof.field.add(name="signature", number=2, type=_F.TYPE_BYTES,
                    label=_F.LABEL_OPTIONAL)
    header = fdp.message_type.add(name="CrxFileHeader")
    for name, number in (("sha256_with_rsa", 2), ("sha256_with_ecdsa", 3)):
        header.field.add(name=name, number=number, type=_F.TYPE_MESSAGE,
                         label=_F.LABEL_REPEATED,
                         type_name=".crx_file.AsymmetricKeyProof")
    header.field.add(name="verified_contents", number=4, type=_F.TYPE_BYTES,
                     label=_F.LABEL_OPTIONAL)
    # Not part of the format: a place for arbitrary bytes in a header that
    # still parses (the reader must keep and ignore unknown fields).
    header.field.add(name="padding", number=5, type=_F.TYPE_BYTES,
                     label=_F.LABEL_OPTIONAL)
    header.field.add(name="signed_header_data", number=10000,
                     type=_F.TYPE_BYTES, label=_F.LABEL_OPTIONAL)
    signed = fdp.message_type.add(name="SignedData")
    signed.field.add(name="crx_id", number=1, type=_F.TYPE_BYTES,
                     label=_F.LABEL_OPTIONAL)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)

    def cls(name):
        desc = pool.FindMessageTypeByName("crx_file." + name)
        if hasattr(message_factory, "GetMessageClass"):
            return message_factory.GetMessageClass(desc)
        return message_factory.MessageFactory(pool).GetPrototype(desc)

    return cls("CrxFileHeader"), cls("SignedData")


CrxFileHeader, SignedData = _message_classes()


def sha256(data):
    digest = hashes.Hash(hashes.SHA256())
    digest.update(data)
    return digest.finalize()


def sign(key, data):
    if isinstance(key, rsa.RSAPrivateKey):
        return key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    return key.sign(data, ec.ECDSA(hashes.SHA256()))


def make_crx(archive, proofs, id_key, magic=b"Cr24", verified_contents=None,
             padding_bytes=None, corrupt=(), declared_id=None):
    """proofs: keys that sign; corrupt: indexes whose signature is damaged."""
    signed = SignedData()
    signed.crx_id = (declared_id if declared_id is not None
                     else sha256(public_der(id_key))[:16])
    signed_bytes = signed.SerializeToString()
    message = (b"CRX3 SignedData\x00" + struct.pack("<I", len(signed_bytes)) +
               signed_bytes + archive)
    header = CrxFileHeader()
    for index, key in enumerate(proofs):
        signature = bytearray(sign(key, message))
        if index in corrupt:
            signature[len(signature) // 2] ^= 0x01
        field = (header.sha256_with_rsa if isinstance(key, rsa.RSAPrivateKey)
                 else header.sha256_with_ecdsa)
        proof = field.add()
        proof.public_key = public_der(key)
        proof.signature = bytes(signature)
    if verified_contents is not None:
        header.verified_contents = verified_contents
    if padding_bytes is not None:
        header.padding = padding_bytes
    header.signed_header_data = signed_bytes
    header_bytes = header.SerializeToString()
    return (magic + struct.pack("<II", 3, len(header_bytes)) + header_bytes +
            archive)
