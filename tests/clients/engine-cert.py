#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Loads a certificate through OpenSSL's pkcs11 engine (libp11) as curl and
# wpa_supplicant do, since the openssl command reads certificates only from
# files: the engine's MODULE_PATH set to the given library, then its
# LOAD_CERT_CTRL command with a PKCS #11 URI. Writes the certificate's DER.
# Usage: engine-cert.py LIBRARY URI OUTPUT.der
import ctypes
import sys

library, uri, output = sys.argv[1:4]
# The OpenSSL 3 library that the engine is built for.
crypto = ctypes.CDLL("libcrypto.so.3")
crypto.ENGINE_by_id.restype = ctypes.c_void_p
crypto.ENGINE_by_id.argtypes = [ctypes.c_char_p]
crypto.ENGINE_ctrl_cmd_string.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
crypto.ENGINE_init.argtypes = [ctypes.c_void_p]
crypto.ENGINE_ctrl_cmd.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_long,
                                   ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
crypto.i2d_X509.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]


class LoadCertParams(ctypes.Structure):
    """libp11's parameters of LOAD_CERT_CTRL: the URI in, the X509 out."""
    _fields_ = [("s_slot_cert_id", ctypes.c_char_p), ("cert", ctypes.c_void_p)]


engine = crypto.ENGINE_by_id(b"pkcs11")
if not engine:
    sys.exit("OpenSSL has no pkcs11 engine")
if not crypto.ENGINE_ctrl_cmd_string(engine, b"MODULE_PATH", library.encode(), 0):
    sys.exit("the engine refuses MODULE_PATH")
if not crypto.ENGINE_init(engine):
    sys.exit("ENGINE_init fails")
params = LoadCertParams(uri.encode(), None)
if not crypto.ENGINE_ctrl_cmd(engine, b"LOAD_CERT_CTRL", 0, ctypes.byref(params), None, 1) or not params.cert:
    sys.exit("LOAD_CERT_CTRL finds no certificate")
size = crypto.i2d_X509(params.cert, None)
der = ctypes.create_string_buffer(size)
cursor = ctypes.c_void_p(ctypes.addressof(der))
crypto.i2d_X509(params.cert, ctypes.byref(cursor))
with open(output, "wb") as f:
    f.write(der.raw)
