# SPDX-License-Identifier: MIT
# What the Python client checks share. Python puts a script's own folder first
# on sys.path, so the checks import this as `common`; they import it with
# sys.dont_write_bytecode set, so that no __pycache__ lands in the source tree.
import PyKCS11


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
