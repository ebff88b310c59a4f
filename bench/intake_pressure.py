#!/usr/bin/python3
"""Runs a gateway binary under hostile connection patterns and reports what
it costs and whether ordinary senders are still served.

  bench/intake_pressure.py --binary DIR/kv_hl7socket --port 6932 SCENARIO...

Scenarios:
  fds      the gateway runs with 256 descriptors; 300 connections keep
           sending the start of a frame, a byte every 100 ms each, and
           connect again when closed. Reports CPU and console log growth
           per 5 s, and whether a new sender is answered during the attack
           and after the attackers leave.
  trickle  10 connections trickle a byte every 0.9 s; then one sender
           sends a message, idles 5 s and sends another on the same
           connection. Reports whether the second one is answered.
  held     resident memory and threads with 0 and 1000 open connections
           (each sends a byte every 0.5 s, so the pool's limit, which
           closes idle ones, leaves them open).
  restart  SIGINT, then a new process at once: does it bind the port?

The data directory is mllp/ beside the binary; the script creates
mllp/port<PORT> and, when missing, a demo conninfo.json whose document
server is an unused loopback port (uploads fail; intake is what is
measured). Only loopback addresses are used; only processes this script
starts are stopped, by their id.
"""

import argparse
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import time

MSG = (b"MSH|^~\\&|BENCH|FAC|GW|FAC|20240101120000||ADT^A01|%s|P|2.5\r"
       b"PID|1||42^^^HOSP||DOE^JOHN\r")


def frame(control_id):
    return b"\x0b" + MSG % control_id.encode() + b"\x1c\r"


def prepare(binary, port):
    data = os.path.join(os.path.dirname(os.path.abspath(binary)), "mllp")
    os.makedirs(os.path.join(data, "port%d" % port, "files"), exist_ok=True)
    conninfo = os.path.join(data, "conninfo.json")
    if not os.path.exists(conninfo):
        fd = os.open(conninfo, os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({
                "2faKey": "", "domain": "demo", "host": "127.0.0.1",
                "mllpEndBytes": [28, 13], "mllpReplyBytes": [28, 13],
                "mllpStartBytes": [11], "port": "6999", "prefix": "kelvora",
                "pwd": "demo-password", "pwdSuffix": "#%&123DEMdmo",
                "skipAck": False, "useTls": False, "user": "demo"}, f)
    return data


class Gateway:
    def __init__(self, binary, port, nofile=None, out=None):
        self.port = port
        self.out_path = out or "/tmp/intake_pressure_%d.out" % port
        self.out = open(self.out_path, "wb")
        cmd = [os.path.abspath(binary), "debug"]
        if nofile:
            cmd = ["prlimit", "--nofile=%d:%d" % (nofile, nofile)] + cmd
        self.proc = subprocess.Popen(cmd, stdout=self.out,
                                     stderr=subprocess.STDOUT,
                                     cwd=os.path.dirname(cmd[-2]))
        # prlimit execs the program: the pid is the gateway's.
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), 0.5).close()
                return
            except OSError:
                time.sleep(0.1)
        raise SystemExit("gateway did not listen on %d" % port)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def status(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def output_bytes(self):
        return os.path.getsize(self.out_path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def send_and_wait(port, control_id, timeout=5.0, sock=None):
    """Sends one message; True when its acknowledgement came in time."""
    try:
        s = sock or socket.create_connection(("127.0.0.1", port), timeout)
        s.settimeout(timeout)
        s.sendall(frame(control_id))
        got = b""
        end = time.time() + timeout
        while b"\x1c" not in got and time.time() < end:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        if sock is None:
            s.close()
        return (b"MSA|AA|" + control_id.encode()) in got
    except OSError:
        return False


class Crowd:
    """n connections that send the start of a frame and then one byte per
    period each; closed ones connect again when reconnect is set."""

    def __init__(self, port, n, period, reconnect):
        self.port, self.period, self.reconnect = port, period, reconnect
        self.socks = [None] * n
        self.connects = 0

    def tick(self):
        for i, s in enumerate(self.socks):
            if s is None:
                if self.connects >= len(self.socks) and not self.reconnect:
                    continue
                try:
                    s = socket.socket()
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", self.port))
                    self.socks[i] = s
                    self.connects += 1
                    s.send(b"\x0bMSH|^~\\&|")
                except OSError:
                    pass
                continue
            try:
                s.send(b"x")
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                self.socks[i] = None

    def run_for(self, seconds, also=None):
        end = time.time() + seconds
        while time.time() < end:
            self.tick()
            if also:
                also()
            time.sleep(self.period)

    def close(self):
        for s in self.socks:
            if s:
                s.close()


def scenario_fds(args):
    gw = Gateway(args.binary, args.port, nofile=256)
    try:
        crowd = Crowd(args.port, 300, 0.1, reconnect=True)
        crowd.run_for(3)  # let it settle
        cpu0, out0, t0 = gw.cpu_seconds(), gw.output_bytes(), time.time()
        crowd.run_for(5)
        cpu1, out1, t1 = gw.cpu_seconds(), gw.output_bytes(), time.time()
        result = {}

        def probe():
            if "new_sender_during" not in result:
                result["new_sender_during"] = send_and_wait(args.port, "D1")
        crowd.run_for(0.1, also=probe)
        crowd.close()
        time.sleep(2)
        after = send_and_wait(args.port, "A1")
        print(json.dumps({
            "scenario": "fds", "binary": args.binary,
            "cpu_percent": round(100 * (cpu1 - cpu0) / (t1 - t0), 1),
            "console_bytes_per_5s": int((out1 - out0) * 5 / (t1 - t0)),
            "rss_kib": gw.status("VmRSS"), "threads": gw.status("Threads"),
            "new_sender_answered_during_attack": result["new_sender_during"],
            "new_sender_answered_after": after}))
    finally:
        gw.stop()


def scenario_trickle(args):
    gw = Gateway(args.binary, args.port)
    try:
        crowd = Crowd(args.port, 10, 0.9, reconnect=False)
        crowd.run_for(2)
        sender = socket.create_connection(("127.0.0.1", args.port), 5)
        first = send_and_wait(args.port, "T1", sock=sender)
        crowd.run_for(5)
        second = send_and_wait(args.port, "T2", sock=sender)
        crowd.close()
        print(json.dumps({
            "scenario": "trickle", "binary": args.binary,
            "first_answered": first,
            "second_answered_on_same_connection": second,
            "rss_kib": gw.status("VmRSS")}))
    finally:
        gw.stop()


def scenario_held(args):
    n = 1000
    gw = Gateway(args.binary, args.port, nofile=4096)
    try:
        time.sleep(1)
        rss0, thr0 = gw.status("VmRSS"), gw.status("Threads")
        vm0 = gw.status("VmSize")
        crowd = Crowd(args.port, n, 0.5, reconnect=False)
        crowd.run_for(6)
        rss1, thr1 = gw.status("VmRSS"), gw.status("Threads")
        vm1 = gw.status("VmSize")
        crowd.close()
        print(json.dumps({
            "scenario": "held", "binary": args.binary, "connections": n,
            "threads": [thr0, thr1], "rss_kib": [rss0, rss1],
            "rss_kib_per_connection": round((rss1 - rss0) / n, 1),
            "virtual_kib_per_connection": round((vm1 - vm0) / n, 1)}))
    finally:
        gw.stop()


def scenario_restart(args):
    gw = Gateway(args.binary, args.port)
    held = [socket.create_connection(("127.0.0.1", args.port), 5)
            for _ in range(3)]
    send_and_wait(args.port, "R1")
    t0 = time.time()
    gw.proc.send_signal(signal.SIGINT)
    # A new process at once, while the old one is still ending.
    out = "/tmp/intake_pressure_%d.restart" % args.port
    cmd = [os.path.abspath(args.binary), "debug"]
    with open(out, "wb") as f:
        second = subprocess.Popen(cmd, stdout=f, stderr=subprocess.STDOUT,
                                  cwd=os.path.dirname(cmd[0]))
    gw.proc.wait(15)
    old_exit = time.time() - t0
    gw.out.close()
    for s in held:
        s.close()
    answered = False
    for _ in range(100):
        if second.poll() is not None:
            break
        answered = send_and_wait(args.port, "R2", timeout=1)
        if answered:
            break
        time.sleep(0.1)
    alive = second.poll() is None
    if alive:
        second.send_signal(signal.SIGINT)
        second.wait(15)
    with open(out, "rb") as f:
        tail = f.read()[-300:].decode(errors="replace")
    print(json.dumps({
        "scenario": "restart", "binary": args.binary,
        "old_process_exit_seconds": round(old_exit, 2),
        "new_process_alive": alive, "new_process_answered": answered,
        "new_process_output_tail": "" if answered else tail}))


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--binary", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("scenarios", nargs="+",
                   choices=["fds", "trickle", "held", "restart"])
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    prepare(args.binary, args.port)
    for s in args.scenarios:
        globals()["scenario_" + s](args)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
