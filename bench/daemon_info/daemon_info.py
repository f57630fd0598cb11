#!/usr/bin/env python3
# GET /panel_pro/api/info end to end: devdb with PACKAGES packages (half visible) and 20
# providers, the daemon from a build folder, then wrk with latency figures. The route is open
# and reads the provider count and every package on each call.
#   bench/daemon_info/daemon_info.py [BUILD_DIR] [PACKAGES] [SECONDS]
import os, socket, subprocess, sys, tempfile, time
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
B = sys.argv[1] if len(sys.argv) > 1 else ROOT + "/build-release"
packages = sys.argv[2] if len(sys.argv) > 2 else "20"
seconds = sys.argv[3] if len(sys.argv) > 3 else "10"
tmp = tempfile.mkdtemp(prefix="infobench-")
os.makedirs(tmp + "/home")
db = subprocess.Popen([B + "/tools/devdb/devdb", "--port", "0"], stdout=subprocess.PIPE,
                      stderr=subprocess.DEVNULL, text=True)
dbaddr = db.stdout.readline().strip().split("listening on ")[1]
uri = f"mongodb://{dbaddr}/ott"
subprocess.run([B + "/bench/daemon_info/daemon_info_seed", uri, packages, "20"], check=True)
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
db_path: {uri}
""")
env = dict(os.environ, HOME=tmp + "/home")
d = subprocess.Popen([B + "/src/cmd/lomvirad", "--config", conf, "--no-pid-file"], env=env,
                     stderr=subprocess.DEVNULL)
url = f"http://127.0.0.1:{port}/panel_pro/api/info"
deadline = time.monotonic() + 20
while True:
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url],
                       capture_output=True, text=True)
    if r.stdout.startswith("200"):
        break
    if time.monotonic() > deadline:
        sys.exit("daemon did not answer " + url)
    time.sleep(0.05)
print("reply bytes:", r.stdout.split()[1], "load average:", open("/proc/loadavg").read().split()[:3])
out = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", "--latency", url],
                     capture_output=True, text=True).stdout
print(out)
print("load average after:", open("/proc/loadavg").read().split()[:3])
d.terminate(); d.wait()
db.terminate(); db.wait()
