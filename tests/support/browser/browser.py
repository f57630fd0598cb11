#!/usr/bin/python3
"""Looks at pages in a real browser: headless Chromium driven by Selenium (Debian's chromium,
chromium-driver and python3-selenium, installed by scripts/setup).

As a program (what the C++ helper browser.h runs):

    browser.py --out DIR [--stub URL=FILE ...] NAME[:CALLS]=URL [NAME[:CALLS]=URL ...]

loads each page in order in one browser (waiting, up to 10 s, until the page has recorded at
least CALLS stub calls), saves DIR/NAME.png (1024 px wide, the whole page) and
DIR/NAME-narrow.png (375 px, a phone), and prints one JSON array with what a user gets from each
page (see Browser.look). Exit status 0 when every page could be loaded, 3 when the browser
cannot be started (the message says what is missing).

As a module:

    with Browser() as b:
        page = b.look("http://127.0.0.1:8080/panel_pro/api/", "/tmp/shots", "index")
        assert page["title"] == "..."

Chromium is `chromium` on PATH unless LOMVIRA_CHROMIUM names it; the driver is `chromedriver`
unless LOMVIRA_CHROMEDRIVER does. The browser gets a fresh profile, makes no background
connections, and reaches no host but localhost and 127.0.0.1, so a page that reaches outside shows it
in its `resources` list as a failed load instead of going out.

Stubs stand in for outside scripts: `--stub https://js.example.com/v3/=stub.js` answers every
request whose URL starts with that URL with the file's text (as JavaScript, from a local HTTPS
server the browser is pointed at for that host only). Every page starts with an empty
`window.__calls` array that stub scripts push what they were called with onto (strings, or
values that are sent as their JSON text); the page's `calls` lists them. `alert`, `confirm` and
`prompt` are replaced before any script of the page runs by functions that record their
message in the page's `alerts` ("alert: 1").
"""

import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse

# What the page offers a user, read in the page itself.
_FACTS = r"""
const visible = (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);
const nav = performance.getEntriesByType("navigation")[0];
return {
  url: location.href,
  status: nav && nav.responseStatus ? nav.responseStatus : 0,
  title: document.title,
  lang: document.documentElement.lang || "",
  text: document.body ? document.body.innerText : "",
  headings: [...document.querySelectorAll("h1,h2,h3,h4,h5,h6")].filter(visible)
      .map((h) => h.tagName.toLowerCase() + ": " + h.innerText.trim()),
  links: [...document.querySelectorAll("a[href]")].filter(visible)
      .map((a) => ({text: a.innerText.trim(), href: a.href})),
  images_without_alt: [...document.images].filter((i) => !i.hasAttribute("alt")).length,
  scripts: document.scripts.length,
  has_main: !!document.querySelector("main"),
  viewport_meta: !!document.querySelector('meta[name="viewport"]'),
  resources: performance.getEntriesByType("resource").map((r) => r.name),
  calls: (window.__calls || []).map((c) => typeof c === "string" ? c : JSON.stringify(c)),
  alerts: window.__alerts || [],
};
"""

# Runs before any script of each page.
_BEFORE = r"""
window.__calls = [];
window.__alerts = [];
for (const kind of ["alert", "confirm", "prompt"]) {
  window[kind] = function (message) { window.__alerts.push(kind + ": " + String(message)); return null; };
}
"""

_CALLS = "return (window.__calls || []).length;"

_FITS = "return document.documentElement.scrollWidth <= document.documentElement.clientWidth;"


class BrowserMissing(Exception):
    pass


def _find(env, name):
    path = os.environ.get(env) or shutil.which(name)
    if not path or not os.access(path, os.X_OK):
        raise BrowserMissing(
            f"{name} not found (set {env} or run scripts/setup: chromium, chromium-driver, "
            "python3-selenium)")
    return path


class _StubServer:
    """HTTPS on 127.0.0.1 (a throw-away self-signed certificate) answering stubbed URLs."""

    def __init__(self, stubs, work_dir):
        self.stubs = stubs  # [(url, body bytes)]
        key, cert = os.path.join(work_dir, "stub.key"), os.path.join(work_dir, "stub.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=stub", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=30)
        stubs_ = stubs

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = "https://" + self.headers.get("Host", "") + self.path
                body = next((b for u, b in stubs_ if url.startswith(u)), None)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Type", "text/javascript; charset=utf-8")
                self.send_header("Access-Control-Allow-Origin", "*")
                body = body if body is not None else b""
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def hosts(self):
        return sorted({urllib.parse.urlsplit(u).netloc for u, _ in self.stubs})

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class Browser:
    WIDE = (1024, 768)
    NARROW = (375, 740)

    def __init__(self, stubs=()):
        """stubs: (url, JavaScript text) pairs, see the module's text."""
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError as e:
            raise BrowserMissing(f"python3-selenium is missing ({e}); run scripts/setup")
        chromium = _find("LOMVIRA_CHROMIUM", "chromium")
        driver = _find("LOMVIRA_CHROMEDRIVER", "chromedriver")
        self._profile = tempfile.mkdtemp(prefix="lomvira-browser-")
        self._stubs = None
        rules = "MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1"
        extra = []
        if stubs:
            self._stubs = _StubServer([(u, b.encode() if isinstance(b, str) else b)
                                       for u, b in stubs], self._profile)
            rules = "".join("MAP %s 127.0.0.1:%d , " % (h, self._stubs.port)
                            for h in self._stubs.hosts()) + rules
            # Only the stub server's certificate is not a real one: no other host is reachable.
            extra = ["--ignore-certificate-errors"]
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--user-data-dir=" + self._profile,
                    "--host-resolver-rules=" + rules,
                    "--hide-scrollbars", "--window-size=%d,%d" % self.WIDE] + extra:
            options.add_argument(arg)
        if os.geteuid() == 0:
            # Chromium's sandbox cannot run as root; as any other user it stays on.
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            self._driver = webdriver.Chrome(service=Service(driver), options=options)
        except Exception as e:
            if self._stubs:
                self._stubs.close()
            shutil.rmtree(self._profile, ignore_errors=True)
            raise BrowserMissing(f"chromium did not start: {e}")
        self._driver.set_page_load_timeout(30)
        self._driver.set_script_timeout(30)
        self._driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": _BEFORE})

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self._driver.quit()
        finally:
            if self._stubs:
                self._stubs.close()
            shutil.rmtree(self._profile, ignore_errors=True)

    def look(self, url, out_dir, name, calls=0):
        """Loads url and returns what a user gets from it: url (after redirects), status, title,
        lang, text (as shown), headings ("h1: text"), links ({text, href}), images_without_alt,
        scripts, has_main, viewport_meta, resources (every other URL the page loaded),
        console_errors, fits_narrow (no sideways scrolling at 375 px), the two screenshot
        paths (screenshot, narrow_screenshot), calls (what stubs recorded) and alerts. Waits up
        to 10 s for at least `calls` recorded calls."""
        d = self._driver
        d.set_window_size(*self.WIDE)
        d.get(url)
        if calls:
            from selenium.common.exceptions import TimeoutException
            from selenium.webdriver.support.wait import WebDriverWait
            try:
                WebDriverWait(d, 10).until(lambda d: d.execute_script(_CALLS) >= calls)
            except TimeoutException:
                pass  # the page shows what it recorded; the test says what was missing
        page = d.execute_script(_FACTS)
        page["name"] = name
        page["console_errors"] = [e["message"] for e in d.get_log("browser")
                                  if e.get("level") == "SEVERE"]
        os.makedirs(out_dir, exist_ok=True)
        page["screenshot"] = self._shot(os.path.join(out_dir, name + ".png"), self.WIDE)
        page["narrow_screenshot"] = self._shot(os.path.join(out_dir, name + "-narrow.png"),
                                               self.NARROW)
        page["fits_narrow"] = d.execute_script(_FITS)
        d.set_window_size(*self.WIDE)
        return page

    def _shot(self, path, size):
        d = self._driver
        width, height = size
        d.set_window_size(width, height)
        full = d.execute_script("return document.documentElement.scrollHeight;")
        d.set_window_size(width, max(height, min(int(full) + 20, 4000)))
        d.save_screenshot(path)
        return path


def main(argv):
    args = argv[1:]
    if len(args) < 3 or args[0] != "--out":
        print(__doc__, file=sys.stderr)
        return 2
    out_dir = args[1]
    args = args[2:]
    stubs = []
    while len(args) >= 2 and args[0] == "--stub":
        url, sep, path = args[1].partition("=")
        if not sep or not url or not path:
            print(f"browser.py: expected --stub URL=FILE, got {args[1]}", file=sys.stderr)
            return 2
        with open(path, "rb") as f:
            stubs.append((url, f.read()))
        args = args[2:]
    visits = []
    for a in args:
        name, sep, url = a.partition("=")
        name, _, calls = name.partition(":")
        if not sep or not name or not url or (calls and not calls.isdigit()):
            print(f"browser.py: expected NAME[:CALLS]=URL, got {a}", file=sys.stderr)
            return 2
        visits.append((name, url, int(calls or 0)))
    try:
        browser = Browser(stubs)
    except BrowserMissing as e:
        print(f"browser.py: {e}", file=sys.stderr)
        return 3
    with browser:
        pages = [browser.look(url, out_dir, name, calls) for name, url, calls in visits]
    json.dump(pages, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
