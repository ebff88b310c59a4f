#!/usr/bin/python3
"""An MLLP client over TLS for the intake tests (Python's ssl module).

tls_mllp_client.py HOST PORT CAFILE [--cert C --key K] [--id ID ...]
  [--max-tls 1.1|1.2] [--hold SECONDS] [--junk-then-close]

Sends one framed message per --id, each after the previous ACK, and prints
"SUBJECT <server certificate's subject CN>", "VERSION <protocol>", then
"ACK <control id>" per acknowledgement. Failures print "ERROR <text>" and
exit 1. --hold keeps the connection open that long after the last ACK,
then sends the remaining --late ids on it. --junk-then-close then sends
bytes that are no frame and reads until the server closes: "CLOSED CLEAN"
when the server ended the TLS stream (close_notify), else an error.
"""
import argparse
import socket
import ssl
import sys
import time


def frame(control_id):
    msg = ("MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|20240101120000||ADT^A01|"
           + control_id + "|P|2.5\rEVN|A01|20240101120000\rPID|1||" +
           control_id + "^^^HOSP||DOE^JOHN")
    return b"\x0b" + msg.encode() + b"\x1c\r"


def read_ack(conn):
    data = b""
    while b"\x1c\r" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the ACK")
        data += chunk
    text = data.decode(errors="replace")
    at = text.find("MSA|AA|")
    if at < 0:
        raise ConnectionError("no MSA|AA| in the reply")
    return text[at + 7:].split("|")[0].split("\x1c")[0].split("\r")[0]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("cafile")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--id", action="append", default=[])
    p.add_argument("--late", action="append", default=[])
    p.add_argument("--max-tls", choices=["1.1", "1.2"])
    p.add_argument("--hold", type=float, default=0)
    p.add_argument("--junk-then-close", action="store_true")
    a = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(a.cafile)
    ctx.check_hostname = False
    if a.max_tls == "1.1":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    elif a.max_tls == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if a.cert:
        ctx.load_cert_chain(a.cert, a.key)
    # Some builds take a cut stream for an end by default.
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    try:
        raw = socket.create_connection((a.host, a.port), timeout=10)
        # A cut stream is an error, not an end.
        conn = ctx.wrap_socket(raw, suppress_ragged_eofs=False)
        subject = dict(x[0] for x in conn.getpeercert()["subject"])
        print("SUBJECT", subject.get("commonName", ""), flush=True)
        print("VERSION", conn.version(), flush=True)
        for control_id in a.id:
            conn.sendall(frame(control_id))
            print("ACK", read_ack(conn), flush=True)
        if a.hold:
            time.sleep(a.hold)
        for control_id in a.late:
            conn.sendall(frame(control_id))
            print("ACK", read_ack(conn), flush=True)
        if a.junk_then_close:
            conn.sendall(b"no frame\r")
            while conn.recv(4096):
                pass
            print("CLOSED CLEAN", flush=True)
        conn.close()
    except (OSError, ssl.SSLError, ConnectionError) as e:
        print("ERROR", e, flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
