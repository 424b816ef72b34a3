#!/usr/bin/env python3
"""The page server under the attacks another local user or process can make
without a session, measured on a real "korvel --serve":

  1. a 512 MiB request line, 256 MiB of headers and a 256 MiB chunked POST to
     the sign-in address (4 connections each): the server's peak memory;
  2. 1,000 slow connections sending one header line every 2 s (re-opened when
     the server drops them) for 20 s, while the page makes a real call every
     quarter second: how long the calls take and whether any fails.

Loopback only; every attack is bounded in size and time.
Usage: bench/shell/attack.py [path to korvel]   (default: build/src/main/korvel)
"""
import http.client
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KORVEL = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/src/main/korvel")
MIB = 1 << 20


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class PeakRss:
    """Samples the resident size of a process every 10 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_kib(self.pid, "VmRSS"))
            time.sleep(0.01)

    def end(self):
        self.stop = True
        self.thread.join()
        return self.peak


def flood(port, head, filler, total):
    """Sends head, then filler until total bytes or the server stops taking them."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(5)
    sent = 0
    try:
        s.sendall(head)
        sent = len(head)
        while sent < total:
            s.sendall(filler)
            sent += len(filler)
    except OSError:
        pass
    finally:
        s.close()
    return sent


def main():
    work = tempfile.mkdtemp(prefix="korvel-attack-")
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work + "/config", KORVEL_TELEMETRY_URL="http://127.0.0.1:9/r")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([KORVEL, "--serve"], stdout=subprocess.PIPE, env=env, text=True)
    try:
        address = re.search(r"http://\S+", proc.stdout.readline()).group(0)
        m = re.match(r"http://127\.0\.0\.1:(\d+)(/auth\?code=\w+)", address)
        port, auth = int(m.group(1)), m.group(2)
        c = http.client.HTTPConnection("127.0.0.1", port)
        c.request("GET", auth)
        r = c.getresponse()
        cookie = r.getheader("Set-Cookie").split(";")[0]
        token = re.search(r'"korvel_session", "([0-9a-f]{64})"', r.read().decode()).group(1)
        host = f"127.0.0.1:{port}"

        def real_call():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("POST", "/api/call/FileExists", body="[\"\"]",
                         headers={"Host": host, "Cookie": cookie, "X-Korvel-Token": token,
                                  "Content-Type": "application/json"})
            resp = conn.getresponse()
            body = resp.read()
            conn.close()
            return resp.status == 200 and body == b"false"

        assert real_call()
        idle = rss_kib(proc.pid, "VmRSS")
        rows = [("idle, signed in", "-", idle)]

        hb = host.encode()
        attacks = [
            ("512 MiB request line", b"GET /", b"a" * MIB, 512 * MIB),
            ("256 MiB of headers", b"GET / HTTP/1.1\r\nHost: " + hb + b"\r\n",
             (b"X-Filler: " + b"a" * 1000 + b"\r\n") * 1000, 256 * MIB),
            ("256 MiB chunked POST /auth", b"POST /auth?code=0 HTTP/1.1\r\nHost: " + hb +
             b"\r\nTransfer-Encoding: chunked\r\n\r\n", b"100000\r\n" + b"a" * 0x100000 + b"\r\n", 256 * MIB),
        ]
        for name, head, filler, total in attacks:
            peak = PeakRss(proc.pid)
            taken = []
            threads = [threading.Thread(target=lambda: taken.append(flood(port, head, filler, total)))
                       for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            rows.append((name, f"{max(taken) / MIB:.1f} MiB taken", peak.end()))
        assert real_call()

        # Slow connections.
        peak = PeakRss(proc.pid)
        conns, opened, stop = [], [0], time.monotonic() + 20

        def open_slow():
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            opened[0] += 1
            return [s, 0]

        for _ in range(1000):
            conns.append(open_slow())
        latencies, failures = [], 0

        def caller():
            nonlocal failures
            while time.monotonic() < stop:
                t0 = time.monotonic()
                try:
                    ok = real_call()
                except OSError:
                    ok = False
                if ok:
                    latencies.append(time.monotonic() - t0)
                else:
                    failures += 1
                time.sleep(0.25)

        t = threading.Thread(target=caller)
        t.start()
        tick = 0
        while time.monotonic() < stop:
            for i, (s, n) in enumerate(conns):
                line = (b"GET / HTTP/1.1\r\nHost: " + hb + b"\r\n") if n == 0 else b"X-Slow-%d: 1\r\n" % n
                try:
                    s.send(line)
                    conns[i][1] = n + 1
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    s.close()
                    conns[i] = open_slow()
            tick += 1
            time.sleep(2)
        t.join()
        for s, _ in conns:
            s.close()
        rows.append((f"1,000 slow connections, 20 s ({opened[0]} opened)", "-", peak.end()))
        hwm = rss_kib(proc.pid, "VmHWM")

        print("| attack | detail | peak RSS |")
        print("|---|---|---|")
        for name, detail, kib in rows:
            print(f"| {name} | {detail} | {kib / 1024:.1f} MiB |")
        print(f"| whole run | high-water mark (VmHWM) | {hwm / 1024:.1f} MiB |")
        print()
        print("| real calls beside 1,000 slow connections | value |")
        print("|---|---|")
        print(f"| answered | {len(latencies)} |")
        print(f"| failed | {failures} |")
        if latencies:
            ms = sorted(x * 1000 for x in latencies)
            print(f"| median | {statistics.median(ms):.1f} ms |")
            print(f"| 95th percentile | {ms[int(len(ms) * 0.95) - 1]:.1f} ms |")
            print(f"| slowest | {ms[-1]:.1f} ms |")
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
