#!/usr/bin/python3
"""Opens a report page in headless chromium over the DevTools pipe.

Usage: report_browser.py CHROMIUM PAGE.html SCREENSHOT.png [TALLEST [TOP]]

Prints one JSON object: console errors and exceptions, every network request
other than the page itself, and what the page's charts hold. The browser
talks over --remote-debugging-pipe (file descriptors 3 and 4), so no port is
opened at all.
"""
import base64
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

TIMEOUT = 30.0

# What the test reads off the page once it has loaded.
PROBE = """(() => {
  const charts = Array.from(document.querySelectorAll('svg.chart')).map(s => ({
    id: s.id,
    bars: s.querySelectorAll('rect.bar').length,
    widest: Math.max(0, ...Array.from(s.querySelectorAll('rect.bar')).map(r => r.getBBox().width)),
    labels: Array.from(s.querySelectorAll('text')).filter(t => t.textContent.trim() !== '').length,
    height: s.getBoundingClientRect().height,
  }));
  const totals = {};
  document.querySelectorAll('[data-total]').forEach(e => { totals[e.dataset.total] = Number(e.dataset.count); });
  const t = document.getElementById('formats-table');
  // By count first, then by ID ascending: the first row changes.
  const before = t.tBodies[0].rows[0].cells[0].textContent;
  t.tHead.rows[0].cells[0].click();
  const sorted = t.tBodies[0].rows[0].cells[0].textContent;
  const f = document.querySelector('input.filter[data-table=formats-table]');
  f.value = 'zzzz-no-such-format'; f.dispatchEvent(new Event('input'));
  const visible = Array.from(t.tBodies[0].rows).filter(r => !r.hidden).length;
  f.value = ''; f.dispatchEvent(new Event('input'));
  t.tHead.rows[0].cells[5].click(); t.tHead.rows[0].cells[5].click();
  return {charts, totals, title: document.title, formats: t.tBodies[0].rows.length,
          sort_changed: before !== sorted, filtered_visible: visible};
})()"""


class Pipe:
    def __init__(self, write_fd, read_fd):
        self.w, self.r, self.buf, self.next_id = write_fd, read_fd, b"", 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.w, json.dumps(msg).encode() + b"\0")
        return self.next_id

    def read_message(self, deadline):
        while b"\0" not in self.buf:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from the browser")
            chunk = os.read(self.r, 1 << 20)
            if not chunk:
                raise EOFError("the browser closed its pipe")
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=None):
        want = self.send(method, params, session)
        deadline = time.monotonic() + TIMEOUT
        while True:
            m = self.read_message(deadline)
            if m.get("id") == want:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result", {})
            self.events.append(m)

    def wait_for(self, method, deadline):
        for i, m in enumerate(self.events):
            if m.get("method") == method:
                return self.events.pop(i)
        while True:
            m = self.read_message(deadline)
            if m.get("method") == method:
                return m
            self.events.append(m)


def main():
    chromium, page, shot = sys.argv[1], pathlib.Path(sys.argv[2]).resolve(), sys.argv[3]
    tallest = int(sys.argv[4]) if len(sys.argv) > 4 else 6000
    top = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    profile = tempfile.mkdtemp(prefix="magpie-chromium-")
    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--disable-default-apps", "--mute-audio", "--hide-scrollbars",
            f"--user-data-dir={profile}", "--remote-debugging-pipe", "--window-size=1280,900", "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")

    def fds():
        # Moved out of the way first, in case either pipe end is itself 3 or 4.
        r, w = os.dup(to_browser_r), os.dup(from_browser_w)
        os.dup2(r, 3)
        os.dup2(w, 4)

    # The pipe ends are not inheritable; only the copies at 3 and 4 pass.
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=fds, close_fds=False)
    os.close(to_browser_r)
    os.close(from_browser_w)
    pipe = Pipe(to_browser_w, from_browser_r)
    try:
        target = pipe.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = pipe.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            pipe.call(f"{domain}.enable", session=session)
        pipe.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session=session)
        url = page.as_uri()
        pipe.call("Page.navigate", {"url": url}, session=session)
        pipe.wait_for("Page.loadEventFired", time.monotonic() + TIMEOUT)
        probe = pipe.call("Runtime.evaluate", {"expression": PROBE, "returnByValue": True}, session=session)
        if "exceptionDetails" in probe:
            raise RuntimeError(f"probe failed: {probe['exceptionDetails']}")
        metrics = pipe.call("Page.getLayoutMetrics", session=session)
        height = min(int(metrics["cssContentSize"]["height"]), tallest)
        data = pipe.call("Page.captureScreenshot",
                         {"format": "png", "captureBeyondViewport": True,
                          "clip": {"x": 0, "y": top, "width": 1280, "height": height, "scale": 1}}, session=session)
        pathlib.Path(shot).write_bytes(base64.b64decode(data["data"]))
        errors, requests = [], []
        for m in pipe.events:
            method, p = m.get("method"), m.get("params", {})
            if method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                errors.append(" ".join(str(a.get("value", a.get("description", ""))) for a in p.get("args", [])))
            elif method == "Runtime.exceptionThrown":
                errors.append(p.get("exceptionDetails", {}).get("text", "exception"))
            elif method == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
                errors.append(p["entry"].get("text", ""))
            elif method == "Network.requestWillBeSent" and p.get("request", {}).get("url") != url:
                requests.append(p["request"]["url"])
        print(json.dumps({"errors": errors, "requests": requests, "page": probe["result"]["value"],
                          "screenshot_bytes": os.path.getsize(shot)}))
    finally:
        try:
            pipe.send("Browser.close")
        except OSError:
            pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
