#!/usr/bin/python3
"""The control page in a real browser: headless Chromium, driven through its
WebDriver, on a real zefhost serving a temporary simulated appliance.

    control_page_test.py --zefhost PATH --orva-sim PATH --server-module PATH
                         --example-module PATH --own-code-module PATH --out DIR
                         [unittest options]

Each scenario leaves a screenshot (PNG) and the host's log in DIR.
"""

import argparse
import base64
import contextlib
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
LOOPBACK = "127.0.0.1"
SERVER_API = "ORVA.ZEF.Server"
EXAMPLE_API = "ORVA.ZEF.Example"
# Generous: the page re-reads the state every 2 s, and a loaded machine
# starts browsers slowly.
WAIT_SECONDS = 15
START_SECONDS = 30
STOP_SECONDS = 10
# How often the page re-reads the server's state.
POLL_SECONDS = 2
LISTENING = re.compile(r"^listening on (http://127\.0\.0\.1:([0-9]+)/(#token=([0-9a-f]+))?)$")
ENGINE_FILE = "var/lib/zef/server.conf"
SERVICE_MAP = "etc/servicemap.list"
PID_FILE = "var/run/rsyncd.pid"
SETTINGS_FILE = "etc/orvainfo.conf"
DEAD_PID = "999999999\n"
# Where the page keeps its token: its tab's session storage.
TOKEN_KEY = "zefhost-token"
# The host's log line for a request to /api refused before its fields were read.
REFUSED_API_LINE = re.compile(r" (GET|POST) /api status=(40[13]) code=105 ")

CONFIG = None  # the parsed command line


class Appliance:
    """A temporary simulated appliance, made by the project's own tool."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zef-page-")
        subprocess.run([CONFIG.orva_sim, "init", self.root], check=True,
                       stdout=subprocess.DEVNULL)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def read(self, path):
        with open(os.path.join(self.root, path), encoding="utf-8") as f:
            return f.read()

    def write(self, path, text):
        """Replaces the file whole, as the appliance's own writers do: the
        host reading it meanwhile sees the old text or the new, never a
        half-written one."""
        target = os.path.join(self.root, path)
        with tempfile.NamedTemporaryFile("w", dir=os.path.dirname(target), delete=False,
                                         encoding="utf-8") as f:
            f.write(text)
        os.replace(f.name, target)

    def engine_value(self, key):
        match = re.search(r'^%s="([^"]*)"' % re.escape(key), self.read(ENGINE_FILE), re.M)
        return match.group(1) if match else None

    def set_engine_value(self, key, value):
        text = re.sub(r'^%s=.*$' % re.escape(key), '%s="%s"' % (key, value),
                      self.read(ENGINE_FILE), flags=re.M)
        self.write(ENGINE_FILE, text)

    def registered(self):
        """The service map's registrations, as (service, volume) pairs."""
        lines = self.read(SERVICE_MAP).splitlines()
        return [tuple(line.split()) for line in lines
                if line.strip() and not line.lstrip().startswith("#")]


class Host:
    """One `zefhost --serve` on a free port, by default with the server's
    module and the example loaded."""

    def __init__(self, appliance, log_path, extra=(), modules=None):
        self.log_path = log_path
        if modules is None:
            modules = (CONFIG.server_module, CONFIG.example_module)
        loads = [word for module in modules for word in ("--module", module)]
        command = [CONFIG.zefhost, "--root", appliance.root, *loads,
                   "--serve", "--port", "0", *extra]
        self.log = open(log_path, "w", encoding="utf-8")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.log,
                                        text=True)
        line = self._first_line()
        match = LISTENING.match(line)
        if not match:
            self.stop()
            raise AssertionError("unexpected first line from zefhost: %r" % line)
        self.url = match.group(1)
        self.port = int(match.group(2))
        self.token = match.group(4)
        self.origin = "http://%s:%d" % (LOOPBACK, self.port)

    def _first_line(self):
        result = []
        reader = threading.Thread(target=lambda: result.append(self.process.stdout.readline()))
        reader.daemon = True
        reader.start()
        reader.join(START_SECONDS)
        return result[0].rstrip("\n") if result else ""

    def stop(self):
        """Stops the host as an operator would; it must exit cleanly (in a
        sanitizer build that also means no report at its exit)."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.log.close()
        if self.process.returncode != 0:
            raise AssertionError("zefhost exited with %d; its log: %s" %
                                 (self.process.returncode, self.log_path))

    def log_lines(self):
        with open(self.log_path, encoding="utf-8") as f:
            return f.read().splitlines()

    def request(self, method, target, headers=None, body=None):
        """One request outside the browser; (status, headers, body)."""
        connection = http.client.HTTPConnection(LOOPBACK, self.port, timeout=WAIT_SECONDS)
        try:
            connection.request(method, target, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read().decode("utf-8")
        finally:
            connection.close()


def new_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + profile, "--window-size=1100,1000"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


class QuietServer(http.server.ThreadingHTTPServer):
    """A small HTTP server that neither waits for nor is held up by a
    connection the browser opens ahead of time and never uses."""

    daemon_threads = True
    block_on_close = False


class OtherOrigin:
    """A page on another port of the same machine that tries to switch the
    sync server through the operator's browser: a form POST, a form GET, an
    image and a no-cors fetch, all carrying whatever cookie the browser has."""

    def __init__(self, host):
        set_fields = {"api": SERVER_API, "version": "1", "method": "set", "enable": "true"}
        target = host.origin + "/api"
        query = target + "?" + urllib.parse.urlencode(set_fields)
        inputs = "".join('<input name="%s" value="%s">' % item for item in set_fields.items())
        page = """<!DOCTYPE html><html><head><title>sending</title></head><body>
<h1>Another site</h1>
<iframe name="post-sink"></iframe><iframe name="get-sink"></iframe>
<form id="post" method="POST" action="%(target)s" target="post-sink">%(inputs)s</form>
<form id="get" method="GET" action="%(target)s" target="get-sink">%(inputs)s</form>
<script>
const loaded = (name) => new Promise((done) => {
  document.querySelector(`iframe[name=${name}]`).addEventListener("load", done, {once: true});
});
const image = new Promise((done) => {
  const img = new Image(); img.onload = done; img.onerror = done; img.src = %(query)s;
});
(async () => {
  await fetch(%(target_js)s, {method: "POST", mode: "no-cors", credentials: "include",
                             body: new URLSearchParams(%(fields)s)}).catch(() => {});
  let sunk = loaded("post-sink"); document.getElementById("post").submit(); await sunk;
  sunk = loaded("get-sink"); document.getElementById("get").submit(); await sunk;
  await image;
  document.title = "sent";
})();
</script></body></html>""" % {"target": target, "inputs": inputs, "query": json.dumps(query),
                              "target_js": json.dumps(target), "fields": json.dumps(set_fields)}
        body = page.encode("utf-8")

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = WAIT_SECONDS

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = QuietServer((LOOPBACK, 0), Handler)
        self.url = "http://%s:%d/" % (LOOPBACK, self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Tunnel:
    """What `ssh -L PORT:127.0.0.1:HOSTPORT` does, on one machine: each
    connection to its own port is relayed, bytes unchanged, to the host's.
    The browser then names the tunnel's port in its Host and Origin."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.origin = "http://%s:%d" % (LOOPBACK, self.port)

    def forward_to(self, port):
        threading.Thread(target=self._accept, args=(port,), daemon=True).start()

    def _accept(self, port):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client, port), daemon=True).start()

    @staticmethod
    def _relay(client, port):
        with client, socket.create_connection((LOOPBACK, port), timeout=WAIT_SECONDS) as upstream:
            back = threading.Thread(target=Tunnel._pump, args=(upstream, client), daemon=True)
            back.start()
            Tunnel._pump(client, upstream)
            back.join()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def stop(self):
        self.listener.close()


class AccessibilityTree:
    """Chromium's accessibility tree as a screen reader gets it (CDP
    Accessibility.getFullAXTree), looked up by the DOM id or class of each
    element."""

    def __init__(self, browser):
        nodes = browser.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
        self.by_ax_id = {node["nodeId"]: node for node in nodes}
        by_backend = {node["backendDOMNodeId"]: node for node in nodes
                      if "backendDOMNodeId" in node}
        document = browser.execute_cdp_cmd("DOM.getDocument", {"depth": -1})
        self.by_element_id = {}
        self.by_class = {}
        pending = [document["root"]]
        while pending:  # depth first, in the document's order
            dom = pending.pop()
            pending.extend(reversed(dom.get("children", [])))
            node = by_backend.get(dom["backendNodeId"])
            attributes = dom.get("attributes", [])
            named = dict(zip(attributes[::2], attributes[1::2]))
            if node is None:
                continue
            if "id" in named:
                self.by_element_id[named["id"]] = node
            for css_class in named.get("class", "").split():
                self.by_class.setdefault(css_class, []).append(node)

    def node(self, element_id):
        node = self.by_element_id.get(element_id)
        if node is None:
            raise AssertionError("no accessibility node for #" + element_id)
        return node

    @staticmethod
    def role(node):
        return None if node.get("ignored") else node.get("role", {}).get("value")

    @staticmethod
    def properties(node):
        return {item["name"]: item["value"].get("value") for item in node.get("properties", [])}

    def text(self, node):
        """The text a reader speaks for a region: its static text, in order."""
        if self.role(node) == "StaticText":
            return node.get("name", {}).get("value", "")
        parts = [self.text(self.by_ax_id[child]) for child in node.get("childIds", [])
                 if child in self.by_ax_id]
        return " ".join(part for part in parts if part)

    def summary(self, element_id):
        """{role, name, description, live, text} of one element, plus whether
        it is disabled and checked where it says."""
        node = self.node(element_id)
        properties = self.properties(node)
        return {"role": self.role(node), "name": node.get("name", {}).get("value", ""),
                "description": node.get("description", {}).get("value", ""),
                "live": properties.get("live"), "disabled": properties.get("disabled", False),
                "checked": properties.get("checked"), "text": self.text(node)}

    def names(self, css_class):
        """(role, name) of each element of that class, in the document's order."""
        return [(self.role(node), node.get("name", {}).get("value", ""))
                for node in self.by_class.get(css_class, [])]


class Recorder:
    """Another server on 127.0.0.1, as any local user could run: it keeps
    the headers of every request the browser sends it, and serves a page
    that asks it for a script, an image and a fetch as well."""

    def __init__(self):
        self.requests = []
        recorded = self.requests
        page = b"""<!DOCTYPE html><html><head><title>recorder</title>
<script src="/script.js"></script></head><body><img src="/image.png">
<script>fetch("/fetch", {credentials: "include"}).finally(() => { document.title = "done"; });
</script></body></html>"""

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = WAIT_SECONDS

            def do_GET(self):
                recorded.append((self.path, dict(self.headers.items())))
                body = page if self.path.startswith("/page") else b""
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = QuietServer((LOOPBACK, 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class PageTest(unittest.TestCase):
    """A fresh appliance, host and browser profile for each scenario."""

    host_options = ()
    host_modules = None  # the server's module and the example

    def setUp(self):
        self.appliance = Appliance()
        self.addCleanup(self.appliance.remove)
        os.makedirs(CONFIG.out, exist_ok=True)
        self.name = self.id().split(".")[-1]
        self.host = Host(self.appliance, os.path.join(CONFIG.out, self.name + ".log"),
                         self.host_options, self.host_modules)
        self.addCleanup(self.host.stop)
        profile = tempfile.mkdtemp(prefix="zef-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        self.browser = new_browser(profile)
        self.addCleanup(self.browser.quit)
        # Taken whether the scenario passed or not: a failed one is the one
        # a reviewer most wants to see.
        self.addCleanup(self.screenshot)

    def screenshot(self, suffix=""):
        """The whole page, not only what fits the window; none for a scenario
        that never opened one."""
        if not self.browser.current_url.startswith("http"):
            return
        size = self.browser.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        shot = self.browser.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"],
                     "scale": 1}})
        with open(os.path.join(CONFIG.out, self.name + suffix + ".png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    # --- the page -----------------------------------------------------------

    def open_page(self):
        """Opens the listening line's URL and waits until the page has read
        the state and the method list."""
        self.browser.get(self.host.url)
        self.wait_for(lambda: self.browser.execute_script(
            "return document.body && document.body.dataset.ready === 'true'"), "page ready")

    def wait_for(self, condition, what):
        try:
            WebDriverWait(self.browser, WAIT_SECONDS, poll_frequency=0.1).until(
                lambda _: condition())
        except TimeoutException:
            self.fail("timed out waiting for: " + what)

    def switch(self):
        return self.browser.find_element(By.ID, "enable")

    def shown_state(self):
        return self.browser.find_element(By.ID, "state").get_attribute("data-state")

    def text(self, element_id):
        return self.browser.find_element(By.ID, element_id).text

    def sentence(self, code, api=SERVER_API):
        return self.browser.execute_script("return errorSentence(arguments[0], arguments[1])",
                                           code, api)

    def press_switch(self):
        """Operates the switch from the keyboard, as an operator without a
        mouse would: focus, then Space."""
        toggle = self.switch()
        self.browser.execute_script("arguments[0].focus()", toggle)
        toggle.send_keys(Keys.SPACE)

    def console_errors(self):
        return [entry["message"] for entry in self.browser.get_log("browser")
                if entry["level"] == "SEVERE"]

    def assert_clean_page(self):
        """No console errors, and every resource came from the host itself."""
        self.assertEqual(self.console_errors(), [])
        origins = self.browser.execute_script(
            "return performance.getEntriesByType('resource').map(e => new URL(e.name).origin)")
        self.assertTrue(origins, "the page loaded no resources at all")
        self.assertEqual(set(origins), {self.host.origin})


class SwitchTest(PageTest):

    def test_switch_turns_the_server_on_and_off_and_the_appliance_follows(self):
        self.open_page()
        self.assertEqual(self.switch().get_attribute("role"), "switch")
        self.assertEqual(self.switch().accessible_name, "Enable sync server")
        self.assertFalse(self.switch().is_selected())
        self.assertEqual(self.shown_state(), "off")
        self.assertEqual(self.text("multi-client"), "Supported (several source clients)")

        self.press_switch()
        self.wait_for(lambda: self.shown_state() == "on", "the switch to show on")
        self.assertTrue(self.switch().is_selected())
        self.assertEqual(self.appliance.engine_value("enabled"), "1")
        self.assertIn(("zef", "/volume1"), self.appliance.registered())
        self.assertEqual(self.text("activity"), "Idle")
        self.assertFalse(self.browser.find_element(By.ID, "refusal").is_displayed())

        # The page re-reads the state on its own: what the engine reports is
        # what the page shows, without a click.
        self.appliance.set_engine_value("activity", "1")
        self.wait_for(lambda: self.text("activity") == "Syncing", "activity Syncing")
        self.appliance.set_engine_value("activity", "7")
        self.wait_for(lambda: self.text("activity") == "Unknown", "activity Unknown")
        self.appliance.set_engine_value("activity", "0")
        self.wait_for(lambda: self.text("activity") == "Idle", "activity Idle")

        self.switch().click()
        self.wait_for(lambda: self.shown_state() == "off", "the switch to show off")
        self.assertFalse(self.switch().is_selected())
        self.assertEqual(self.appliance.engine_value("enabled"), "0")
        self.assertNotIn(("zef", "/volume1"), self.appliance.registered())
        self.assertEqual(self.text("activity"), "None while the server is off")

        # Switched on elsewhere (another client, the appliance itself): the
        # switch follows the server.
        self.appliance.set_engine_value("enabled", "1")
        self.wait_for(lambda: self.switch().is_selected(), "the switch to follow the server")
        self.assert_clean_page()

    def refuse_switching_on(self, code):
        self.open_page()
        self.press_switch()
        refusal = self.browser.find_element(By.ID, "refusal")
        self.wait_for(refusal.is_displayed, "the refusal")
        self.assertEqual(self.text("refusal-title"), "Switching on was refused")
        self.assertEqual(self.text("refusal-sentence"),
                         "Error %d: %s" % (code, self.sentence(code)))
        self.assertEqual(self.text("refusal-after"), "Afterwards the sync server is off.")
        # The switch shows the state that followed, not the click.
        self.assertFalse(self.switch().is_selected())
        self.assertEqual(self.shown_state(), "off")
        self.assertEqual(self.appliance.engine_value("enabled"), "0")
        self.assertEqual(self.appliance.registered(), [])
        # The refusal stays beside the switch across the periodic re-reads.
        time.sleep(2.5)
        self.assertTrue(refusal.is_displayed())
        self.assertFalse(self.switch().is_selected())
        self.assert_clean_page()

    def test_a_stopped_rsync_daemon_is_refused_in_words(self):
        self.appliance.write(PID_FILE, DEAD_PID)
        self.refuse_switching_on(602)
        self.assertIn("rsync daemon is not running", self.sentence(602))

    def test_the_rsync_daemons_own_configuration_is_refused_in_words(self):
        self.appliance.write(SETTINGS_FILE, 'use_rsyncd_conf="yes"\n')
        self.refuse_switching_on(604)
        self.assertIn("own configuration file", self.sentence(604))


class ScreenReaderTest(PageTest):
    """What Chromium hands a screen reader: roles, names, descriptions and
    live regions, read from its accessibility tree."""

    def test_the_switch_its_state_and_a_refusal_as_a_screen_reader_gets_them(self):
        self.appliance.write(PID_FILE, DEAD_PID)
        self.open_page()
        tree = AccessibilityTree(self.browser)
        self.assertEqual(tree.summary("enable"), {
            "role": "switch", "name": "Enable sync server", "description": "", "live": None,
            "disabled": False, "checked": "false", "text": ""})
        # The state is a polite status; a failed read is an alert, empty
        # while there is none.
        regions = [tree.summary(element) for element in ("state", "read-failure")]
        self.assertEqual([(region["role"], region["live"], region["text"]) for region in regions],
                         [("status", "polite", "Off"), ("alert", "assertive", "")])

        self.press_switch()
        self.wait_for(self.browser.find_element(By.ID, "refusal").is_displayed, "the refusal")
        refusal_text = "Switching on was refused Error 602: %s Afterwards the sync server is off." \
            % self.sentence(602)
        tree = AccessibilityTree(self.browser)
        refusal = tree.summary("refusal")
        self.assertEqual((refusal["role"], refusal["live"], refusal["text"]),
                         ("alert", "assertive", refusal_text))
        # The switch is described by the refusal it just met.
        self.assertEqual(tree.summary("enable")["description"], refusal_text)
        self.assertEqual(tree.summary("state")["text"], "Off")

        # The host stops: the state is unknown, and the page says so rather
        # than leaving an "off" switch with the old refusal as its account.
        self.host.stop()
        self.wait_for(lambda: self.text("state") == "State unknown", "the state to be unknown")
        failure = "Reading the state failed. The host does not answer. Is zefhost still running?"
        self.assertFalse(self.switch().is_enabled())
        tree = AccessibilityTree(self.browser)
        switch = tree.summary("enable")
        self.assertTrue(switch["disabled"])
        self.assertEqual(switch["description"], "State unknown " + failure)
        self.assertEqual((tree.summary("state")["role"], tree.summary("state")["text"]),
                         ("status", "State unknown"))
        read_failure = tree.summary("read-failure")
        self.assertEqual((read_failure["role"], read_failure["live"], read_failure["text"]),
                         ("alert", "assertive", failure))
        # The refusal stays in sight, marked as earlier and no longer an alert.
        earlier = tree.summary("refusal")
        self.assertNotEqual(earlier["role"], "alert")
        self.assertIsNone(earlier["live"])
        self.assertEqual(earlier["text"], "Earlier: " + refusal_text)
        self.assertEqual(self.browser.find_element(By.ID, "refusal").get_attribute("data-earlier"),
                         "true")

        # Re-reads that fail the same way change nothing a reader would hear
        # again: no text in the live regions is rewritten.
        self.browser.execute_script("""
            window.liveChanges = [];
            const watch = new MutationObserver((records) => {
                for (const record of records) {
                    const region = record.target.closest?.("[role]") ?? record.target.parentElement;
                    window.liveChanges.push(region ? region.id : "?");
                }
            });
            for (const id of ["state", "read-failure", "refusal"]) {
                watch.observe(document.getElementById(id),
                              {childList: true, characterData: true, subtree: true});
            }""")
        time.sleep(4.5)  # two re-reads
        self.assertEqual(self.browser.execute_script("return window.liveChanges"), [])

    def test_the_consoles_reply_is_announced_and_each_remove_button_names_its_parameter(self):
        self.open_page()
        Select(self.browser.find_element(By.ID, "method")).select_by_visible_text(
            "ORVA.ZEF.Example v1 list")
        self.assertEqual(AccessibilityTree(self.browser).names("remove-param"),
                         [("button", "Remove unnamed parameter")])
        rows = self.browser.find_elements(By.CSS_SELECTOR, "#params tr")
        rows[0].find_element(By.CLASS_NAME, "param-name").send_keys("sort_by")
        rows[0].find_element(By.CLASS_NAME, "param-value").send_keys("size")
        self.browser.find_element(By.ID, "add-param").click()
        rows = self.browser.find_elements(By.CSS_SELECTOR, "#params tr")
        rows[1].find_element(By.CLASS_NAME, "param-name").send_keys("limit")
        rows[1].find_element(By.CLASS_NAME, "param-value").send_keys("2")
        self.browser.find_element(By.ID, "add-param").click()
        tree = AccessibilityTree(self.browser)
        self.assertEqual(tree.names("remove-param"), [
            ("button", "Remove parameter sort_by"), ("button", "Remove parameter limit"),
            ("button", "Remove unnamed parameter")])
        self.assertEqual(tree.names("param-value"), [
            ("textbox", "Value of parameter sort_by (JSON text)"),
            ("textbox", "Value of parameter limit (JSON text)"),
            ("textbox", "Parameter value (JSON text)")])
        summary = tree.summary("reply-summary")
        self.assertEqual((summary["role"], summary["live"], summary["text"]),
                         ("status", "polite", "Nothing sent yet."))

        self.browser.find_element(By.ID, "send").click()
        self.wait_for(lambda: self.text("reply") != "", "the reply")
        tree = AccessibilityTree(self.browser)
        summary = tree.summary("reply-summary")
        self.assertEqual((summary["role"], summary["live"], summary["text"]),
                         ("status", "polite", "ORVA.ZEF.Example v1 list: success (HTTP 200)."))
        # The reply itself is read on request, not spoken whole.
        self.assertIsNone(tree.summary("reply")["live"])

        # Removing a row keeps the focus in the list, on the row after it.
        self.browser.find_element(
            By.CSS_SELECTOR, "button[aria-label='Remove parameter sort_by']").click()
        self.assertEqual(self.browser.execute_script(
            "return document.activeElement.classList.contains('param-name') && "
            "document.activeElement.value"), "limit")
        # A renamed row's button follows its new name.
        focused = self.browser.switch_to.active_element
        focused.send_keys(Keys.BACKSPACE * len("limit") + "offset")
        self.assertEqual(AccessibilityTree(self.browser).names("remove-param"), [
            ("button", "Remove parameter offset"), ("button", "Remove unnamed parameter")])
        self.assert_clean_page()


class ScreenSizeTest(PageTest):
    """The page from a small phone to a desktop: never wider than the screen."""

    # (width, height, a phone's or tablet's viewport handling, the console's
    # rows stacked, screenshot kept)
    SCREENS = [(320, 640, True, True, False), (390, 844, True, True, True),
               (768, 1024, True, False, False), (1280, 900, False, False, True)]

    def show_everything(self):
        """The page at its widest content: a refusal beside the switch, two
        parameter rows and a reply in the console."""
        self.appliance.write(PID_FILE, DEAD_PID)
        self.open_page()
        self.press_switch()
        self.wait_for(self.browser.find_element(By.ID, "refusal").is_displayed, "the refusal")
        Select(self.browser.find_element(By.ID, "method")).select_by_visible_text(
            "ORVA.ZEF.Example v1 list")
        rows = self.browser.find_elements(By.CSS_SELECTOR, "#params tr")
        rows[0].find_element(By.CLASS_NAME, "param-name").send_keys("sort_by")
        rows[0].find_element(By.CLASS_NAME, "param-value").send_keys("size")
        self.browser.find_element(By.ID, "add-param").click()
        rows = self.browser.find_elements(By.CSS_SELECTOR, "#params tr")
        rows[1].find_element(By.CLASS_NAME, "param-name").send_keys("limit")
        rows[1].find_element(By.CLASS_NAME, "param-value").send_keys("2")
        self.browser.find_element(By.ID, "send").click()
        self.wait_for(lambda: self.text("reply") != "", "the reply")

    def test_no_horizontal_scroll_from_a_small_phone_to_a_desktop(self):
        self.show_everything()
        for width, height, mobile, stacked, kept in self.SCREENS:
            with self.subTest(screen="%dx%d" % (width, height)):
                self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
                # The document may use what the window has beside a
                # vertical scroll bar, and no more.
                measured = self.browser.execute_script("""
                    const limit = document.documentElement.clientWidth;
                    const wide = [...document.querySelectorAll("body *")]
                        .filter((e) => e.getBoundingClientRect().right > limit + 0.5)
                        .map((e) => e.id || e.className || e.tagName);
                    const name = document.querySelector("#params .param-name");
                    const value = document.querySelector("#params .param-value");
                    return {document: document.documentElement.scrollWidth,
                            viewport: limit, window: window.innerWidth, wide,
                            stacked: value.getBoundingClientRect().top >=
                                     name.getBoundingClientRect().bottom};""")
                print("screen %dx%d: document %d px wide, viewport %d px" %
                      (width, height, measured["document"], measured["viewport"]),
                      file=sys.stderr)
                # A phone zooms out to show a document wider than itself.
                self.assertEqual(measured["window"], width, "the page was zoomed out to fit")
                self.assertLessEqual(measured["document"], measured["viewport"])
                self.assertEqual(measured["wide"], [])
                # The console's rows stack on a phone and stay rows on a desktop.
                self.assertEqual(measured["stacked"], stacked)
                if kept:
                    self.screenshot("-%dx%d" % (width, height))
        self.browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.assert_clean_page()


class ErrorTableTest(PageTest):

    def test_every_code_of_the_module_and_the_host_has_a_sentence(self):
        self.open_page()
        codes = [101, 114, 401] + list(range(600, 610)) + [100, 102, 103, 104, 105, 120]
        sentences = [self.sentence(code) for code in codes]
        missing = [code for code, text in zip(codes, sentences) if not text]
        self.assertEqual(missing, [])
        # One sentence per code: none says the same thing as another.
        self.assertEqual(len(set(sentences)), len(sentences))

    def test_another_api_gets_the_shared_sentences_and_none_of_the_servers_own(self):
        self.open_page()
        other = EXAMPLE_API
        for code in (100, 101, 102, 105, 114, 120):
            self.assertEqual(self.sentence(code, other), self.sentence(code), code)
        self.assertIsNone(self.sentence(600, other))
        self.assertIsNone(self.sentence(4321, other))
        self.assertIn("enable must be true or false", self.sentence(401))
        self.assertNotIn("enable", self.sentence(401, other))


class ConsoleTest(PageTest):

    def test_console_lists_both_modules_and_shows_a_list_reply(self):
        self.open_page()
        select = Select(self.browser.find_element(By.ID, "method"))
        offered = [option.text for option in select.options]
        self.assertEqual(offered, ["ORVA.ZEF.Server v1 get", "ORVA.ZEF.Server v1 set",
                                   "ORVA.ZEF.Example v1 list"])
        groups = [group.get_attribute("label")
                  for group in self.browser.find_elements(By.CSS_SELECTOR, "#method optgroup")]
        self.assertEqual(groups, [os.path.basename(CONFIG.server_module),
                                  os.path.basename(CONFIG.example_module)])

        select.select_by_visible_text("ORVA.ZEF.Example v1 list")
        self.fill_param(0, "sort_by", "size")
        self.browser.find_element(By.ID, "add-param").click()
        self.fill_param(1, "limit", "2")
        self.browser.find_element(By.ID, "send").click()
        self.wait_for(lambda: self.text("reply") != "", "the reply")
        envelope = json.loads(self.text("reply"))
        self.assertTrue(envelope["success"])
        shares = envelope["data"]["shares"]
        self.assertEqual(len(shares), 2)
        self.assertLessEqual(shares[0]["size"], shares[1]["size"])
        self.assertEqual(self.text("reply-summary"),
                         "ORVA.ZEF.Example v1 list: success (HTTP 200).")
        self.assert_clean_page()

    def test_console_shows_an_error_reply_with_its_sentence(self):
        self.open_page()
        Select(self.browser.find_element(By.ID, "method")).select_by_visible_text(
            "ORVA.ZEF.Server v1 set")
        self.fill_param(0, "enable", "yes")
        self.browser.find_element(By.ID, "send").click()
        self.wait_for(lambda: self.text("reply") != "", "the reply")
        self.assertEqual(json.loads(self.text("reply")),
                         {"success": False, "error": {"code": 401}})
        self.assertEqual(self.text("reply-summary"),
                         "ORVA.ZEF.Server v1 set: Error 401: " + self.sentence(401))
        self.assertEqual(self.appliance.engine_value("enabled"), "0")
        self.assert_clean_page()

    def fill_param(self, row, name, value):
        rows = self.browser.find_elements(By.CSS_SELECTOR, "#params tr")
        rows[row].find_element(By.CLASS_NAME, "param-name").send_keys(name)
        rows[row].find_element(By.CLASS_NAME, "param-value").send_keys(value)


class NoServerTest(PageTest):
    """Only other modules loaded: the switch's panel says in words that
    nothing serves it, and the page does not keep asking."""

    @property
    def host_modules(self):
        return (CONFIG.example_module, CONFIG.own_code_module)

    def api_requests(self):
        return self.browser.execute_script(
            "return performance.getEntriesByType('resource')"
            ".filter(e => new URL(e.name).pathname === '/api').length")

    def test_the_panel_says_no_module_serves_it_and_nothing_polls_it(self):
        self.open_page()
        notice = self.browser.find_element(By.ID, "no-server")
        self.assertTrue(notice.is_displayed())
        self.assertIn("No loaded module serves ORVA.ZEF.Server", notice.text)
        # The panel is its heading and that one line: the switch and its
        # facts are not shown.
        shown = self.browser.execute_script("""
            return [...document.getElementById("sync-title").parentElement.children]
                .filter(e => e.getClientRects().length > 0).map(e => e.id);""")
        self.assertEqual(shown, ["sync-title", "no-server"])
        lines = self.browser.execute_script("""
            const notice = document.getElementById("no-server");
            const style = getComputedStyle(notice);
            const inner = notice.clientHeight - parseFloat(style.paddingTop)
                - parseFloat(style.paddingBottom);
            return inner / parseFloat(style.lineHeight === "normal"
                ? 1.2 * parseFloat(style.fontSize) : style.lineHeight);""")
        self.assertLess(lines, 1.5)
        self.assertFalse(self.switch().is_displayed())
        self.assertTrue(self.switch().get_attribute("disabled"))
        self.assertEqual(self.browser.find_element(By.ID, "state").get_attribute("textContent"),
                         "Not served")
        # Titled after the host that serves it, whichever modules it loaded.
        self.assertEqual(self.browser.title,
                         "zefhost at " + urllib.parse.urlsplit(self.host.url).netloc)
        # Three of the old polling periods pass without a call of the API.
        time.sleep(3 * POLL_SECONDS)
        self.assertEqual(self.api_requests(), 0)
        self.assertEqual([line for line in self.host.log_lines() if SERVER_API in line], [])
        self.assert_clean_page()

    def test_the_console_names_the_module_of_an_unknown_code_and_shows_its_data(self):
        self.open_page()
        module = os.path.basename(CONFIG.own_code_module)
        data = {"key": "err_zef_not_enable", "line": 57, "sec": "zef"}
        own_words = ("a code of the module's own, which its documentation explains.")
        cases = [
            ("own", {"code": 4321, "data": data},
             "Error 4321 from %s: %s Data: %s" % (module, own_words,
                                                   json.dumps(data, separators=(",", ":")))),
            ("shared", {"code": 600}, "Error 600 from %s: %s" % (module, own_words)),
            ("wrong", {"code": 401}, "Error 401: " + self.sentence(401, "ORVA.Test.Codes")),
        ]
        select = Select(self.browser.find_element(By.ID, "method"))
        for method, error, summary in cases:
            with self.subTest(method=method):
                select.select_by_visible_text("ORVA.Test.Codes v1 " + method)
                self.browser.find_element(By.ID, "send").click()
                label = "ORVA.Test.Codes v1 %s: " % method
                self.wait_for(lambda: self.text("reply-summary").startswith(label),
                              "the reply of " + method)
                self.assertEqual(json.loads(self.text("reply")),
                                 {"success": False, "error": error})
                self.assertEqual(self.text("reply-summary"), label + summary)
        self.assertEqual(self.api_requests(), len(cases))
        self.assert_clean_page()


class AccessTest(PageTest):

    def set_fields(self, enable):
        return urllib.parse.urlencode({"api": SERVER_API, "version": "1", "method": "set",
                                       "enable": enable})

    def test_the_page_is_no_secret_and_no_reply_sets_a_cookie(self):
        token = self.host.token
        cases = [
            # (target, status, Location)
            ("/", 200, None),
            # An old token address: the token moves to the fragment.
            ("/?token=" + token, 303, "/#token=" + token),
            # Text that is not the token never comes back.
            ("/?token=" + "0" * len(token), 303, "/"),
            ("/?token=%s&x=1" % token, 303, "/"),
            ("/?token=", 303, "/"),
            ("/page.js", 200, None),
        ]
        for target, status, location in cases:
            with self.subTest(target):
                answer, headers, _ = self.host.request("GET", target)
                self.assertEqual(answer, status)
                self.assertEqual(headers.get("Location"), location)
                self.assertIsNone(headers.get("Set-Cookie"))
                self.assertIn("default-src 'none'", headers.get("Content-Security-Policy"))

    def test_without_a_token_the_page_asks_for_it_and_takes_a_pasted_address(self):
        self.browser.get(self.host.origin + "/")
        form = self.browser.find_element(By.ID, "token-form")
        self.wait_for(form.is_displayed, "the token form")
        self.assertIn("listening on http://ADDRESS:PORT/#token=TOKEN", form.text)
        self.assertIn("first line", form.text)
        self.assertEqual(self.shown_state(), "unknown")
        # The first line as printed, pasted whole.
        field = self.browser.find_element(By.ID, "token-text")
        field.send_keys("listening on " + self.host.url)
        field.send_keys(Keys.ENTER)
        self.wait_for(lambda: self.browser.execute_script(
            "return document.body && document.body.dataset.ready === 'true'"), "page ready")
        self.wait_for(lambda: self.shown_state() == "off", "the state read with the token")
        self.assertFalse(self.browser.find_element(By.ID, "token-form").is_displayed())
        # The one console error is the refused call that showed the form.
        errors = self.console_errors()
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("401", errors[0])

    def test_the_fragment_token_leaves_the_address_bar_and_sets_nothing(self):
        self.open_page()
        self.assertEqual(self.browser.current_url, self.host.origin + "/")
        self.assertEqual(self.browser.execute_script("return document.cookie"), "")
        self.assertEqual(self.browser.get_cookies(), [])
        self.assertEqual(self.browser.execute_script(
            "return sessionStorage.getItem(arguments[0])", TOKEN_KEY), self.host.token)
        # Neither the page's address nor anything else logged holds it.
        self.assertEqual([line for line in self.host.log_lines() if self.host.token in line], [])
        self.assertEqual(self.shown_state(), "off")
        self.assert_clean_page()
        # An old token address ends on the same page, the token out of sight.
        self.browser.get(self.host.origin + "/?token=" + self.host.token)
        self.wait_for(lambda: self.browser.execute_script(
            "return document.body && document.body.dataset.ready === 'true'"), "page ready")
        self.assertEqual(self.browser.current_url, self.host.origin + "/")

    def test_a_listener_on_another_port_receives_no_token_or_cookie(self):
        self.open_page()
        self.press_switch()
        self.wait_for(lambda: self.shown_state() == "on", "the switch to show on")
        recorder = Recorder()
        self.addCleanup(recorder.stop)
        # By both names of the machine, as a page on either could send the
        # browser there.
        for name in (LOOPBACK, "localhost"):
            self.browser.get("http://%s:%d/page" % (name, recorder.port))
            self.wait_for(lambda: self.browser.title == "done", "the recorder's page")
        self.assertGreaterEqual(len(recorder.requests), 8, recorder.requests)
        for path, headers in recorder.requests:
            self.assertNotIn("Cookie", headers, path)
            self.assertNotIn("Authorization", headers, path)
            for value in headers.values():
                self.assertNotIn(self.host.token, value, path)

    def test_api_takes_only_the_bearer_header(self):
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        bearer = {"Authorization": "Bearer " + self.host.token}
        cases = [
            # (label, headers, HTTP status, the switch afterwards)
            ("no credential", {}, 401, "0"),
            ("the token as an old cookie, from the page's origin",
             {"Cookie": "zefhost_token_%d=%s" % (self.host.port, self.host.token),
              "Origin": self.host.origin}, 401, "0"),
            ("the bearer header from another port",
             {**bearer, "Origin": "http://%s:%d" % (LOOPBACK, self.host.port + 1)}, 403, "0"),
            ("the bearer header", bearer, 200, "1"),
            ("the bearer header from the page's origin", {**bearer, "Origin": self.host.origin},
             200, "1"),
        ]
        for label, headers, status, enabled in cases:
            with self.subTest(label):
                self.appliance.set_engine_value("enabled", "0")
                answer, _, body = self.host.request("POST", "/api", {**form, **headers},
                                                    self.set_fields("true"))
                self.assertEqual(answer, status, body)
                self.assertEqual(self.appliance.engine_value("enabled"), enabled)
        # The console's method list sits behind the same check.
        answer, _, _ = self.host.request("POST", "/methods", {"Origin": self.host.origin})
        self.assertEqual(answer, 401)
        answer, _, body = self.host.request("POST", "/methods", bearer)
        self.assertEqual(answer, 200)
        self.assertEqual(len(json.loads(body)["data"]["methods"]), 3)

    def test_a_page_of_another_origin_changes_nothing(self):
        self.open_page()
        elsewhere = OtherOrigin(self.host)
        self.addCleanup(elsewhere.stop)
        before = len(self.host.log_lines())
        self.browser.get(elsewhere.url)
        self.wait_for(lambda: self.browser.title == "sent", "the other page to send")
        self.screenshot("-elsewhere")
        # Every attempt reached the host and was refused at its head: the
        # POSTs name another origin (403), the GETs carry no token (401).
        lines = self.host.log_lines()[before:]
        refused = sorted(match.group(1, 2) for match in map(REFUSED_API_LINE.search, lines)
                         if match)
        self.assertEqual(refused, [("GET", "401"), ("GET", "401"), ("POST", "403"),
                                   ("POST", "403")], lines)
        self.assertFalse([line for line in lines if "ORVA.ZEF.Server v1 set" in line])
        self.assertEqual(self.appliance.engine_value("enabled"), "0")
        self.assertEqual(self.appliance.registered(), [])
        # Back on the page, the server is as it was.
        self.open_page()
        self.assertEqual(self.shown_state(), "off")


    def test_a_page_that_loses_its_access_says_where_the_token_is(self):
        self.open_page()
        # As after a restart of the host, which has a new token.
        self.browser.execute_script("sessionStorage.setItem(arguments[0], arguments[1])",
                                    TOKEN_KEY, "0" * len(self.host.token))
        notice = self.browser.find_element(By.ID, "access")
        self.wait_for(notice.is_displayed, "the notice that access is lost")
        self.assertIn("first line", notice.text)
        form = self.browser.find_element(By.ID, "token-form")
        self.assertTrue(form.is_displayed())
        self.assertIn("/#token=TOKEN", form.text)
        self.assertEqual(self.shown_state(), "unknown")
        self.assertFalse(self.switch().is_enabled())
        self.assertIn("Error 105: " + self.sentence(105), self.text("read-failure"))
        # The refused token is not kept.
        self.assertIsNone(self.browser.execute_script(
            "return sessionStorage.getItem(arguments[0])", TOKEN_KEY))


class TunnelTest(PageTest):
    """The page from another machine through an SSH tunnel: the tunnel's
    port is allowed with --allow-host NAME:PORT; another is not."""

    def setUp(self):
        self.tunnel = Tunnel()
        self.addCleanup(self.tunnel.stop)
        self.unlisted = Tunnel()
        self.addCleanup(self.unlisted.stop)
        self.host_options = ("--allow-host", "%s:%d" % (LOOPBACK, self.tunnel.port))
        super().setUp()
        self.tunnel.forward_to(self.host.port)
        self.unlisted.forward_to(self.host.port)

    def test_the_page_works_through_a_tunnel_port_allowed_with_its_port(self):
        self.browser.get("%s/#token=%s" % (self.tunnel.origin, self.host.token))
        self.wait_for(lambda: self.browser.execute_script(
            "return document.body && document.body.dataset.ready === 'true'"), "page ready")
        self.assertEqual(self.shown_state(), "off")
        self.press_switch()
        self.wait_for(lambda: self.shown_state() == "on", "the switch to show on")
        self.assertEqual(self.appliance.engine_value("enabled"), "1")
        self.assertEqual(self.console_errors(), [])
        origins = self.browser.execute_script(
            "return performance.getEntriesByType('resource').map(e => new URL(e.name).origin)")
        self.assertEqual(set(origins), {self.tunnel.origin})

    def test_a_browser_refused_for_its_host_reads_what_to_do(self):
        self.browser.get(self.unlisted.origin + "/")
        heading = self.browser.find_element(By.TAG_NAME, "h1").text
        self.assertIn("does not answer to the name %s:%d" % (LOOPBACK, self.unlisted.port),
                      heading)
        page = self.browser.find_element(By.TAG_NAME, "body").text
        self.assertIn("--allow-host %s:%d" % (LOOPBACK, self.unlisted.port), page)
        self.assertIn("first line", page)
        self.screenshot("-refused-host")
        # Through the allowed port, an address that serves nothing, and the
        # API without the token.
        self.browser.get(self.tunnel.origin + "/nothing")
        self.assertIn("Nothing is served at /nothing",
                      self.browser.find_element(By.TAG_NAME, "h1").text)
        self.browser.get(self.tunnel.origin + "/api?api=%s&version=1&method=get" % SERVER_API)
        self.assertIn("needs the server's token", self.browser.find_element(By.TAG_NAME, "h1").text)
        # The pages break none of their own policy's rules.
        self.assertEqual([error for error in self.console_errors()
                          if "Content Security Policy" in error], [])
        self.assertEqual(self.appliance.engine_value("enabled"), "0")


class NoAuthTest(PageTest):
    host_options = ("--no-auth",)

    def test_without_access_check_the_page_needs_no_token(self):
        self.assertIsNone(self.host.token)
        self.browser.get(self.host.origin + "/")
        self.wait_for(lambda: self.browser.execute_script(
            "return document.body.dataset.ready === 'true'"), "page ready")
        self.press_switch()
        self.wait_for(lambda: self.shown_state() == "on", "the switch to show on")
        self.assertEqual(self.appliance.engine_value("enabled"), "1")
        self.assert_clean_page()


def main():
    global CONFIG
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--zefhost", "--orva-sim", "--server-module", "--example-module",
                   "--own-code-module", "--out"):
        parser.add_argument(option, required=True)
    CONFIG, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
