#!/usr/bin/env python3
"""Checks report.html pages in a real browser (headless chromium).

Usage: check-report.py [--screenshots DIR] REPORT.html...

For each page:
1. static checks: no script element, no event-handler attribute, no
   javascript: link, every link and image relative (no scheme, no absolute
   path) and pointing at an existing file, every image a complete PNG
   (signature, chunk checksums, image data that inflates to its size);
2. the browser: chromium loads the page from disk with the network blocked,
   is asked through its DevTools pipe (the page itself runs no script)
   whether every image is complete with a natural size, reports no failed
   load, and renders the whole page to a PNG, which must be a valid image.
Before the pages, the same browser check runs on a page with a missing
image, which it must reject: a browser that cannot tell would let every
page pass.

Exit status 0 when every page passes, 1 otherwise, 77 (skipped) when
chromium is not installed (scripts/install-deps --checks installs it).
"""
import base64
import fcntl
import html.parser
import json
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
TIMEOUT = 60.0


# ---------------------------------------------------------------------------
# Static checks
# ---------------------------------------------------------------------------

def png_problem(data):
    """None when data is a complete, decodable PNG, else what is wrong."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return "no PNG signature"
    pos, idat, ihdr, seen_end = 8, b"", None, False
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = data[pos + 8 + length:pos + 12 + length]
        if len(body) != length or len(crc) != 4:
            return "truncated chunk"
        if zlib.crc32(kind + body) != struct.unpack(">I", crc)[0]:
            return "bad checksum in a %s chunk" % kind.decode("latin-1")
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            seen_end = True
            break
        pos += 12 + length
    if ihdr is None or not seen_end:
        return "no header or no end chunk"
    w, h, depth, colour = ihdr[:4]
    if w == 0 or h == 0:
        return "empty image"
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour)
    if channels is None or ihdr[6] != 0:
        return None  # interlaced or unusual: the browser check decides
    row = (w * channels * depth + 7) // 8 + 1
    try:
        raw = zlib.decompress(idat)
    except zlib.error as e:
        return "image data does not inflate: %s" % e
    if len(raw) != row * h:
        return "image data of %d bytes, %d expected" % (len(raw), row * h)
    return None


class PageParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.problems, self.images, self.links = [], [], []

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self.problems.append("a script element")
        for name, value in attrs:
            value = value or ""
            if name.startswith("on"):
                self.problems.append("an event handler %s on <%s>" %
                                     (name, tag))
            if name in ("src", "href"):
                low = value.strip().lower()
                if low.startswith("javascript:"):
                    self.problems.append("a javascript: link")
                elif (":" in low.split("/")[0] or low.startswith("/")):
                    if not low.startswith("#"):
                        self.problems.append("a link that is not relative: "
                                             "%s" % value)
                elif not low.startswith("#"):
                    (self.images if tag == "img" else self.links).append(value)
        if tag in ("link", "iframe", "object", "embed"):
            self.problems.append("a <%s> element" % tag)


def static_problems(page):
    folder = os.path.dirname(os.path.abspath(page))
    parser = PageParser()
    with open(page, encoding="utf-8") as f:
        parser.feed(f.read())
    problems = list(parser.problems)
    if not parser.images:
        problems.append("no image")
    for ref in parser.images + parser.links:
        path = os.path.join(folder, ref)
        if not os.path.isfile(path):
            problems.append("missing file %s" % ref)
    for ref in parser.images:
        path = os.path.join(folder, ref)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                p = png_problem(f.read())
            if p:
                problems.append("%s: %s" % (ref, p))
    return problems, len(parser.images)


# ---------------------------------------------------------------------------
# The browser, driven through its DevTools pipe
# ---------------------------------------------------------------------------

def high_fd(fd):
    new = fcntl.fcntl(fd, fcntl.F_DUPFD, 10)
    os.close(fd)
    return new


class Browser:
    def __init__(self, exe, profile):
        cmd_r, cmd_w = (high_fd(x) for x in os.pipe())
        res_r, res_w = (high_fd(x) for x in os.pipe())

        def child_fds():
            os.dup2(cmd_r, 3)
            os.dup2(res_w, 4)

        flags = ["--headless", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile,
                 # Every host name fails to resolve: the page gets no
                 # network, and neither does the browser.
                 "--host-resolver-rules=MAP * ~NOTFOUND",
                 "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([exe] + flags, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log,
                                     preexec_fn=child_fds, pass_fds=(3, 4))
        os.close(cmd_r)
        os.close(res_w)
        self.w, self.r = cmd_w, res_r
        self.buf = b""
        self.next_id = 0
        self.events = []

    def _read_message(self, deadline):
        while b"\0" not in self.buf:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no answer from chromium")
            ready, _, _ = select.select([self.r], [], [], left)
            if ready:
                chunk = os.read(self.r, 1 << 16)
                if not chunk:
                    raise EOFError("chromium closed its pipe")
                self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.w, json.dumps(msg).encode() + b"\0")
        deadline = time.time() + TIMEOUT
        while True:
            m = self._read_message(deadline)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError("%s: %s" % (method, m["error"]))
                return m.get("result", {})
            self.events.append(m)

    def wait_event(self, method, session):
        deadline = time.time() + TIMEOUT
        for i, m in enumerate(self.events):
            if m.get("method") == method and m.get("sessionId") == session:
                return self.events.pop(i)
        while True:
            m = self._read_message(deadline)
            if m.get("method") == method and m.get("sessionId") == session:
                return m
            self.events.append(m)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.w)
        os.close(self.r)

    def stderr_tail(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-2000:]


IMAGES_EXPR = ("JSON.stringify(Array.from(document.images).map(function (i) {"
               " return {src: i.getAttribute('src'), complete: i.complete,"
               " w: i.naturalWidth, h: i.naturalHeight}; }))")


def browser_problems(browser, page, screenshot):
    """Loads the page, returns (problems, number of images loaded)."""
    url = "file://" + os.path.abspath(page)
    target = browser.call("Target.createTarget", {"url": "about:blank"})
    session = browser.call("Target.attachToTarget",
                           {"targetId": target["targetId"],
                            "flatten": True})["sessionId"]
    browser.call("Page.enable", session=session)
    browser.call("Network.enable", session=session)
    browser.events.clear()
    nav = browser.call("Page.navigate", {"url": url}, session=session)
    problems = []
    if nav.get("errorText"):
        problems.append("navigation failed: %s" % nav["errorText"])
        return problems, 0
    browser.wait_event("Page.loadEventFired", session)
    for m in browser.events:
        if m.get("sessionId") == session and \
                m.get("method") == "Network.loadingFailed":
            p = m["params"]
            problems.append("failed load: %s" % p.get("errorText"))
    res = browser.call("Runtime.evaluate",
                       {"expression": IMAGES_EXPR, "returnByValue": True},
                       session=session)
    images = json.loads(res["result"]["value"])
    loaded = 0
    for im in images:
        if im["complete"] and im["w"] > 0 and im["h"] > 0:
            loaded += 1
        else:
            problems.append("image not loaded: %s" % im["src"])
    if screenshot:
        shot = browser.call("Page.captureScreenshot",
                            {"format": "png", "captureBeyondViewport": True},
                            session=session)
        data = base64.b64decode(shot["data"])
        with open(screenshot, "wb") as f:
            f.write(data)
        p = png_problem(data)
        if p:
            problems.append("screenshot: %s" % p)
    browser.call("Target.closeTarget", {"targetId": target["targetId"]})
    return problems, loaded


def main(argv):
    shots = None
    if argv[:1] == ["--screenshots"] and len(argv) > 1:
        shots, argv = argv[1], argv[2:]
        os.makedirs(shots, exist_ok=True)
    if not argv:
        sys.exit(__doc__)
    failures = 0
    for page in argv:
        problems, n = static_problems(page)
        for p in problems:
            print("check-report: %s: %s" % (page, p))
        failures += bool(problems)
        if not problems:
            print("check-report: %s: static checks passed (%d images)"
                  % (page, n))
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if exe is None:
        print("check-report: SKIPPED the browser check: chromium is not "
              "installed (scripts/install-deps --checks installs it)")
        return 1 if failures else SKIP
    work = tempfile.mkdtemp(prefix="check-report-")
    browser = Browser(exe, os.path.join(work, "profile"))
    try:
        # A page with a missing image must be caught.
        probe = os.path.join(work, "probe.html")
        with open(probe, "w") as f:
            f.write('<!DOCTYPE html><html><body><img src="missing.png">'
                    "</body></html>")
        bad, _ = browser_problems(browser, probe, None)
        if not bad:
            print("check-report: the browser check did not notice a missing "
                  "image; it cannot be trusted")
            return 1
        for i, page in enumerate(argv):
            shot = os.path.join(shots or work, "page%d.png" % (i + 1))
            problems, loaded = browser_problems(browser, page, shot)
            for p in problems:
                print("check-report: %s: browser: %s" % (page, p))
            failures += bool(problems)
            if not problems:
                print("check-report: %s: chromium loaded all %d images and "
                      "rendered the page to %s" % (page, loaded, shot))
    except Exception as e:  # a browser that does not answer
        print("check-report: chromium failed: %s\n%s"
              % (e, browser.stderr_tail()))
        return 1
    finally:
        browser.close()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
