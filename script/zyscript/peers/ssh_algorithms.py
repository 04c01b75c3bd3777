"""The algorithms an ssh connection of the module may agree on, in one place: what a current
OpenSSH client accepts by default, and nothing older (no SHA-1 key exchange, no `ssh-rsa` SHA-1
host key signatures, no CBC ciphers). A peer that offers only older ones is refused at the key
exchange. Widening these lists for such a peer is a choice to be made here, explicitly."""
from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

# Each list in order of preference; what the ssh library does not implement is left out.
KEX = (
    "sntrup761x25519-sha512", "sntrup761x25519-sha512@openssh.com",
    "curve25519-sha256", "curve25519-sha256@libssh.org",
    "ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512",
    "diffie-hellman-group14-sha256",
)
# Host keys with certificates: offered only for hosts whose certificate authority is trusted.
HOST_KEY_CERTIFICATES = (
    "ssh-ed25519-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "sk-ssh-ed25519-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-256-cert-v01@openssh.com",
)
HOST_KEYS = (
    "ssh-ed25519",
    "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512", "rsa-sha2-256",
)
# Authenticated encryption first: the fastest here.
CIPHERS = (
    "aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
    "chacha20-poly1305@openssh.com",
    "aes128-ctr", "aes192-ctr", "aes256-ctr",
)
MACS = (
    "umac-64-etm@openssh.com", "umac-128-etm@openssh.com",
    "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha1-etm@openssh.com",
    "umac-64@openssh.com", "umac-128@openssh.com",
    "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1",
)


@dataclass(frozen=True)
class Algorithms:
    kex: Sequence[str]
    host_keys: Sequence[str]
    ciphers: Sequence[str]
    macs: Sequence[str]


def _supported(wanted: Iterable[str], available: Iterable[bytes]) -> list[str]:
    have = {a.decode("ascii") for a in available}
    return [a for a in wanted if a in have]


def for_host(library: Any, trusted_key_algorithms: Iterable[bytes], trusted_authority: bool) -> Algorithms:
    """The lists for one connection, limited to what the ssh library implements. Host key
    algorithms of the keys the host is already trusted with come first (so that a host with
    several keys shows the one we know); certificates only where an authority is trusted."""
    kex = library.kex.get_kex_algs()
    keys = library.public_key.get_public_key_algs()
    certificates = library.public_key.get_certificate_algs()
    ciphers = library.encryption.get_encryption_algs()
    macs = library.mac.get_mac_algs()
    plain = _supported(HOST_KEYS, keys)
    known = {a.decode("ascii") for a in trusted_key_algorithms}
    host_keys = [a for a in plain if a in known] + [a for a in plain if a not in known]
    if trusted_authority:
        host_keys = _supported(HOST_KEY_CERTIFICATES, certificates) + host_keys
    return Algorithms(_supported(KEX, kex), host_keys, _supported(CIPHERS, ciphers), _supported(MACS, macs))
