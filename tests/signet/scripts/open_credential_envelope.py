#!/usr/bin/env python3
"""Opens a Sig-Net credential envelope with an outside AES-GCM implementation (python3-cryptography).

    open_credential_envelope.py <master.key> <envelope file> <credential reference>

Prints the secret as lower-case hex. Fails (exit status 1, reason on stderr) when the files do not have
the stored layout ("KSCRED01", big-endian length N, 12-byte nonce, N bytes of ciphertext, 16-byte tag;
a 32-byte key) or the tag does not verify with the reference as additional data.
"""
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        key = f.read()
    with open(sys.argv[2], "rb") as f:
        envelope = f.read()
    if len(key) != 32:
        print(f"master key is {len(key)} bytes", file=sys.stderr)
        return 1
    if len(envelope) < 40 or envelope[:8] != b"KSCRED01":
        print("not an envelope", file=sys.stderr)
        return 1
    n = int.from_bytes(envelope[8:12], "big")
    if len(envelope) != n + 40:
        print(f"envelope of {len(envelope)} bytes says N = {n}", file=sys.stderr)
        return 1
    try:
        secret = AESGCM(key).decrypt(envelope[12:24], envelope[24:], sys.argv[3].encode())
    except InvalidTag:
        print("authentication failed", file=sys.stderr)
        return 1
    print(secret.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
