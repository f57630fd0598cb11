#!/usr/bin/python3
"""Looks at pages in a real browser: headless Chromium driven by Selenium (Debian's chromium,
chromium-driver and python3-selenium, installed by scripts/setup).

As a program (what the C++ helper browser.h runs):

    browser.py --out DIR NAME=URL [NAME=URL ...]

loads each page in order in one browser, saves DIR/NAME.png (1024 px wide, the whole page) and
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
"""

import json
import os
import shutil
import sys
import tempfile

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
};
"""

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


class Browser:
    WIDE = (1024, 768)
    NARROW = (375, 740)

    def __init__(self):
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError as e:
            raise BrowserMissing(f"python3-selenium is missing ({e}); run scripts/setup")
        chromium = _find("LOMVIRA_CHROMIUM", "chromium")
        driver = _find("LOMVIRA_CHROMEDRIVER", "chromedriver")
        self._profile = tempfile.mkdtemp(prefix="lomvira-browser-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--user-data-dir=" + self._profile,
                    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1",
                    "--hide-scrollbars", "--window-size=%d,%d" % self.WIDE]:
            options.add_argument(arg)
        if os.geteuid() == 0:
            # Chromium's sandbox cannot run as root; as any other user it stays on.
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            self._driver = webdriver.Chrome(service=Service(driver), options=options)
        except Exception as e:
            shutil.rmtree(self._profile, ignore_errors=True)
            raise BrowserMissing(f"chromium did not start: {e}")
        self._driver.set_page_load_timeout(30)
        self._driver.set_script_timeout(30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self._driver.quit()
        finally:
            shutil.rmtree(self._profile, ignore_errors=True)

    def look(self, url, out_dir, name):
        """Loads url and returns what a user gets from it: url (after redirects), status, title,
        lang, text (as shown), headings ("h1: text"), links ({text, href}), images_without_alt,
        scripts, has_main, viewport_meta, resources (every other URL the page loaded),
        console_errors, fits_narrow (no sideways scrolling at 375 px), and the two screenshot
        paths (screenshot, narrow_screenshot)."""
        d = self._driver
        d.set_window_size(*self.WIDE)
        d.get(url)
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
    visits = []
    for a in args[2:]:
        name, sep, url = a.partition("=")
        if not sep or not name or not url:
            print(f"browser.py: expected NAME=URL, got {a}", file=sys.stderr)
            return 2
        visits.append((name, url))
    try:
        browser = Browser()
    except BrowserMissing as e:
        print(f"browser.py: {e}", file=sys.stderr)
        return 3
    with browser:
        pages = [browser.look(url, out_dir, name) for name, url in visits]
    json.dump(pages, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
