#!/usr/bin/env python3
# Start-up and reload downtime of lomvirad under load: starts devdb and the daemon from a build
# folder (default build-release, as scripts/run makes it), measures exec -> first answered
# request, then sends SIGHUP `reloads` times while wrk loads the router's 404 (the cheapest
# route) and a probe measures each signal -> answered-again gap. wrk's socket errors are the
# failed requests (a refused reconnect counts once per attempt).
#   bench/daemon_reload/daemon_reload.py [BUILD_DIR] [RELOADS]
import os, re, shutil, signal, socket, subprocess, sys, tempfile, time
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
B = sys.argv[1] if len(sys.argv) > 1 else ROOT + "/build-release"
reloads = int(sys.argv[2]) if len(sys.argv) > 2 else 5
tmp = tempfile.mkdtemp(prefix="reloadbench-")
os.makedirs(tmp + "/home")
db = subprocess.Popen([B + "/tools/devdb/devdb", "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
line = db.stdout.readline().strip()
dbaddr = line.split("listening on ")[1]
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
conf = tmp + "/c.conf"
open(conf, "w").write(f"""settings:
  host: 127.0.0.1:{port}
  log_level: info
  log_path: {tmp}/l.log
  share_folder: {ROOT}/share
  jwt:
    provider_secret_key: p
    subscriber_secret_key: s
db_path: mongodb://{dbaddr}/ott
""")
def probe():
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=1)
        c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        d = c.recv(100); c.close()
        return d.startswith(b"HTTP/1.1 404")
    except OSError:
        return False
env = dict(os.environ, HOME=tmp + "/home")
t_exec = time.monotonic()
d = subprocess.Popen([B + "/src/cmd/lomvirad", "--config", conf, "--no-pid-file"], env=env, stderr=subprocess.DEVNULL)
while not probe():
    time.sleep(0.0005)
startup = time.monotonic() - t_exec
wrk = subprocess.Popen(["wrk", "-t2", "-c32", f"-d{3*reloads+4}s", f"http://127.0.0.1:{port}/"], stdout=subprocess.PIPE, text=True)
time.sleep(2)
downs = []
for i in range(reloads):
    t0 = time.monotonic()
    d.send_signal(signal.SIGHUP)
    failed = False
    # wait until a failure is seen (the old server stopped) or 2 s, then until success
    while time.monotonic() - t0 < 2:
        if not probe():
            failed = True
            break
    while failed and not probe():
        pass
    downs.append(time.monotonic() - t0 if failed else 0.0)
    time.sleep(3)
out = wrk.communicate()[0]
d.send_signal(signal.SIGTERM); d.wait()
db.send_signal(signal.SIGTERM); db.wait()
print(f"startup exec->first answer: {startup*1000:.1f} ms")
print("reload downtime (signal -> answered again), ms:", " ".join(f"{x*1000:.1f}" for x in downs))
m = re.search(r"(\d+) requests in", out); e = re.search(r"Socket errors:.*", out)
print("wrk:", m.group(0) if m else "?", "|", e.group(0) if e else "no socket errors")
print(re.search(r"Requests/sec:.*", out).group(0))
shutil.rmtree(tmp)
