# SPDX-License-Identifier: MIT
# What the Python client checks share. Python puts a script's own folder first
# on sys.path, so the checks import this as `common`; they import it with
# sys.dont_write_bytecode set, so that no __pycache__ lands in the source tree.
import os

import PyKCS11

# The checks expect the default PINs and no trace on standard output, where
# they read the clients' data.
for variable in ("DEBUG", "VELMORVAULT_USER_PIN", "VELMORVAULT_SO_PIN"):
    os.environ.pop(variable, None)

# The committed certificate, what the token's certificate object must hold,
# and the user PIN the token has by default.
source_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(source_dir, "certs", "velmorvault.der"), "rb") as f:
    cert = f.read()
PIN = "tumbleaf"


def name(rv):
    """The CKR_ name of a return value of PyKCS11's low-level calls."""
    return PyKCS11.CKR.get(rv, hex(rv))


def code(call):
    """The CKR_ name that a PyKCS11 call answered."""
    try:
        call()
        return "CKR_OK"
    except PyKCS11.PyKCS11Error as e:
        return name(e.value)
