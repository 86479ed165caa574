#!/usr/bin/python3
"""Headless Chromium for the web view's tests, driven through Selenium.

Runs inside the network namespace of the box's host (ip netns exec), so the
browser reaches the page on that host's 127.0.0.1 and nothing else. Reads
one JSON request a line on stdin and answers one line on stdout: "ok VALUE"
or "error MESSAGE", with backslashes and newlines escaped ("\\\\", "\\n").
Requests: open(url), click(css), hold(css, ms), key(name, ms), type(text),
text(css), select(css, value), shot(css, path) (the element's pixels as raw
RGB in path, answer "WIDTH HEIGHT"), size(width, height) (of the page's
viewport), box(css) (the element's place, "X Y WIDTH HEIGHT"), logs() (SEVERE
console entries, one a line), go(url) (loads a page and waits for nothing
more), fetch(url, method, headers) (the page's script asks; answer the
HTTP status, or "failed MESSAGE"), quit().
Further Chromium switches come as a JSON list in VORN_BROWSER_ARGS (for
example a host resolver rule that sends a made-up name to 127.0.0.1).
"""
import os
import json
import struct
import sys
import tempfile
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait


def png_rgb(data):
    """Decodes an 8-bit RGB or RGBA PNG (any filters) into (w, h, rgb bytes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, w, h, kind = 8, b"", 0, 0, 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        tag = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if tag == b"IHDR":
            w, h, depth, kind, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or kind not in (2, 6) or interlace:
                raise ValueError("unexpected PNG kind")
        elif tag == b"IDAT":
            idat += body
    bpp = 3 if kind == 2 else 4
    raw = zlib.decompress(idat)
    stride = w * bpp
    out = bytearray()
    prev = bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        prev = line
        if bpp == 3:
            out += line
        else:
            for i in range(0, stride, 4):
                out += line[i:i + 3]
    return w, h, bytes(out)


KEYS = {"ArrowUp": Keys.ARROW_UP, "ArrowDown": Keys.ARROW_DOWN, "ArrowLeft": Keys.ARROW_LEFT,
        "ArrowRight": Keys.ARROW_RIGHT, "Enter": Keys.ENTER, "Escape": Keys.ESCAPE,
        "Backspace": Keys.BACKSPACE, "F1": Keys.F1, "F4": Keys.F4, "F7": Keys.F7}


def main():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1400", "--force-device-scale-factor=1",
                "--force-color-profile=srgb", "--no-first-run", "--disable-extensions",
                "--user-data-dir=" + tempfile.mkdtemp(prefix="vorn-chromium-")):
        options.add_argument(arg)
    for arg in json.loads(os.environ.get("VORN_BROWSER_ARGS", "[]")):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(20)
    print("ok ready", flush=True)
    try:
        for line in sys.stdin:
            req = json.loads(line)
            op = req["op"]
            try:
                value = ""
                if op == "open":
                    # Ready when the remote is drawn and the event stream is up.
                    driver.get(req["url"])
                    WebDriverWait(driver, 20).until(lambda d: d.execute_script(
                        "return !!document.querySelector('#remote button') &&"
                        " document.getElementById('link').classList.contains('up');"))
                elif op == "go":
                    driver.get(req["url"])
                elif op == "fetch":
                    value = driver.execute_async_script(
                        "const done = arguments[arguments.length - 1];"
                        "fetch(arguments[0], {method: arguments[1], headers: arguments[2]})"
                        ".then(r => done(String(r.status)), e => done('failed ' + e));",
                        req["url"], req["method"], req.get("headers", {}))
                elif op == "click":
                    driver.find_element(By.CSS_SELECTOR, req["css"]).click()
                elif op == "hold":
                    el = driver.find_element(By.CSS_SELECTOR, req["css"])
                    ActionChains(driver).click_and_hold(el).pause(req["ms"] / 1000).release(el).perform()
                elif op == "key":
                    k = KEYS.get(req["name"], req["name"])
                    chain = ActionChains(driver).key_down(k)
                    if req.get("ms"):
                        chain = chain.pause(req["ms"] / 1000)
                    chain.key_up(k).perform()
                elif op == "type":
                    ActionChains(driver).send_keys(req["text"]).perform()
                elif op == "text":
                    value = driver.find_element(By.CSS_SELECTOR, req["css"]).text
                elif op == "select":
                    el = driver.find_element(By.CSS_SELECTOR, req["css"])
                    driver.execute_script(
                        "arguments[0].value = arguments[1];"
                        "arguments[0].dispatchEvent(new Event('change'));", el, req["value"])
                elif op == "shot":
                    el = driver.find_element(By.CSS_SELECTOR, req["css"])
                    w, h, rgb = png_rgb(el.screenshot_as_png)
                    with open(req["path"], "wb") as f:
                        f.write(rgb)
                    value = "%d %d" % (w, h)
                elif op == "size":
                    # The page's own width and height (the viewport), as a
                    # frame half a screen wide would give it.
                    driver.set_window_rect(width=req["width"], height=req["height"])
                    inner = driver.execute_script("return [innerWidth, innerHeight];")
                    driver.set_window_rect(width=2 * req["width"] - inner[0],
                                           height=2 * req["height"] - inner[1])
                elif op == "box":
                    r = driver.find_element(By.CSS_SELECTOR, req["css"]).rect
                    value = "%d %d %d %d" % (r["x"], r["y"], r["width"], r["height"])
                elif op == "logs":
                    value = "\n".join(e["message"] for e in driver.get_log("browser")
                                      if e["level"] == "SEVERE")
                elif op == "quit":
                    print("ok", flush=True)
                    break
                else:
                    raise ValueError("unknown op " + op)
                value = value.replace("\\", "\\\\").replace("\n", "\\n")
                print("ok " + value, flush=True)
            except Exception as e:  # the test reads the message
                msg = (type(e).__name__ + ": " + str(e)).replace("\\", "\\\\").replace("\n", "\\n")
                print("error " + msg, flush=True)
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
