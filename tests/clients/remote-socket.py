# SPDX-License-Identifier: MIT
# Serves `p11-kit remote LIBRARY` on a Unix socket, as p11-kit's client module
# (p11-kit-client.so) reaches a server: each connection gets a `p11-kit remote`
# of its own with the connection as its standard input and output, and its
# standard error appended to ERRFILE. Ends when killed.
# Usage: remote-socket.py SOCKET LIBRARY ERRFILE
import socket
import subprocess
import sys

path, library, errfile = sys.argv[1:]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen()
with open(errfile, "ab", buffering=0) as err:
    while True:
        conn, _ = server.accept()
        subprocess.Popen(["p11-kit", "remote", library], stdin=conn.fileno(), stdout=conn.fileno(), stderr=err)
        conn.close()
