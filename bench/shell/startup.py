#!/usr/bin/env python3
"""Start-up with the yt-dlp copies a machine has (not part of the test suite).

Measures, with Debian's default PATH and with PATH=/usr/bin, the median of
10 runs of:
  1. `korvel --serve` start to the first answered bound call;
  2. `korvel download <Rutube link>` start to its first request, which goes to
     a loopback HTTPS server standing in for Rutube (KORVEL_CONNECT_TO and a
     certificate made here).
Usage: bench/shell/startup.py [path to korvel]   (default: build/src/main/korvel)
"""
import http.client, http.server, os, re, shutil, ssl, statistics, subprocess, sys, tempfile, threading, time
import urllib.parse

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
korvel = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/src/main/korvel")
DEBIAN_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"
RUNS = 10

work = tempfile.mkdtemp(prefix="korvel-startup-")
try:
    home = os.path.join(work, "home")
    os.makedirs(home)
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=rutube.ru", "-addext", "subjectAltName=DNS:rutube.ru", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    first_request = []
    arrived = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if not arrived.is_set():
                first_request.append(time.monotonic())
                arrived.set()
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    def env_with(path):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(work, "config"), PATH=path,
                   KORVEL_CONNECT_TO=f"rutube.ru:443:127.0.0.1:{port}", KORVEL_CA_FILE=cert)
        return env

    def first_call(path):
        times = []
        for _ in range(RUNS):
            t0 = time.monotonic()
            p = subprocess.Popen([korvel, "--serve"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 env=env_with(path))
            line = p.stdout.readline()
            url = urllib.parse.urlsplit(line[line.index("http://"):].strip())
            c = http.client.HTTPConnection(url.hostname, url.port)
            c.request("GET", url.path + "?" + url.query)
            r = c.getresponse()
            cookie = r.getheader("Set-Cookie").split(";")[0]
            token = re.search(r"[0-9a-f]{64}", r.read().decode()).group(0)
            c = http.client.HTTPConnection(url.hostname, url.port)
            c.request("POST", "/api/call/GetDownloadDir", body="[]",
                      headers={"Cookie": cookie, "X-Korvel-Token": token})
            r = c.getresponse()
            r.read()
            assert r.status == 200
            times.append((time.monotonic() - t0) * 1000)
            p.terminate()
            p.wait()
        return statistics.median(times)

    def first_request_of_download(path):
        times = []
        for _ in range(RUNS):
            arrived.clear()
            first_request.clear()
            t0 = time.monotonic()
            p = subprocess.Popen([korvel, "download", "https://rutube.ru/video/7c4a3b1f9e2d4c6a8b0e1f2a3b4c5d6e/",
                                  "-o", os.path.join(work, "out")], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=env_with(path))
            got = arrived.wait(30)
            p.kill()
            p.wait()
            assert got, "korvel download sent no request"
            times.append((first_request[0] - t0) * 1000)
        return statistics.median(times)

    copies = sorted({os.path.realpath(os.path.join(d, "yt-dlp")) for d in DEBIAN_PATH.split(":")
                     if os.access(os.path.join(d, "yt-dlp"), os.X_OK)})
    rows = []
    for label, path in (("Debian's default PATH", DEBIAN_PATH), ("PATH=/usr/bin", "/usr/bin")):
        rows.append((label, first_call(path), first_request_of_download(path)))
    print(f"\nyt-dlp copies on Debian's default PATH: {len(copies)} ({', '.join(copies) or 'none'})")
    print("\n| PATH | start to first bound call, median of 10 (ms) | `korvel download` start to first request, "
          "median of 10 (ms) |\n|---|---|---|")
    for label, call, req in rows:
        print(f"| {label} | {call:.0f} | {req:.0f} |")
    print(f"| ratio default / /usr/bin | {rows[0][1] / rows[1][1]:.2f} | {rows[0][2] / rows[1][2]:.2f} |")
    print(f"\ntarget: equal within noise; under 150 ms to the first call. "
          f"Load average while measuring: {os.getloadavg()[0]:.2f}")
finally:
    shutil.rmtree(work, ignore_errors=True)
