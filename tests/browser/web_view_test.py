#!/usr/bin/python3
"""The web view as a viewer uses it: headless Chromium, driven by Selenium,
watches `display_listener --web` while wordfeed feeds it a file, all in a
private network namespace of the test's own.

Usage: web_view_test.py CASE [OUTPUT_DIR]
  CASE: one of the names in CASES below; `screenshots` writes its PNGs into
  OUTPUT_DIR (default: the current folder).
Environment: DISPLAY_LISTENER_PATH and WORDFEED_PATH, the programs under test;
WEB_VIEW_LISTENER=windows runs DISPLAY_LISTENER_PATH (then the .exe) under
Wine, from WINE_LOADER_PATH, WINESERVER_PATH and the prepared prefix
WINE_PREFIX_TEMPLATE. Exit status 0 passed, 1 failed, 77 skipped (with the
reason on standard output).
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

SKIPPED = 77
WEB_PORT = 8080
LISTENER_PORT = 32767
PROXY_PORT = 8443
# The listener's address behind the proxy: not a loopback one, so that the
# listener asks for its token and the proxy must pass it on.
PROXIED_ADDRESS = "127.0.0.1"
TOKEN = "0123456789abcdef0123456789abcdef"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIPPED)


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


# What happens at once on an idle machine may take many times as long on a
# loaded one of two cores, or under Wine: every wait gives it this.
LOADED_MACHINE_WAIT_S = 60


def eventually(condition, limit_s, what, seen=None, step_s=0.05):
    """Asks `condition` again and again until it gives a true value, which it
    returns; after `limit_s` fails naming `what` and what `seen()` describes
    (by default, what the condition last gave)."""
    started = time.monotonic()
    while True:
        value = condition()
        if value:
            return value
        waited = time.monotonic() - started
        if waited > limit_s:
            raise Failure("waited %.1f s in vain for %s; seen: %r" % (waited, what, seen() if seen else value))
        time.sleep(step_s)


PR_SET_PDEATHSIG = 1


def dies_with_the_test():
    """Run in a started program before it execs: killed with the test, should
    a time limit kill the test before it ends what it started."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# --- the namespace and what the test needs ---------------------------------


def enter_private_network():
    """Runs the whole script again inside a network namespace of its own, so
    the fixed port and everything the browser reaches stay private."""
    if os.environ.get("WEB_VIEW_TEST_NAMESPACE"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    enter = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        skip("unshare and ip (packages util-linux, iproute2) are needed for a private network namespace")
    if subprocess.run(enter + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
        skip("no private network namespace can be made here (%s failed)" % " ".join(enter))
    os.environ["WEB_VIEW_TEST_NAMESPACE"] = "1"
    os.execvp(enter[0], enter + [sys.executable] + sys.argv)


def require_browser():
    missing = [path for path in ("/usr/bin/chromium", "/usr/bin/chromedriver") if not os.access(path, os.X_OK)]
    try:
        import selenium.webdriver  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        skip("the browser tests need Debian's chromium, chromium-driver and python3-selenium; missing: "
             + ", ".join(missing))


def require_programs():
    for variable in ("DISPLAY_LISTENER_PATH", "WORDFEED_PATH"):
        path = os.environ.get(variable, "")
        if not os.path.isfile(path):
            raise Failure("%s does not name a built program: '%s'" % (variable, path))


def something_listens_on(port):
    wanted = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    if fields[3] == "0A" and fields[1].endswith(wanted):
                        return True
        except FileNotFoundError:
            pass
    return False


# --- the programs -----------------------------------------------------------


class Scratch:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="web_view_test.")

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as file:
            file.write(text)
        return self.path(name)


class Wine:
    """A Wine server of the test's own, in its namespace (Wine's sockets
    live in its server), on a private copy of the prepared prefix."""

    def __init__(self, scratch):
        self.loader = os.environ.get("WINE_LOADER_PATH", "")
        self.server = os.environ.get("WINESERVER_PATH", "")
        prepared = os.environ.get("WINE_PREFIX_TEMPLATE", "")
        if not (os.access(self.loader, os.X_OK) and os.access(self.server, os.X_OK)):
            skip("the Windows browser tests need wine64 and wineserver")
        if not os.path.isfile(os.path.join(prepared, "system.reg")):
            raise Failure("no prepared Wine prefix at '%s'" % prepared)
        prefix = scratch.path("wine-prefix")
        os.mkdir(prefix)
        for name in os.listdir(prepared):
            source = os.path.join(prepared, name)
            if name == "drive_c":
                os.symlink(source, os.path.join(prefix, name))
            elif name != "wineserver":
                if os.path.isdir(source) and not os.path.islink(source):
                    shutil.copytree(source, os.path.join(prefix, name), symlinks=True)
                else:
                    shutil.copy2(source, os.path.join(prefix, name), follow_symlinks=False)
        os.environ.update(WINEPREFIX=prefix, WINEDEBUG="-all")
        self.prefix = prefix

    def start(self):
        """The server, kept 10 s between programs, and the services wineboot
        starts; neither holds the test's own output open."""
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run([self.server, "-p10"], check=True, **quiet)
        subprocess.run([self.loader, "wineboot"], check=True, **quiet)

    def stop(self):
        subprocess.run([self.server, "-k"], timeout=20, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        try:
            with open(os.path.join(self.prefix, "wineserver")) as name_file:
                name = name_file.read().strip()
            if name.startswith("wine-") and "/" not in name:
                shutil.rmtree(os.path.join(os.environ.get("TMPDIR", "/tmp"), name), ignore_errors=True)
        except OSError:
            pass


class Listener:
    """display_listener --web, its standard streams in files of the scratch
    folder, every byte received in its record file."""

    def __init__(self, scratch, launcher, options, web):
        self.scratch = scratch
        self.record = scratch.path("record")
        self.errors_path = scratch.path("listener.err")
        command = launcher + ["--web", web, "--record", self.record] + options
        with open(scratch.path("listener.out"), "ab") as out, open(self.errors_path, "ab") as err:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            preexec_fn=dies_with_the_test)

    def wait_ready(self, port):
        eventually(lambda: something_listens_on(port) and something_listens_on(LISTENER_PORT)
                   or self.process.poll() is not None, LOADED_MACHINE_WAIT_S, "the listener's ports",
                   seen=self.errors)
        if self.process.poll() is not None and "this build has no web view" in self.errors():
            skip("the listener was built without its web view: " + self.errors().strip())
        check(self.process.poll() is None, "the listener ended at start: " + self.errors())

    def errors(self):
        with open(self.errors_path, errors="replace") as file:
            return file.read()

    def recorded(self):
        try:
            with open(self.record, "rb") as file:
                return file.read()
        except FileNotFoundError:
            return b""

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        eventually(lambda: not something_listens_on(LISTENER_PORT), LOADED_MACHINE_WAIT_S,
                   "the listener's port to be free")


def feed(scratch, words, name="words.txt"):
    """Starts wordfeed on a file holding `words`, one a line."""
    path = scratch.write(name, "".join(word + "\n" for word in words))
    process = subprocess.Popen([os.environ["WORDFEED_PATH"]], stdin=subprocess.PIPE,
                               stdout=open(scratch.path("wordfeed.out"), "ab"), stderr=subprocess.STDOUT,
                               preexec_fn=dies_with_the_test)
    process.stdin.write(("127.0.0.1\n%s\n" % path).encode())
    process.stdin.close()
    return process


def wire(words):
    return b"".join(word.encode() + b"\0" for word in words)


# --- the browser ------------------------------------------------------------

# Installed in the page by the test, never by the page: as soon as the word's
# parts change, and on every frame, it notes the word on show when it
# differs from the last one noted, with where its parts stand. (Frames
# alone miss words on a loaded machine, where one may last longer than a
# word is shown.)
SAMPLER = """
window.seenWords = [];
const part = id => document.getElementById(id);
const sample = () => {
  const texts = ['before', 'focus', 'after'].map(id => part(id).textContent);
  const last = window.seenWords[window.seenWords.length - 1];
  if (!last || last.texts.join('\\0') !== texts.join('\\0')) {
    const box = id => { const r = part(id).getBoundingClientRect();
                        return {left: r.left, right: r.right, top: r.top, bottom: r.bottom}; };
    const glyphs = document.createRange();
    glyphs.selectNodeContents(part('focus'));
    const g = glyphs.getBoundingClientRect();
    window.seenWords.push({texts: texts, word: texts.join(''), focus: box('focus'), whole: box('word'),
                           glyph: {left: g.left, right: g.right, top: g.top, bottom: g.bottom},
                           more: part('more').textContent, dir: part('word').dir,
                           size: parseFloat(getComputedStyle(part('word')).fontSize),
                           before: box('before'), after: box('after'),
                           guideTop: box('guide-top'), guideBottom: box('guide-bottom')});
  }
};
const onEveryFrame = () => { sample(); requestAnimationFrame(onEveryFrame); };
requestAnimationFrame(onEveryFrame);
new MutationObserver(sample).observe(part('word'), {childList: true, characterData: true, subtree: true});
sample();
"""


class Browser:
    def __init__(self, scratch, width=1280, height=800, phone=False, certificate_errors_ignored=False):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                         # A container's /dev/shm may be too small for the renderer.
                         "--disable-dev-shm-usage",
                         "--window-size=%d,%d" % (width, height),
                         "--user-data-dir=" + tempfile.mkdtemp(prefix="profile.", dir=scratch.folder)):
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        if certificate_errors_ignored:
            options.add_argument("--ignore-certificate-errors")
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver",
                                                       log_path=scratch.path("chromedriver.log")),
                                       options=options)
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(30)
        # The page gets exactly this size, whatever the window's frame takes.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 3 if phone else 1,
                                     "mobile": phone})
        if phone:
            self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True})
        self.frames = []
        self.sockets = []
        self.closes = []

    def open(self, url="http://127.0.0.1:%d/" % WEB_PORT):
        self.driver.get(url)
        eventually(lambda: self.script("return !!document.getElementById('focus')"), LOADED_MACHINE_WAIT_S,
                   "the page's #focus")
        self.script(SAMPLER)

    def script(self, code, *arguments):
        return self.driver.execute_script(code, *arguments)

    def text(self, element_id):
        return self.script("const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
                           element_id)

    def number(self, element_id):
        found = re.search(r"\d+", self.text(element_id) or "")
        return int(found.group()) if found else None

    def seen(self):
        return self.script("return window.seenWords")

    def seen_words(self):
        return [entry["word"] for entry in self.seen() if entry["word"]]

    def press(self, keys):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.driver).send_keys(keys).perform()

    def take_log(self):
        """Moves the WebSocket frames the page received, and the sockets it
        opened, from the browser's performance log into self.frames
        (received, a monotonic time in seconds, and the message),
        self.sockets (their URLs) and self.closes (when one closed, on the
        frames' clock)."""
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.webSocketCreated":
                self.sockets.append(message["params"]["url"])
            elif message["method"] == "Network.webSocketClosed":
                self.closes.append(message["params"]["timestamp"])
            elif message["method"] == "Network.webSocketFrameReceived":
                # Messages that waited come in one frame, one line each.
                for line in message["params"]["response"]["payloadData"].split("\n"):
                    if not line:
                        continue
                    try:
                        payload = json.loads(line)
                    except ValueError:
                        payload = {"type": "not JSON", "text": line}
                    self.frames.append((message["params"]["timestamp"], payload))

    def words_received(self):
        """The word messages received so far, (time, message), shown forward
        (not the empty word that clears the display between clients)."""
        self.take_log()
        return [(stamp, frame) for stamp, frame in self.frames
                if frame.get("type") == "word" and frame.get("back", 0) == 0 and word_of(frame)]

    def quit(self):
        self.driver.quit()


def word_of(frame):
    return frame["before"] + frame["focus"] + frame["after"]


def focus_index(word):
    """The focus character of a word as the listener chooses it: character
    floor(n/3)+1 of n (words of letters without combining marks)."""
    return len(word) // 3


# --- the cases --------------------------------------------------------------


class Case:
    """What every case shares: a scratch folder, the listener's launcher
    (Linux or Windows), and what it started, stopped at the end."""

    def __init__(self):
        self.scratch = Scratch()
        self.wine = None
        self.started = []
        self.logs = []
        self.launcher = [os.environ["DISPLAY_LISTENER_PATH"]]

    def start_platform(self):
        if os.environ.get("WEB_VIEW_LISTENER") == "windows":
            self.wine = Wine(self.scratch)
            self.wine.start()
            self.launcher = [self.wine.loader] + self.launcher

    def text_rules(self):
        """The text rules the listener says it has (its --version)."""
        run = subprocess.run(self.launcher + ["--version"], stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=60)
        found = re.search(r"text rules: ([^)]*)\)", run.stdout)
        check(found, "--version names no text rules: %r" % run.stdout)
        return found.group(1)

    def listener(self, options, **where):
        listener = Listener(self.scratch, self.launcher, options, where.get("web", str(WEB_PORT)))
        self.started.append(listener)
        listener.wait_ready(where.get("port", WEB_PORT))
        return listener

    def browser(self, **kind):
        browser = Browser(self.scratch, **kind)
        self.started.append(browser)
        return browser

    def feed(self, words, name="words.txt"):
        process = feed(self.scratch, words, name)
        self.started.append(process)
        return process

    def finish(self):
        for thing in reversed(self.started):
            try:
                if isinstance(thing, subprocess.Popen):
                    if thing.poll() is None:
                        thing.kill()
                    thing.wait(10)
                else:
                    (thing.quit if isinstance(thing, Browser) else thing.stop)()
            except Exception as error:  # a clean-up failure must not hide the case's own
                print("clean-up: %r" % error)
        if self.wine:
            self.wine.stop()

    def diagnostics(self):
        for name in ["listener.err", "listener.out", "wordfeed.out", "nginx.err"] + self.logs:
            try:
                with open(self.scratch.path(name), errors="replace") as file:
                    text = file.read()
            except FileNotFoundError:
                continue
            print("--- %s (last 3000 characters)\n%s" % (name, text[-3000:]))


def wait_for_words(browser, wanted, limit_s, what):
    """Until the page has shown each of `wanted`, in order; returns what it
    has seen."""
    def shown_in_order():
        seen = browser.seen_words()
        position = 0
        for word in seen:
            if position < len(wanted) and word == wanted[position]:
                position += 1
        return seen if position == len(wanted) else None
    return eventually(shown_in_order, limit_s, what, seen=browser.seen_words, step_s=0.2)


def wait_for_end(process, limit_s, what):
    eventually(lambda: process.poll() is not None, limit_s, what, seen=lambda: "still running")


def settled(look, what):
    """Waits until `look()` gives the same twice a second apart: what was
    under way when the test stopped the programs has arrived. Returns it."""
    looks = [look()]

    def unchanged():
        time.sleep(1)
        looks.append(look())
        return looks[-2] == looks[-1]
    eventually(unchanged, LOADED_MACHINE_WAIT_S, what, seen=lambda: looks[-1], step_s=0)
    return looks[-1]


# Sent as one word each; with ICU the listener shows them in their words.
JAPANESE = "新しい本を読みました。"
THAI = "ภาษาไทยสวยงาม"


def parts_between(seen, first, last):
    """The words the page showed after `first` and before `last`."""
    words = [entry["word"] for entry in seen]
    start = words.index(first) + 1
    return seen[start:words.index(last, start)]


def check_parts_of(sentence, parts, latin, segmented):
    """With ICU, the sentence came as several parts, each drawn at the full
    size a short Latin word has (a long phrase a little smaller where it must
    be, to fit); without, whole, or in the parts of a word too wide for the
    page, each but the last marked as continued."""
    check("".join(part["word"] for part in parts) == sentence,
          "the parts %r are not '%s'" % ([part["word"] for part in parts], sentence))
    if not segmented:
        check([bool(part["more"]) for part in parts] == [True] * (len(parts) - 1) + [False],
              "without ICU '%s' came as %r" % (sentence, [(part["word"], part["more"]) for part in parts]))
        return
    check(len(parts) > 1, "'%s' was shown whole" % sentence)
    for part in parts:
        # A phrase of Japanese of several wide characters may be narrowed to
        # fit, as a long Latin word is, never below the page's floor of 0.6;
        # a short part never.
        fits = part["size"] == latin["size"] if len(part["word"]) <= 3 else part["size"] >= 0.6 * latin["size"]
        check(fits and part["size"] <= latin["size"],
              "the part '%s' is drawn at %.0f px, a Latin word at %.0f" % (part["word"], part["size"], latin["size"]))


def check_on_the_marks(entry, what):
    """The focus letter's glyph box is centred on both guide marks, within
    2 px, and the marks stand above and below it."""
    glyph = entry["glyph"]
    centre = (glyph["left"] + glyph["right"]) / 2
    for name in ("guideTop", "guideBottom"):
        guide = entry[name]
        middle = (guide["left"] + guide["right"]) / 2
        check(abs(centre - middle) <= 2.0,
              "%s: the focus letter '%s' of '%s' is centred at x=%.1f, the %s mark at %.1f"
              % (what, entry["texts"][1], entry["word"], centre, name, middle))
    check(entry["guideTop"]["bottom"] <= glyph["top"] + 1 and entry["guideBottom"]["top"] >= glyph["bottom"] - 1,
          "%s: the guide marks of '%s' are not above and below its focus letter" % (what, entry["word"]))


def focus_letter_on_the_marks(case):
    """The focus letter's centre stands on the guide marks, a third across,
    for narrow and wide letters, German, Hebrew and Arabic, and the parts of
    a Japanese and a Thai sentence, wide and on a phone: the eye rests on
    one point. Every word that fits is drawn at one size, the parts of the
    sentences too, and a Latin word is cut at its focus letter."""
    latin = ["cat", "i", "mmmm", "extraordinary", "Größe"]
    right_to_left = ["שלום", "سلام"]
    segmented = case.text_rules().startswith("ICU")
    case.listener(["--wpm", "240"])
    browsers = {"1920x1080": case.browser(width=1920, height=1080),
                "390x844": case.browser(width=390, height=844, phone=True)}
    for browser in browsers.values():
        browser.open()
    case.feed(latin[:2] + [JAPANESE] + latin[2:3] + [THAI] + latin[3:] + right_to_left + ["end"])
    for where, browser in browsers.items():
        wait_for_words(browser, latin + right_to_left + ["end"], LOADED_MACHINE_WAIT_S, "every word at " + where)
        seen = [entry for entry in browser.seen() if entry["word"]]
        width = browser.script("return window.innerWidth")
        cat = next(entry for entry in seen if entry["word"] == "cat")
        check_parts_of(JAPANESE, parts_between(seen, "i", "mmmm"), cat, segmented)
        check_parts_of(THAI, parts_between(seen, "mmmm", "extraordinary"), cat, segmented)
        for entry in seen:
            check_on_the_marks(entry, where)
        entries = {entry["word"]: entry for entry in seen}
        for word in latin:
            index = focus_index(word)
            check(entries[word]["texts"] == [word[:index], word[index], word[index + 1:]],
                  "'%s' is cut %r, not at its focus letter '%s'" % (word, entries[word]["texts"], word[index]))
        for word in ["i", "mmmm", "Größe"] + right_to_left:
            check(entries[word]["size"] == cat["size"],
                  "%s: '%s' is drawn at %.0f px, 'cat' at %.0f" % (where, word, entries[word]["size"], cat["size"]))
        for word in right_to_left:
            check(entries[word]["dir"] == "rtl", "%s: '%s' is not drawn right to left" % (where, word))
        middle = (cat["guideTop"]["left"] + cat["guideTop"]["right"]) / 2
        check(0.3 * width <= middle <= 0.36 * width,
              "%s: the guide marks stand at x=%.1f, not a third across" % (where, middle))


def on_show(browser):
    return "".join(browser.text(part) or "" for part in ("before", "focus", "after"))


def paused_while_feeding(case, words, shown_first, browsers):
    """Feeds `words` and pauses, the client still there, once every browser
    has shown the first `shown_first`; returns the index of the word on show."""
    case.feed(words)
    for browser in browsers:
        wait_for_words(browser, words[:shown_first], LOADED_MACHINE_WAIT_S, "the first words on the page")
    browsers[0].press(" ")
    for browser in browsers:
        eventually(lambda: browser.text("state") == "paused", LOADED_MACHINE_WAIT_S, "#state to say paused")
    time.sleep(0.5)
    shown = on_show(browsers[0])
    check(shown in words, "the word on show once paused, %r, is not one fed" % shown)
    return words.index(shown)


def step_to(browsers, key, word):
    """Presses `key` and waits until every browser shows `word` big."""
    browsers[0].press(key)
    for browser in browsers:
        eventually(lambda: on_show(browser) == word, LOADED_MACHINE_WAIT_S, "'%s' on show after a step" % word)


def bold_word_is_the_word_on_show(case):
    """While paused, the bold word of the context below is the big word on
    show, at every step back and forth, wide and on a phone."""
    from selenium.webdriver.common.keys import Keys
    words = ["word%02d" % index for index in range(80)]
    case.listener(["--wpm", "300"])
    wide = case.browser(width=1280, height=800)
    phone = case.browser(width=390, height=844, phone=True)
    browsers = [wide, phone]
    for browser in browsers:
        browser.open()
    in_hand = paused_while_feeding(case, words, 14, browsers)
    bold = "const b = document.querySelector('#context .shown'); return b ? b.textContent : null;"
    current = in_hand
    for back in [0, 1, 2, 3, 4, 5, 8, 4, 2, 0]:
        while current != in_hand - back:
            key = Keys.ARROW_LEFT if current > in_hand - back else Keys.ARROW_RIGHT
            current += -1 if key == Keys.ARROW_LEFT else 1
            step_to(browsers, key, words[current])
        for browser in browsers:
            shown = eventually(lambda: browser.script(bold) == words[current] and browser.script(bold), 10,
                               "the bold word of the context to be '%s' at %d back" % (words[current], back))
            check(shown == words[current], "at %d back the bold word is %r" % (back, shown))


def back_button_stops_at_the_first_word(case):
    """While paused, the back button steps back as far as the listener keeps
    words and is disabled at the first of them; forward is disabled at the
    word in hand."""
    words = ["first", "second", "third", "fourth"] + ["more%02d" % index for index in range(60)]
    case.listener(["--wpm", "300"])
    browser = case.browser()
    browser.open()
    disabled = "return document.getElementById(arguments[0]).disabled"
    check(browser.script(disabled, "back"), "the back button is enabled before any word")
    in_hand = paused_while_feeding(case, words, 4, [browser])
    check(not browser.script(disabled, "back"), "the back button is disabled while paused at a later word")
    check(browser.script(disabled, "forward"), "the forward button is enabled at the word in hand")
    for index in range(in_hand - 1, -1, -1):
        browser.script("document.getElementById('back').click()")
        eventually(lambda: on_show(browser) == words[index], LOADED_MACHINE_WAIT_S, "'%s' on show after back" % words[index])
    eventually(lambda: browser.script(disabled, "back"), LOADED_MACHINE_WAIT_S, "the back button to be disabled at the first word")
    check(not browser.script(disabled, "forward"), "the forward button is disabled while stepped back")
    title = browser.script("return document.getElementById('back').title")
    check("256" in title, "the back button does not say how far back it goes: %r" % title)


def before_any_client_the_page_says_how_to_start_one(case):
    """Before any client the page says to run wordfeed and which host to
    type (this machine's address, as the listener gives it), and not that
    words are running; the hint goes when words come, and comes back when
    the client has gone."""
    case.listener(["--wpm", "300"])
    browser = case.browser()
    browser.open()
    visible = "const h = document.getElementById('hint'); return h && !h.hidden && h.offsetHeight > 0;"
    eventually(lambda: browser.script(visible), LOADED_MACHINE_WAIT_S, "the hint before any client")
    hint = browser.text("hint")
    for wanted in ("wordfeed", "127.0.0.1"):
        check(wanted in hint, "the hint %r does not name %s" % (hint, wanted))
    check(browser.text("state") != "running", "before any client the page says 'running'")
    words = ["word%02d" % index for index in range(12)]
    wordfeed = case.feed(words)
    wait_for_words(browser, words[:2], LOADED_MACHINE_WAIT_S, "the first words")
    check(not browser.script(visible), "the hint stays while words are shown")
    wait_for_end(wordfeed, LOADED_MACHINE_WAIT_S, "wordfeed")
    eventually(lambda: browser.script(visible), LOADED_MACHINE_WAIT_S, "the hint once the client has gone")


def refused_page_says_what_to_do(case):
    """A wrong or missing token gets a page, readable on a phone, that says
    what went wrong and what to do, in its own style (allowed by its hash
    in the policy), and never repeats the token it was given."""
    import base64
    import hashlib
    os.environ["DISPLAY_LISTENER_TOKEN"] = TOKEN
    case.listener(["--wpm", "300"])
    wrong = "not-the-token-" + TOKEN[:8]
    request = urllib.request.Request("http://127.0.0.1:%d/?token=%s" % (WEB_PORT, wrong))
    try:
        urllib.request.urlopen(request, timeout=10)
        raise Failure("a wrong token was served")
    except urllib.error.HTTPError as error:
        status, policy, body = error.code, error.headers.get("Content-Security-Policy", ""), error.read().decode()
    check(status == 403, "a wrong token was answered %d" % status)
    style = re.search(r"<style>(.*?)</style>", body, re.S)
    check(style is not None, "the refused page has no style of its own")
    digest = base64.b64encode(hashlib.sha256(style.group(1).encode()).digest()).decode()
    check("'sha256-%s'" % digest in policy, "the policy %r does not allow the refused page's style" % policy)
    browser = case.browser(width=390, height=844, phone=True)
    for target in ("/?token=" + wrong, "/"):
        browser.driver.get("http://127.0.0.1:%d%s" % (WEB_PORT, target))
        heading = browser.script("const h = document.querySelector('h1'); return h ? h.textContent : '';")
        text = browser.script("return document.body.innerText")
        check("token" in heading, "the refused page's heading %r does not say the token is wanted" % heading)
        check("printed" in text, "the refused page does not say where the right address is: %r" % text)
        check(wrong not in text and TOKEN not in text and wrong not in browser.driver.page_source,
              "the refused page repeats a token")
        font_px, width, scroll_width = browser.script(
            "return [parseFloat(getComputedStyle(document.querySelector('p')).fontSize), window.innerWidth,"
            " document.documentElement.scrollWidth]")
        check(font_px >= 16, "the refused page's text is %.1f px on a phone: its style was not applied" % font_px)
        check(width == 390 and scroll_width <= width, "the refused page is wider (%d) than the phone (%d)"
              % (scroll_width, width))
    refused = [entry for entry in browser.driver.get_log("browser") if "Content Security Policy" in entry["message"]]
    check(not refused, "the browser refused part of the refused page: %r" % refused)


def space_pauses_and_resumes(case):
    """Space pauses: nothing is answered, so wordfeed waits and sends nothing
    more; the page says paused and shows the words before. Space again goes
    on, and every word arrives."""
    words = ["word%02d" % index for index in range(60)]
    listener = case.listener(["--wpm", "600"])
    browser = case.browser()
    browser.open()
    wordfeed = case.feed(words)
    wait_for_words(browser, words[:8], LOADED_MACHINE_WAIT_S, "the first words")
    browser.press(" ")
    eventually(lambda: browser.text("state") == "paused", LOADED_MACHINE_WAIT_S, "#state to say paused")
    # A word on its way as Space was pressed is let arrive; from then on
    # nothing may change while paused.
    recorded, shown, forward_words, on_show = settled(
        lambda: (listener.recorded(), browser.number("shown"), len(browser.words_received()), browser.seen_words()[-1]),
        "the display to settle once paused")
    time.sleep(2.5)
    check(listener.recorded() == recorded,
          "wordfeed sent more while paused: %d bytes, then %d" % (len(recorded), len(listener.recorded())))
    check(wordfeed.poll() is None, "wordfeed ended while the listener was paused")
    check(browser.number("shown") == shown, "the count shown went on while paused")
    check(len(browser.words_received()) == forward_words, "the page was sent new words while paused")
    check(browser.seen_words()[-1] == on_show, "the word on show changed while paused")
    context = browser.text("context") or ""
    before = words[words.index(on_show) - 1]
    check(before in context, "#context while paused (%r) lacks the word before, %s" % (context, before))
    check(recorded == wire(words[:words.index(on_show) + 1]),
          "the record while paused is not the words up to the one on show")
    browser.press(" ")
    eventually(lambda: browser.text("state") == "running", LOADED_MACHINE_WAIT_S, "#state to say running")
    wait_for_end(wordfeed, LOADED_MACHINE_WAIT_S, "wordfeed to send the rest once resumed")
    wait_for_words(browser, words, LOADED_MACHINE_WAIT_S, "every word after the pause")
    check(listener.recorded() == wire(words), "the listener did not receive every word once resumed")
    check((browser.text("context") or "").strip() == "", "#context stays filled after resuming")


def plus_speeds_up(case):
    """`+` raises the speed the status shows and the showing time each word
    is sent with, and words arrive no faster than that time. (How much
    slower is the machine's: a loaded one, or Wine, delays each word.)"""
    case.listener(["--wpm", "300"])
    browser = case.browser()
    browser.open()
    case.feed(["word"] * 400)

    def pace_from(first, count=20):
        """The median gap between arrivals of `count` words from the
        `first`, in ms, and the showing times they were sent with."""
        received = eventually(lambda: len(browser.words_received()) >= first + count and browser.words_received(),
                              LOADED_MACHINE_WAIT_S, "%d words more" % count,
                              seen=lambda: "%d words" % len(browser.words_received()))
        later = received[first + 2:first + count]
        stamps = [stamp for stamp, _ in later]
        gaps = sorted(after - before for before, after in zip(stamps, stamps[1:]))
        return gaps[len(gaps) // 2] * 1000, sorted({frame["ms"] for _, frame in later})

    for presses, wpm in ((0, 300), (5, 400)):  # each + is 20 words a minute more
        for _ in range(presses):
            browser.press("+")
        eventually(lambda: browser.number("wpm") == wpm, LOADED_MACHINE_WAIT_S, "#wpm to show %d" % wpm,
                   seen=lambda: browser.text("wpm"))
        gap_ms, showing_ms = pace_from(len(browser.words_received()))
        expected_ms = 60000 // wpm
        check(showing_ms == [expected_ms],
              "at %d wpm words are sent with ms %r, not %d" % (wpm, showing_ms, expected_ms))
        check(gap_ms >= 0.8 * expected_ms,
              "at %d wpm words arrive %.0f ms apart, sooner than the %d ms each is shown" % (wpm, gap_ms, expected_ms))


def two_browsers_see_the_same_words(case):
    """Two viewers see the same words, in the same order, numbered alike."""
    words = ["%s%d" % (kind, index) for index in range(20) for kind in ("one", "two")]
    case.listener(["--wpm", "300"])
    browsers = [case.browser(), case.browser(width=800, height=600)]
    for browser in browsers:
        browser.open()
    eventually(lambda: all(browser.number("viewers") == 2 for browser in browsers), LOADED_MACHINE_WAIT_S,
               "#viewers to say 2", seen=lambda: [browser.text("viewers") for browser in browsers])
    case.feed(words)
    for browser in browsers:
        wait_for_words(browser, words, LOADED_MACHINE_WAIT_S, "every word in each browser")
    for browser in browsers:
        frames = [frame for _, frame in browser.words_received()]
        check([word_of(frame) for frame in frames] == words,
              "a browser was sent %r, not the words in order" % [word_of(frame) for frame in frames])
        check([frame["n"] for frame in frames] == list(range(frames[0]["n"], frames[0]["n"] + len(words))),
              "the words' numbers are not consecutive: %r" % [frame["n"] for frame in frames])
        check(browser.seen_words() == words, "a browser showed %r" % browser.seen_words())
    check([f["n"] for _, f in browsers[0].words_received()] == [f["n"] for _, f in browsers[1].words_received()],
          "the two browsers were sent different numbers")


MARKUP_WORDS = ["<script>alert(1)</script>", "<img/src/onerror=alert(2)>", "<svg/onload=alert(3)>",
                "javascript:alert(4)", "\"><b>bold</b>", "</span><i>x</i>", "&lt;&amp;&#65;", "<!--", "-->",
                "<style>*{display:none}</style>", "<iframe/src=javascript:alert(5)>"]


def markup_is_text(case):
    """Words made of markup appear as the very text sent (a long one in
    parts); nothing runs and no element is added to the page."""
    case.listener(["--wpm", "300"])
    browser = case.browser()
    browser.open()
    tags_before = browser.script("return [...document.getElementsByTagName('*')].map(e => e.tagName)")
    case.feed(MARKUP_WORDS + ["end"])
    from selenium.common.exceptions import UnexpectedAlertPresentException
    try:
        seen = eventually(lambda: whole_words(browser.seen())[-1:] == ["end"] and whole_words(browser.seen()),
                          LOADED_MACHINE_WAIT_S, "every markup word as text", seen=lambda: whole_words(browser.seen()))
        tags_after = browser.script("return [...document.getElementsByTagName('*')].map(e => e.tagName)")
        visible = browser.script("return getComputedStyle(document.getElementById('word')).display")
    except UnexpectedAlertPresentException as alert:
        raise Failure("a word ran as script: a dialog opened (%s)" % alert.alert_text)
    check(all(word in seen for word in MARKUP_WORDS), "a markup word was not shown as its text")
    check(tags_after == tags_before, "the page's elements changed: %r, then %r" % (tags_before, tags_after))
    check(visible != "none", "a word's style reached the page")
    from selenium.common.exceptions import NoAlertPresentException
    try:
        text = browser.driver.switch_to.alert.text
        raise Failure("a dialog is open: %s" % text)
    except NoAlertPresentException:
        pass


def reconnects_after_restart(case):
    """When the listener goes away the page says it is reconnecting; once the
    listener is back it shows words again by itself, with no reload."""
    listener = case.listener(["--wpm", "600"])
    browser = case.browser()
    browser.open()
    first = ["before%d" % index for index in range(5)]
    wordfeed = case.feed(first)
    wait_for_words(browser, first, LOADED_MACHINE_WAIT_S, "the words before the restart")
    wait_for_end(wordfeed, LOADED_MACHINE_WAIT_S, "the first wordfeed")
    browser.script("window.notReloaded = true")
    listener.stop()
    eventually(lambda: (browser.text("connection") or "").strip(), LOADED_MACHINE_WAIT_S,
               "#connection to say it is reconnecting")
    case.listener(["--wpm", "600"])
    eventually(lambda: browser.text("connection").strip() == "", LOADED_MACHINE_WAIT_S,
               "#connection to clear once back", seen=lambda: browser.text("connection"))
    after = ["after%d" % index for index in range(5)]
    case.feed(after, "after.txt")
    wait_for_words(browser, after, LOADED_MACHINE_WAIT_S, "words after the restart")
    check(browser.script("return window.notReloaded === true"), "the page was reloaded to reconnect")


LONG_GERMAN = "Donaudampfschifffahrtsgesellschaftskapitän"
HEBREW = "בראשית ברא אלהים את השמים ואת הארץ והארץ היתה תהו ובהו וחשך על פני תהום ורוח אלהים מרחפת".split()


def whole_words(seen):
    """The words the page showed, a word's parts (each but the last marked
    as continued) joined again."""
    words, pending = [], ""
    for entry in seen:
        if not entry["word"]:
            continue
        pending += entry["word"]
        if not entry["more"]:
            words.append(pending)
            pending = ""
    return words


def phone_keeps_the_word_inside(case):
    """On a phone's window, 390 by 844, every word, long and CJK ones too,
    stays inside the window, and the page does not scroll sideways. A word
    too long for it comes in parts, each but the last marked as continued,
    none drawn below 0.6 of a short word's size, each with its focus letter
    on the marks. With German's dictionary asked for, a German word is split
    where it hyphenates."""
    long_words = ["internationalisation", "Geschwindigkeitsbegrenzung", LONG_GERMAN]
    hyphenated = {"Geschwindigkeitsbegrenzung": ["Geschwindig", "keitsbegren", "zung"],
                  LONG_GERMAN: ["Donaudampf", "schifffahrtsge", "sellschaftska", "pitän"]}
    words = ["a"] + long_words + ["word."]
    # The Windows program is built without libhyphen.
    has_german = os.path.exists("/usr/share/hyphen/hyph_de.dic") and case.wine is None
    case.listener(["--wpm", "240"] + (["--language", "de"] if has_german else []))
    browser = case.browser(width=390, height=844, phone=True)
    browser.open()
    case.feed(words[:2] + ["日本語の文章です"] + words[2:])
    eventually(lambda: [word for word in whole_words(browser.seen()) if word in words] == words,
               LOADED_MACHINE_WAIT_S, "every word on the phone's page", seen=lambda: whole_words(browser.seen()))
    width, height, scroll_width = browser.script(
        "return [window.innerWidth, window.innerHeight, document.documentElement.scrollWidth]")
    check(width == 390, "the page's layout is %d wide on a phone of 390: it lacks a viewport setting" % width)
    check(scroll_width <= width, "the page is %d wide, wider than the window (%d)" % (scroll_width, width))
    seen = [entry for entry in browser.seen() if entry["word"]]
    full_size = next(entry for entry in seen if entry["word"] == "a")["size"]
    for entry in seen:
        for part in ("before", "focus", "after", "whole"):
            box = entry[part]
            check(box["left"] >= -0.5 and box["right"] <= width + 0.5 and box["top"] >= 0 and box["bottom"] <= height,
                  "'%s' (its %s part at %.0f..%.0f x %.0f..%.0f) leaves the window of %dx%d"
                  % (entry["word"], part, box["left"], box["right"], box["top"], box["bottom"], width, height))
        check(entry["size"] >= 0.6 * full_size,
              "'%s' is drawn at %.0f px, below 0.6 of the %.0f px of 'a'" % (entry["word"], entry["size"], full_size))
        check_on_the_marks(entry, "on a phone")
    for word in long_words:
        start = next(index for index, entry in enumerate(seen) if word.startswith(entry["word"]) and entry["more"])
        parts = [seen[start]]
        while parts[-1]["more"]:
            parts.append(seen[start + len(parts)])
        check("".join(part["word"] for part in parts) == word and len(parts) > 1,
              "'%s' came as %r" % (word, [part["word"] for part in parts]))
        check(all(part["more"] == "\u2010" for part in parts[:-1]),
              "a part of '%s' is not marked as continued: %r" % (word, [part["more"] for part in parts]))
        if has_german and word in hyphenated:
            check([part["word"] for part in parts] == hyphenated[word],
                  "'%s' came as %r, not where German hyphenates it" % (word, [part["word"] for part in parts]))


def context_reads_right_to_left(case):
    """Paused in a Hebrew text, the words before the one on show run from
    right to left, as a Hebrew reader reads them: the word on show leftmost
    of its line, the one before it to its right."""
    case.listener(["--wpm", "300"])
    browser = case.browser(width=390, height=844, phone=True)
    browser.open()
    in_hand = paused_while_feeding(case, HEBREW, 10, [browser])
    eventually(lambda: browser.script("return document.querySelectorAll('#context span').length") > 3,
               LOADED_MACHINE_WAIT_S, "the context row")
    spans = browser.script("""return [...document.querySelectorAll('#context span')].map(s => {
        const r = s.getBoundingClientRect(); return {text: s.textContent, left: r.left, right: r.right, top: r.top}; })""")
    check([span["text"] for span in spans] == HEBREW[in_hand + 1 - len(spans):in_hand + 1],
          "the context row holds %r" % [span["text"] for span in spans])
    for before, after in zip(spans, spans[1:]):
        if abs(before["top"] - after["top"]) < 1:
            check(after["right"] <= before["left"] + 1,
                  "'%s' (x %.0f..%.0f) stands right of '%s' (x %.0f..%.0f), which comes before it"
                  % (after["text"], after["left"], after["right"], before["text"], before["left"], before["right"]))
        else:
            check(after["top"] > before["top"], "the context row's lines are out of order")


def page_controls(case):
    """Paused before the first word, the page says the first word will wait.
    A size and a theme of the viewer's own hold after a reload (the browser
    keeps them); a speed typed reaches the listener, kept within its
    limits."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    case.listener(["--wpm", "300"])
    browser = case.browser(width=1280, height=800)
    browser.open()
    first_waits = "return !document.getElementById('first-waits').hidden"
    check(not browser.script(first_waits), "the first word is said to wait while running")
    browser.press(" ")
    eventually(lambda: browser.text("state") == "paused", LOADED_MACHINE_WAIT_S, "#state to say paused")
    check(browser.script(first_waits) and "first word" in browser.text("first-waits"),
          "paused before the first word, the page does not say it will wait: %r" % browser.text("first-waits"))
    case.feed(["alpha", "beta", "gamma"])
    eventually(lambda: on_show(browser) == "alpha", LOADED_MACHINE_WAIT_S, "the first word, paused")
    check(not browser.script(first_waits), "the first word is on show, and still said to wait")
    word_size = "return parseFloat(getComputedStyle(document.getElementById('word')).fontSize)"
    paper = "return getComputedStyle(document.body).backgroundColor"
    size, light = browser.script(word_size), browser.script(paper)
    browser.driver.find_element(By.ID, "settings").click()
    for _ in range(2):
        browser.driver.find_element(By.ID, "larger").click()
    Select(browser.driver.find_element(By.ID, "theme")).select_by_value("dark")
    browser.driver.refresh()
    eventually(lambda: on_show(browser) == "alpha", LOADED_MACHINE_WAIT_S, "the word on show after a reload")
    check(abs(browser.script(word_size) / size - 1.25) < 0.01,
          "after two steps larger and a reload the word is %.1f px, not 1.25 times %.1f"
          % (browser.script(word_size), size))
    dark = browser.script(paper)
    brightness = sum(int(value) for value in re.findall(r"\d+", dark)[:3])
    check(dark != light and brightness < 200, "the dark theme chosen is not kept: the page is %s" % dark)
    browser.driver.find_element(By.ID, "settings").click()
    speed = browser.driver.find_element(By.ID, "speed")
    for typed, wanted in (("700", 700), ("5000", 1500), ("95", 100)):
        speed.clear()
        speed.send_keys(typed + "\n")
        eventually(lambda: browser.number("wpm") == wanted, LOADED_MACHINE_WAIT_S,
                   "#wpm to show %d once %s is typed" % (wanted, typed), seen=lambda: browser.text("wpm"))


def words_at_a_time_control(case):
    """The Words choice asks the listener for two words at a time: the page
    shows the words two by two, each pair sent with the time of its two
    words alone and shown at least that long, the last word alone. The
    choice is kept in the browser: a listener started anew, with one word at
    a time, is asked for two again once the page reconnects."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    listener = case.listener(["--wpm", "300"])
    browser = case.browser(width=1280, height=800)
    browser.open()
    words_chosen = "return document.getElementById('words').value"
    eventually(lambda: browser.script(words_chosen) == "1", LOADED_MACHINE_WAIT_S, "one word at a time at first")
    browser.driver.find_element(By.ID, "settings").click()
    Select(browser.driver.find_element(By.ID, "words")).select_by_value("2")

    def states_with_words(count):
        browser.take_log()
        return [frame for _, frame in browser.frames if frame.get("type") == "state" and frame.get("words") == count]
    eventually(lambda: states_with_words(2), LOADED_MACHINE_WAIT_S, "a state of two words at a time")
    words = ["alpha", "beta", "gamma", "delta", "epsilon"]
    pairs = ["alpha beta", "gamma delta", "epsilon"]
    wordfeed = case.feed(words)
    wait_for_words(browser, pairs, LOADED_MACHINE_WAIT_S, "the words two by two")
    wait_for_end(wordfeed, LOADED_MACHINE_WAIT_S, "wordfeed to send every word")
    received = [(stamp, word_of(frame), frame["ms"]) for stamp, frame in browser.words_received()]
    check([word for _, word, _ in received] == pairs, "the page was sent %r, not the pairs" % received)
    check([ms for _, _, ms in received] == [400, 400, 200],
          "the words are sent with %r ms, not the 200 of each word in them" % received)
    for (stamp, word, ms), (after, _, _) in zip(received, received[1:]):
        check(after - stamp >= 0.9 * ms / 1000, "'%s' gave way after %.0f ms, before its %d ms"
              % (word, (after - stamp) * 1000, ms))
    check(listener.recorded() == wire(words), "the listener did not receive every word once")

    browser.take_log()
    before_restart = len(browser.frames)
    listener.stop()
    case.listener(["--wpm", "300"])

    def asked_again():
        browser.take_log()
        counts = [frame.get("words") for _, frame in browser.frames[before_restart:] if frame.get("type") == "state"]
        return 1 in counts and 2 in counts[counts.index(1):]
    eventually(asked_again, LOADED_MACHINE_WAIT_S, "the kept choice asked of the listener started anew",
               seen=lambda: browser.script(words_chosen))
    case.feed(["one", "two", "three"], "again.txt")
    wait_for_words(browser, ["one two", "three"], LOADED_MACHINE_WAIT_S, "two by two again")


def screenshots(case):
    """The README's pictures, wide and phone-sized, running and paused, a
    part of a Japanese and of a Thai sentence on the wide page, and on the
    phone a part of the Japanese one, a long German word's first part and a
    Hebrew text paused."""
    output = os.path.realpath(sys.argv[2] if len(sys.argv) > 2 else ".")
    os.makedirs(output, exist_ok=True)
    with open(os.path.join(SOURCE_DIR, "samples", "sample.txt"), encoding="utf-8") as sample:
        words = sample.read().split()
    case.listener(["--wpm", "60"])
    wide = case.browser(width=1280, height=720)
    phone = case.browser(width=390, height=844, phone=True)
    for browser in (wide, phone):
        browser.open()
    case.feed(words + [JAPANESE, THAI, LONG_GERMAN] + HEBREW + words)
    target = "travels"
    for browser in (wide, phone):
        wait_for_words(browser, words[:words.index(target) + 1], LOADED_MACHINE_WAIT_S,
                       "the sample up to '%s'" % target)
    wide.press(" ")
    for browser in (wide, phone):
        eventually(lambda: browser.text("state") == "paused", LOADED_MACHINE_WAIT_S, "#state to say paused")
    time.sleep(0.5)
    wide.driver.save_screenshot(os.path.join(output, "web-view-paused.png"))
    phone.driver.save_screenshot(os.path.join(output, "web-view-phone-paused.png"))
    wide.press(" ")
    eventually(lambda: wide.text("state") == "running", LOADED_MACHINE_WAIT_S, "#state to say running")
    eventually(lambda: wide.seen_words()[-1] != target and len(wide.seen_words()[-1]) >= 5, LOADED_MACHINE_WAIT_S,
               "a word of five letters or more")
    time.sleep(0.3)
    wide.driver.save_screenshot(os.path.join(output, "web-view.png"))
    phone.driver.save_screenshot(os.path.join(output, "web-view-phone.png"))
    for sentence, name in ((JAPANESE, "web-view-japanese.png"), (THAI, "web-view-thai.png")):
        eventually(lambda: wide.seen_words()[-1] in sentence and len(wide.seen_words()[-1]) >= 3,
                   LOADED_MACHINE_WAIT_S, "a part of '%s' of three code points or more" % sentence)
        time.sleep(0.3)
        wide.driver.save_screenshot(os.path.join(output, name))
        if sentence == JAPANESE:
            phone.driver.save_screenshot(os.path.join(output, "web-view-phone-japanese.png"))
    eventually(lambda: LONG_GERMAN.startswith(phone.seen_words()[-1]), LOADED_MACHINE_WAIT_S,
               "the first part of '%s'" % LONG_GERMAN)
    time.sleep(0.3)
    phone.driver.save_screenshot(os.path.join(output, "web-view-phone-long-word.png"))
    wait_for_words(phone, HEBREW[:9], LOADED_MACHINE_WAIT_S, "the Hebrew text")
    phone.press(" ")
    eventually(lambda: phone.text("state") == "paused", LOADED_MACHINE_WAIT_S, "#state to say paused")
    time.sleep(0.5)
    phone.driver.save_screenshot(os.path.join(output, "web-view-phone-hebrew.png"))
    for name in ("web-view.png", "web-view-paused.png", "web-view-phone.png", "web-view-phone-paused.png",
                 "web-view-japanese.png", "web-view-thai.png", "web-view-phone-japanese.png",
                 "web-view-phone-long-word.png", "web-view-phone-hebrew.png"):
        check(os.path.getsize(os.path.join(output, name)) > 1000, "%s is empty" % name)
        print("wrote " + os.path.join(output, name))


# --- through nginx, with TLS -------------------------------------------------


def proxy_config(scratch, sample, upstream):
    """A sample server block of tools/ (the one its page shows), with this
    namespace's port, a self-signed certificate made for the case and
    `upstream`'s (text, replacement) pairs put in, inside a main
    configuration that keeps nginx in the foreground and in the scratch
    folder."""
    certificate, key = scratch.path("display.pem"), scratch.path("display.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-keyout", key, "-out", certificate], check=True, capture_output=True, timeout=60)
    with open(os.path.join(SOURCE_DIR, "tools", sample)) as file:
        server = file.read()
    for placeholder, value in (("listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % PROXY_PORT),
                               ("/etc/ssl/certs/display.pem", certificate),
                               ("/etc/ssl/private/display.key", key),
                               ("/var/log/nginx/display.access.log", scratch.path("nginx.access")),
                               ("/var/log/nginx/error.log", scratch.path("nginx.err"))) + upstream:
        check(server.count(placeholder) == 1, "tools/%s no longer holds '%s' once" % (sample, placeholder))
        server = server.replace(placeholder, value)
    temp = scratch.path("nginx-temp")
    os.mkdir(temp)
    # One process, no master: a kill at the end of the case leaves no worker behind.
    lines = ["daemon off;", "master_process off;", "pid %s;" % scratch.path("nginx.pid"),
             "error_log %s info;" % scratch.path("nginx.err"), "events { worker_connections 64; }", "http {",
             "access_log %s;" % scratch.path("nginx.access"), "client_body_temp_path %s/body;" % temp,
             "proxy_temp_path %s/proxy;" % temp, "fastcgi_temp_path %s/fastcgi;" % temp,
             "uwsgi_temp_path %s/uwsgi;" % temp, "scgi_temp_path %s/scgi;" % temp, server, "}"]
    if os.geteuid() == 0:
        lines.insert(0, "user root;")
    return scratch.write("nginx.conf", "\n".join(lines) + "\n")


def require_proxy():
    for program in ("nginx", "openssl"):
        if shutil.which(program) is None and not os.access("/usr/sbin/" + program, os.X_OK):
            skip("the proxy test needs %s (packages nginx-light, openssl)" % program)


def start_proxy(case, sample, upstream):
    """nginx on PROXY_PORT with TLS, serving tools/`sample` (see proxy_config)."""
    config = proxy_config(case.scratch, sample, upstream)
    nginx = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-e", case.scratch.path("nginx.err"),
                              "-c", config],
                             stdout=subprocess.DEVNULL, stderr=open(case.scratch.path("nginx.err"), "ab"),
                             preexec_fn=dies_with_the_test)
    case.started.append(nginx)
    eventually(lambda: something_listens_on(PROXY_PORT) or nginx.poll() is not None, LOADED_MACHINE_WAIT_S,
               "nginx's port")
    check(nginx.poll() is None, "nginx ended at start")


def proxy_log(case):
    """The lines nginx wrote into its access and error logs."""
    with open(case.scratch.path("nginx.access"), errors="replace") as access, \
            open(case.scratch.path("nginx.err"), errors="replace") as errors:
        return access.read().splitlines() + errors.read().splitlines()


def https_status(path, headers=None):
    """The status of a GET through the proxy (the certificate is the test's
    own, so it is not verified)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    request = urllib.request.Request("https://127.0.0.1:%d%s" % (PROXY_PORT, path), headers=headers or {})
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, b""


def websocket_status(path, origin):
    """The status line's code of a WebSocket handshake through the proxy."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=10) as plain:
        with context.wrap_socket(plain, server_hostname="127.0.0.1") as tls:
            tls.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                         "Origin: %s\r\n\r\n" % (path, PROXY_PORT, origin)).encode())
            reply = tls.recv(4096).decode("latin-1")
    return int(reply.split()[1]) if reply.startswith("HTTP/") else None


def through_tls_proxy(case):
    """Behind nginx with TLS: the page loads over https with its token, its
    WebSocket is wss and carries the words; without the token, or from
    another origin, the proxy passes the listener's refusal on."""
    require_proxy()
    os.environ["DISPLAY_LISTENER_TOKEN"] = TOKEN
    case.listener(["--wpm", "300"], web="%s:%d" % (PROXIED_ADDRESS, WEB_PORT), port=WEB_PORT)
    start_proxy(case, "nginx-display.conf", (("http://127.0.0.1:8080", "http://%s:%d" % (PROXIED_ADDRESS, WEB_PORT)),))
    check(https_status("/")[0] == 403, "the page without its token was not refused through the proxy")
    status, page = https_status("/?token=" + TOKEN)
    check(status == 200 and b'id="focus"' in page, "the page with its token did not load through the proxy")
    own_origin = "https://127.0.0.1:%d" % PROXY_PORT
    check(websocket_status("/live?token=" + TOKEN, "https://elsewhere.example") == 403,
          "a WebSocket from another origin was not refused through the proxy")
    check(websocket_status("/live?token=" + TOKEN, own_origin) == 101,
          "a WebSocket from the page's own origin was refused through the proxy")
    browser = case.browser(certificate_errors_ignored=True)
    browser.open(own_origin + "/?token=" + TOKEN)
    words = ["secure", "words", "through", "the", "proxy."]
    case.feed(words)
    wait_for_words(browser, words, LOADED_MACHINE_WAIT_S, "the words through the proxy")
    check(browser.script("return location.protocol") == "https:", "the page is not on https")
    received = [word_of(frame) for _, frame in browser.words_received()]
    check(received == words, "the WebSocket carried %r" % received)
    check(browser.sockets and all(url.startswith("wss://127.0.0.1:%d/live" % PROXY_PORT) for url in browser.sockets),
          "the page's WebSocket is not wss through the proxy: %r" % browser.sockets)
    logged = proxy_log(case)
    check(any("/live" in line for line in logged), "nginx's access log holds no request for /live: %r" % logged)
    check(not [line for line in logged if TOKEN in line],
          "nginx's logs hold the token: %r" % [line for line in logged if TOKEN in line])



# --- through nginx, to three followers of a NATS cluster ---------------------

NATS_SERVER = "/usr/sbin/nats-server"
NODE_ADDRESSES = ("127.0.0.11", "127.0.0.12", "127.0.0.13")
# The followers' addresses of tools/nginx-followers.conf, given to this
# namespace's loopback, so that the sample's upstream is taken as written.
FOLLOWER_ADDRESSES = ("10.0.0.21", "10.0.0.22", "10.0.0.23")
FOLLOWER_PORT = 8080
# The longest a page may go, once its follower has gone, before it shows
# the word on show again from another.
FOLLOWER_FAILOVER_S = 2.0


def proc_address(address, port):
    """ADDRESS:PORT as /proc/net/tcp writes it."""
    return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(address))[0], port)


def tcp_states(address, port):
    """The states (/proc/net/tcp's hex codes) of the sockets on ADDRESS:PORT."""
    wanted = proc_address(address, port)
    with open("/proc/net/tcp") as lines:
        next(lines)
        return [fields[3] for fields in (line.split() for line in lines) if fields[1] == wanted]


def page_follower(other_than=None):
    """The address of the one follower with a connection in, the page's
    WebSocket through nginx (nginx keeps no other open), if it is not
    `other_than`; None until then."""
    serving = [address for address in FOLLOWER_ADDRESSES if "01" in tcp_states(address, FOLLOWER_PORT)]
    return serving[0] if len(serving) == 1 and serving[0] != other_than else None


def monitored(address, path):
    try:
        with urllib.request.urlopen("http://%s:8222%s" % (address, path), timeout=2) as answer:
            return answer.read().decode(errors="replace")
    except OSError:
        return ""


def start_program(case, command, name):
    with open(case.scratch.path(name + ".err"), "ab") as errors:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                                   preexec_fn=dies_with_the_test)
    case.started.append(process)
    case.logs.append(name + ".err")
    return process


def start_nats_cluster(case):
    """Three nats-server nodes with JetStream, once their leader is elected;
    returns the URLs of all three, as the listeners take them."""
    routes = ", ".join("nats://%s:6222" % address for address in NODE_ADDRESSES)
    for index, address in enumerate(NODE_ADDRESSES):
        config = case.scratch.write("node%d.conf" % index,
                                    "server_name: node%d\nlisten: %s:4222\nhttp: %s:8222\n"
                                    "jetstream { store_dir: \"%s\" }\n"
                                    "cluster { name: display, listen: %s:6222, routes: [%s] }\n"
                                    % (index, address, address, case.scratch.path("store%d" % index), address, routes))
        start_program(case, [NATS_SERVER, "-c", config], "node%d" % index)
    eventually(lambda: all('"leader": "node' in monitored(address, "/jsz") for address in NODE_ADDRESSES),
               LOADED_MACHINE_WAIT_S, "JetStream's leader elected by the three nodes")
    return ",".join("nats://%s:4222" % address for address in NODE_ADDRESSES)


def reconnected_word(browser, closes_before):
    """Once the page's WebSocket has closed again and a word has come on the
    one it opened next: when it closed and the time to that word, on the
    browser's clock, and the last word before the close and the first after
    (messages)."""
    def after_the_close():
        words = browser.words_received()
        if len(browser.closes) <= closes_before:
            return None
        closed_at = browser.closes[closes_before]
        before = [frame for stamp, frame in words if stamp <= closed_at]
        after = [(stamp, frame) for stamp, frame in words if stamp > closed_at]
        return (closed_at, after[0][0] - closed_at, before[-1], after[0][1]) if before and after else None
    return eventually(after_the_close, LOADED_MACHINE_WAIT_S, "a word on the page's next WebSocket",
                      seen=lambda: (browser.closes, browser.sockets), step_s=0.2)


def check_word_numbers(frames, what):
    numbers = [frame["n"] for frame in frames]
    check(numbers == list(range(numbers[0], numbers[0] + len(numbers))), "%s: the words' numbers %r" % (what, numbers))
    check(all(word_of(frame) == "word%d" % frame["n"] for frame in frames),
          "%s: words not theirs by number: %r" % (what, [(frame["n"], word_of(frame)) for frame in frames]))


def words_after(browser, stamp, count):
    """The word messages received after `stamp`, once `count` have come."""
    def enough():
        frames = [frame for at, frame in browser.words_received() if at > stamp]
        return frames if len(frames) >= count else None
    return eventually(enough, LOADED_MACHINE_WAIT_S, "%d words more" % count, step_s=0.2)


def through_nginx_to_three_followers(case):
    """docs/cluster.md's nginx in front of three followers, each with the
    same token file: the page's follower is stopped (killed, then ended) and
    the page, with no reload, reconnects through nginx to another and shows
    the word on show within FOLLOWER_FAILOVER_S by the browser's own
    timestamps; running, the words then go on in order; paused, it is the
    very word paused on, and the page still steers."""
    require_proxy()
    if not os.access(NATS_SERVER, os.X_OK):
        skip("the followers' test needs nats-server (Debian's package nats-server)")
    usage = subprocess.run(case.launcher + ["--help"], capture_output=True, text=True, timeout=60).stdout
    if "not in this build" in usage:
        skip("the listener was built without its NATS client library (libnats-dev)")
    check_page_shows_sample(os.path.join("docs", "cluster.md"), "nginx-followers.conf")
    urls = start_nats_cluster(case)
    token_file = case.scratch.write("token", TOKEN + "\n")
    os.chmod(token_file, 0o600)
    followers = {}
    for index, address in enumerate(FOLLOWER_ADDRESSES):
        subprocess.run(["ip", "address", "add", address + "/32", "dev", "lo"], check=True)
        followers[address] = start_program(case, case.launcher + ["--follow", urls, "--display", "talk", "--web",
                                                                  "%s:%d" % (address, FOLLOWER_PORT),
                                                                  "--token-file", token_file], "follower%d" % index)
    start_program(case, case.launcher + ["--publish", urls, "--display", "talk", "--wpm", "300", "--quiet"],
                  "publisher")
    eventually(lambda: something_listens_on(LISTENER_PORT)
               and all(tcp_states(address, FOLLOWER_PORT) for address in FOLLOWER_ADDRESSES),
               LOADED_MACHINE_WAIT_S, "the publisher's and the followers' ports")
    start_proxy(case, "nginx-followers.conf", ())
    case.feed(["word%d" % number for number in range(1, 1001)])
    browser = case.browser(certificate_errors_ignored=True)
    browser.open("https://127.0.0.1:%d/?token=%s" % (PROXY_PORT, TOKEN))
    words_after(browser, 0, 5)

    # Running: the page's follower killed, as when its machine fails.
    serving = eventually(page_follower, LOADED_MACHINE_WAIT_S, "the page's WebSocket on one follower")
    followers[serving].kill()
    closed_at, gap, before, after = reconnected_word(browser, len(browser.closes))
    print("running: word %d on the page's next follower %.3f s after its WebSocket closed" % (after["n"], gap))
    check(gap <= FOLLOWER_FAILOVER_S, "the page showed a word %.2f s after its follower was killed" % gap)
    check(after["n"] >= before["n"], "after the failover the page went back from word %d to %d"
          % (before["n"], after["n"]))
    check_word_numbers(words_after(browser, closed_at, 5), "after the failover")
    eventually(lambda: not browser.text("connection"), LOADED_MACHINE_WAIT_S, "#connection to clear once back")

    # Paused from the page, through nginx and its new follower; that follower
    # then ended: the page shows the very word paused on, and still steers.
    browser.press(" ")
    eventually(lambda: browser.text("state") == "paused", LOADED_MACHINE_WAIT_S, "#state to say paused")
    paused_on = settled(lambda: browser.words_received()[-1][1]["n"], "the word paused on")
    serving = eventually(lambda: page_follower(other_than=serving), LOADED_MACHINE_WAIT_S,
                         "the page's WebSocket on another follower")
    followers[serving].terminate()
    closed_at, gap, before, after = reconnected_word(browser, len(browser.closes))
    print("paused: word %d on the page's next follower %.3f s after its WebSocket closed" % (after["n"], gap))
    check(gap <= FOLLOWER_FAILOVER_S, "the paused page showed its word %.2f s after its follower ended" % gap)
    check(before["n"] == paused_on and after["n"] == paused_on,
          "paused on word %d, the page was sent word %d after the failover" % (paused_on, after["n"]))
    eventually(lambda: browser.text("state") == "paused" and not browser.text("connection"), LOADED_MACHINE_WAIT_S,
               "#state to say paused once back", seen=lambda: (browser.text("state"), browser.text("connection")))
    check(browser.seen_words()[-1] == "word%d" % paused_on, "the page shows '%s'" % browser.seen_words()[-1])
    browser.press(" ")
    check_word_numbers(words_after(browser, closed_at, 5), "resumed after the second failover")
    check(not [line for line in proxy_log(case) if TOKEN in line], "nginx's logs hold the token")


def check_page_shows_sample(page, sample):
    """The page's nginx block is tools/`sample` from its map on."""
    with open(os.path.join(SOURCE_DIR, page)) as file:
        shown = re.search(r"^```nginx\n(.*?)^```$", file.read(), re.M | re.S)
    with open(os.path.join(SOURCE_DIR, "tools", sample)) as file:
        text = file.read()
    check(shown and shown.group(1) == text[text.index("map $http_upgrade"):],
          "%s's nginx block differs from tools/%s" % (page, sample))


CASES = {
    "focus_letter_on_the_marks": focus_letter_on_the_marks,
    "bold_word_is_the_word_on_show": bold_word_is_the_word_on_show,
    "back_button_stops_at_the_first_word": back_button_stops_at_the_first_word,
    "before_any_client_the_page_says_how_to_start_one": before_any_client_the_page_says_how_to_start_one,
    "refused_page_says_what_to_do": refused_page_says_what_to_do,
    "space_pauses_and_resumes": space_pauses_and_resumes,
    "plus_speeds_up": plus_speeds_up,
    "two_browsers_see_the_same_words": two_browsers_see_the_same_words,
    "markup_is_text": markup_is_text,
    "reconnects_after_restart": reconnects_after_restart,
    "phone_keeps_the_word_inside": phone_keeps_the_word_inside,
    "context_reads_right_to_left": context_reads_right_to_left,
    "page_controls": page_controls,
    "words_at_a_time_control": words_at_a_time_control,
    "screenshots": screenshots,
    "through_tls_proxy": through_tls_proxy,
    "through_nginx_to_three_followers": through_nginx_to_three_followers,
}


def sanitizer_reports(case):
    """What a sanitizer said in the programs' output, which a build under
    AddressSanitizer and UndefinedBehaviorSanitizer writes there and at exit."""
    found = []
    for name in ["listener.err", "wordfeed.out"] + case.logs:
        try:
            with open(case.scratch.path(name), errors="replace") as file:
                text = file.read()
        except FileNotFoundError:
            continue
        if "Sanitizer" in text or "runtime error:" in text:
            found.append("--- %s\n%s" % (name, text[-3000:]))
    return found


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in CASES:
        print(__doc__ + "Cases: " + ", ".join(CASES))
        return 2
    require_browser()
    enter_private_network()
    case = Case()
    status = 0
    try:
        require_programs()
        case.start_platform()
        CASES[sys.argv[1]](case)
    except Failure as failure:
        print("FAILED: %s" % failure)
        case.diagnostics()
        status = 1
    except Exception:
        traceback.print_exc(file=sys.stdout)
        case.diagnostics()
        status = 1
    finally:
        case.finish()
        reports = sanitizer_reports(case)
        shutil.rmtree(case.scratch.folder, ignore_errors=True)
    if reports:
        print("FAILED: a sanitizer reported\n" + "\n".join(reports))
        return 1
    if status == 0:
        print("passed: " + sys.argv[1])
    return status


if __name__ == "__main__":
    sys.exit(main())
