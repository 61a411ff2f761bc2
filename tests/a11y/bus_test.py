#!/usr/bin/env python3
"""The real window as a screen reader sees it: through the accessibility bus (AT-SPI).

Qt's in-process accessibility can say one thing while the bus says another (a password field
once reached the bus without its name), so this test reads only what the bus carries. It starts
the program against a small scripted gateway that offers an update and fails its download, then
walks every control on screen at each stage: the update offer, the download, the failure, the
chat screen, the settings dialog and the train credentials dialog. Each control must have a
non-empty name, equal to its tooltip where it has one (less the keyboard shortcut that the
tooltip shows in parentheses); the labels each stage is known to show must be among those names. A screen reader's press on the send button must send the message.

A second run is a keyboard-only user's: one click into the window, then keys only (real X key
events). It walks the focus chain of the chat screen and of every dialog, uses each shortcut in
its enabled and disabled states, and checks at every step which object the bus reports as
focused: the named field or button that has the keys, never an unnamed container.

Run it inside an X server and a D-Bus session (tests/CMakeLists.txt uses tests/support/with_xvfb.sh and
dbus-run-session, and a Secret Service through tests/connect/secret_service_test.sh):
bus_test.py --app path/to/velmor [--screenshots folder]
"""
import argparse
import json
import re
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef"
OTHER_TOKEN = "f" + TOKEN[1:]
TRAIN_PASSWORD = "Tr41n-pass"
MESSAGE = "Hello over the bus"
REPLY = "Reply read by the screen reader"
ARCHIVE_SIZE = 4096
SCREENSHOTS = None

# Roles a user acts on; each must carry a name.
CONTROL_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_ENTRY,
    pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_SLIDER, pyatspi.ROLE_LINK,
    pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_PAGE_TAB,
}


class Gateway(BaseHTTPRequestHandler):
    """Offers build 999999, then cuts its download short once the test has looked at the
    progress dialog; answers chat messages with one piece."""
    protocol_version = "HTTP/1.1"
    release_download = threading.Event()
    chat_bodies = []

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/api/update"):
            release = {"version": "9.9.9", "build": 999999, "url": "/releases/velmor-999999.zip",
                       "sha256": "0" * 64, "size": ARCHIVE_SIZE}
            self.reply(200, json.dumps(release).encode())
        elif self.path.startswith("/releases/"):
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(ARCHIVE_SIZE))
            self.end_headers()
            self.wfile.write(b"\0" * (ARCHIVE_SIZE // 4))
            self.wfile.flush()
            Gateway.release_download.wait(120)
            self.close_connection = True  # short of its length: the download fails
        else:
            self.reply(404, b'{"error":"not here"}')

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/api/chat":
            Gateway.chat_bodies.append(json.loads(body))
            line = json.dumps({"message": {"role": "assistant", "content": REPLY}, "done": False})
            self.reply(200, (line + "\n" + json.dumps({"done": True}) + "\n").encode(), "application/x-ndjson")
        else:
            self.reply(401, b'{"error":"Wrong train password."}')


class QuietGateway(BaseHTTPRequestHandler):
    """A gateway with no release to offer, for the first run: it checks the token."""
    protocol_version = "HTTP/1.1"
    authorised = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            body, status = b'{"error":"Missing or wrong API token."}', 401
        else:
            QuietGateway.authorised.append(self.path)
            body, status = b'{"error":"No release is available."}', 404
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def pump():
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def walk(node, found, depth=0):
    """Every showing accessible under node, depth first."""
    if node is None or depth > 60:
        return
    try:
        node.clear_cache()
        showing = node.getState().contains(pyatspi.STATE_SHOWING)
        count = node.childCount
    except GLib.GError:
        return
    if depth > 0 and not showing:
        return
    found.append(node)
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except GLib.GError:
            continue
        walk(child, found, depth + 1)


class Screen:
    def __init__(self, app_name, process):
        self.app_name = app_name
        self.process = process
        self.app = None

    def find_app(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pump()
            if self.process.poll() is not None:
                raise AssertionError(f"the program ended early with {self.process.returncode}")
            desktop = pyatspi.Registry.getDesktop(0)
            desktop.clear_cache()
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.name == self.app_name:
                    self.app = app
                    return
            time.sleep(0.2)
        raise AssertionError(f"{self.app_name} never appeared on the accessibility bus")

    def nodes(self):
        pump()
        found = []
        walk(self.app, found)
        return found

    def wait_for(self, what, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for node in self.nodes():
                try:
                    if predicate(node):
                        return node
                except GLib.GError:
                    pass
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what}; on screen: {self.describe()}")

    def wait_for_name(self, name, roles=None, timeout=30):
        return self.wait_for(repr(name), lambda n: n.name == name and (roles is None or n.getRole() in roles), timeout)

    def wait_until_gone(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not any(n.name == name for n in self.nodes()):
                return
            time.sleep(0.2)
        raise AssertionError(f"{name!r} is still on screen")

    def controls(self):
        result = []
        for node in self.nodes():
            try:
                if node.getRole() in CONTROL_ROLES:
                    result.append(node)
            except GLib.GError:
                pass
        return result

    def describe(self):
        parts = []
        for node in self.nodes():
            try:
                parts.append(f"{node.getRoleName()}:{node.name!r}")
            except GLib.GError:
                pass
        return ", ".join(parts)


def check_controls(screen, stage, expected):
    """Every control on screen has a non-empty name, equal to its tooltip where it has one (the
    tooltip may add the keyboard shortcut in parentheses); the expected labels are among the
    names."""
    failures = []
    names = []
    for node in screen.controls():
        name, description, role = node.name or "", node.description or "", node.getRoleName()
        names.append(name)
        if not name.strip():
            failures.append(f"{stage}: a {role} has no name (description {description!r})")
        elif (description and role in ("push button", "toggle button")
              and not re.fullmatch(re.escape(name) + r"( \([^()]+\))?", description)):
            # The tooltip (the description) is the name, followed by the button's keyboard
            # shortcut in parentheses where it has one: "New chat (Ctrl+N)".
            failures.append(f"{stage}: the {role} {name!r} has the tooltip {description!r}")
    for label in expected:
        if label not in names:
            failures.append(f"{stage}: no control named {label!r} (names: {names})")
    print(f"{stage}: {len(names)} controls: {names}", flush=True)
    return failures


def press(node):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for wanted in ("press", "click", "Press"):
        if wanted in names:
            action.doAction(names.index(wanted))
            return
    raise AssertionError(f"{node.name!r} offers no press action ({names})")


def text_of(node):
    node.clear_cache()
    text = node.queryText()
    return text.getText(0, text.characterCount)


def type_into(node, text):
    """As a screen reader user does: through the editable text interface, or else with the
    keyboard after moving the focus there."""
    try:
        node.queryEditableText().setTextContents(text)
    except (NotImplementedError, GLib.GError):
        pass
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        pump()
        if text_of(node) == text:
            return
        time.sleep(0.1)
    if not keyboard_type(node, text, lambda: text_of(node) == text):
        raise AssertionError(f"could not type into the composer (it holds {text_of(node)!r})")


def focus(node):
    """Moves the focus to node and waits until the bus says it has it: keys sent before that go
    to whatever had the focus (seen on a loaded machine, where a fixed pause was too short)."""
    node.queryComponent().grabFocus()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        pump()
        node.clear_cache()
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                return
        except GLib.GError:
            pass
        time.sleep(0.1)
    raise AssertionError(f"{node.name!r} never took the focus")


def keyboard_type(node, text, done):
    """Moves the focus to node and types text with the keyboard; True once done() holds."""
    focus(node)
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        pump()
        node.clear_cache()
        if done():
            return True
        time.sleep(0.1)
    return False


def clear_text(node):
    """Empties a field: through the editable text interface, or else with the keyboard."""
    count = len(text_of(node))
    try:
        node.queryEditableText().deleteText(0, count)
    except (NotImplementedError, GLib.GError):
        pass
    pump()
    if text_of(node) == "":
        return
    focus(node)
    pyatspi.Registry.generateKeyboardEvent(0xff57, None, pyatspi.KEY_SYM)  # End
    for _ in range(count):
        pyatspi.Registry.generateKeyboardEvent(0xff08, None, pyatspi.KEY_SYM)  # BackSpace
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        pump()
        if text_of(node) == "":
            return
        time.sleep(0.1)
    raise AssertionError(f"could not empty a field (it holds {len(text_of(node))} characters)")


class TextEvents:
    """The text-change events the bus carries (what was inserted or deleted, as any_data), for
    the fields that hold secrets."""

    def __init__(self):
        self.seen = []
        pyatspi.Registry.registerEventListener(self.listener, "object:text-changed")

    def listener(self, event):
        try:
            source = event.source_name
        except GLib.GError:
            source = None  # gone by the time the event is read
        self.seen.append((event.type, source, str(event.any_data)))

    def close(self):
        pyatspi.Registry.deregisterEventListener(self.listener, "object:text-changed")


def type_secret(node, secret):
    """Types into a hidden field with the keyboard; done once it holds as many characters."""
    if not keyboard_type(node, secret, lambda: node.queryText().characterCount == len(secret)):
        raise AssertionError(f"could not type into {node.name!r}")


def secret_exposure(stage, node, secret, name, events=None):
    """What of the secret a client of the bus can read off a hidden field: its text, its value
    and the text-change events; none of its characters may be there. It keeps its name and its
    password state."""
    failures = []
    pump()
    node.clear_cache()
    shown = text_of(node)
    leaked = sorted(set(shown) & set(secret))
    if leaked or len(shown) != len(secret):
        failures.append(f"{stage}: the hidden field's text on the bus has {len(shown)} characters, "
                        f"{len(leaked)} distinct ones from the secret")
    try:
        value = str(node.queryValue().currentValue)
    except (NotImplementedError, GLib.GError):
        value = ""
    if set(value) & set(secret):
        failures.append(f"{stage}: the hidden field's value on the bus shows characters of the secret")
    failures += secret_in_events(stage, name, secret, events)
    if node.name != name or node.getRole() != pyatspi.ROLE_PASSWORD_TEXT:
        failures.append(f"{stage}: the hidden field is a {node.getRoleName()} named {node.name!r}")
    print(f"{stage}: the hidden field shows {shown!r} on the bus", flush=True)
    return failures


def secret_in_events(stage, name, secret, events):
    """The text-change events of the named field that carry characters of the secret."""
    return [f"{stage}: a {kind} event of {source!r} carries characters of the secret"
            for kind, source, data in (events.seen if events else [])
            if (source == name and set(data) & set(secret)) or (source is None and secret in data)]


def button(screen, name):
    return screen.wait_for_name(name, {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON})


def heading(screen, title):
    return screen.wait_for_name(title, {pyatspi.ROLE_HEADING, pyatspi.ROLE_LABEL, pyatspi.ROLE_STATIC})


def run(app_path):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Gateway)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="velmor-a11y-")
    env = dict(os.environ)
    env.update({
        "VELMOR_SERVER_URL": f"http://127.0.0.1:{server.server_address[1]}/",
        "VELMOR_API_TOKEN": TOKEN,
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "QT_ACCESSIBILITY": "1",
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "TMPDIR": home,
    })
    # Exit by signal below: leak checking belongs to the other tests.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    process = subprocess.Popen([app_path], env=env)
    failures = []
    try:
        screen = Screen("Velmor", process)
        screen.find_app(60)

        # The update check runs after the first frame: its offer is the first dialog.
        heading(screen, "Update available")
        failures += check_controls(screen, "update offer", ["Later", "Update", "New chat", "Settings", "Send"])
        press(button(screen, "Update"))

        heading(screen, "Downloading update")
        failures += check_controls(screen, "download", [])
        Gateway.release_download.set()

        heading(screen, "Update failed")
        failures += check_controls(screen, "update failed", ["OK"])
        press(button(screen, "OK"))
        screen.wait_until_gone("Update failed")

        # The chat screen: type through the bus, then press Send as a screen reader does.
        failures += check_controls(screen, "chat screen", ["New chat", "Settings", "Send"])
        composer = screen.wait_for("the composer", lambda n: n.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
                                   and n.getState().contains(pyatspi.STATE_EDITABLE))
        type_into(composer, MESSAGE)
        press(button(screen, "Send"))
        screen.wait_for("the reply", lambda n: REPLY in (n.name or ""))
        if not Gateway.chat_bodies or [m["content"] for m in Gateway.chat_bodies[-1]["messages"]] != [MESSAGE]:
            failures.append(f"send: the gateway got {Gateway.chat_bodies}")
        failures += check_controls(screen, "chat with a reply", ["New chat", "Settings", "Send"])

        press(button(screen, "Settings"))
        heading(screen, "Settings")
        failures += check_controls(screen, "settings", ["Cancel", "Enter train mode"])
        press(button(screen, "Enter train mode"))

        heading(screen, "Enter train mode")
        failures += check_controls(screen, "train credentials", [
            "Train mode password", "Paste password", "Show password", "Authenticator code",
            "Paste authenticator code", "Cancel", "Continue"])
        password = [n for n in screen.controls() if n.getRole() == pyatspi.ROLE_PASSWORD_TEXT]
        if [n.name for n in password] != ["Train mode password"]:
            failures.append(f"train credentials: password fields on the bus: {[n.name for n in password]}")
        # A typed password: the bus gets the bullets only, until the user shows it.
        events = TextEvents()
        type_secret(password[0], TRAIN_PASSWORD)
        failures += secret_exposure("train password hidden", password[0], TRAIN_PASSWORD, "Train mode password", events)
        press(button(screen, "Show password"))
        button(screen, "Hide password")
        failures += check_controls(screen, "password shown", ["Train mode password", "Hide password"])
        shown = screen.wait_for_name("Train mode password", {pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY})
        if text_of(shown) != TRAIN_PASSWORD:
            failures.append("password shown: the bus does not read the shown password")
        press(button(screen, "Hide password"))
        button(screen, "Show password")
        events.seen.clear()
        press(button(screen, "Cancel"))
        screen.wait_until_gone("Authenticator code")
        time.sleep(0.5)
        pump()
        failures += secret_in_events("train password on closing", "Train mode password", TRAIN_PASSWORD, events)
        events.close()

        # Settings > Server: the connection form as a dialog. The environment sets both values,
        # and the form says that they win.
        press(button(screen, "Settings"))
        heading(screen, "Settings")
        failures += check_controls(screen, "settings", ["Server", "Cancel", "Enter train mode"])
        press(button(screen, "Server"))
        heading(screen, "Server")
        failures += check_controls(screen, "server dialog", CONNECT_FORM_CONTROLS + ["Cancel"])
        screen.wait_for("the environment note", lambda n: "VELMOR_API_TOKEN is set in the environment" in (n.name or ""))
        # A token typed, then dropped by the closing dialog (which empties the field): neither
        # the field nor the event of its emptying carries a character of it.
        events = TextEvents()
        token_field = screen.wait_for_name("API token", {pyatspi.ROLE_PASSWORD_TEXT})
        type_secret(token_field, OTHER_TOKEN)
        failures += secret_exposure("server dialog token hidden", token_field, OTHER_TOKEN, "API token", events)
        events.seen.clear()
        press(button(screen, "Cancel"))
        screen.wait_until_gone("Remember on this computer")
        time.sleep(0.5)
        pump()
        failures += secret_in_events("server dialog closing", "API token", OTHER_TOKEN, events)
        events.close()
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
        server.shutdown()
    return failures

# X key symbols and modifier masks for the keyboard-only run.
TAB, RETURN, ESCAPE = 0xff09, 0xff0d, 0xff1b
SHIFT, CONTROL = 1 << 0, 1 << 2
# Focus also rests on these while a descendant has the keys; they are named in any case.
FOCUS_HOLDERS = {pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, pyatspi.ROLE_DIALOG, pyatspi.ROLE_APPLICATION}


class Keyboard:
    """Real key presses, through the bus's event generator (XTest), and the focus as the bus
    reports it: the objects in the focused state, and the focus events a screen reader hears."""

    def __init__(self, screen):
        self.screen = screen
        self.events = []
        self.listener = lambda event: self.events.append(event.source) if event.detail1 else None
        pyatspi.Registry.registerEventListener(self.listener, "object:state-changed:focused")

    def close(self):
        pyatspi.Registry.deregisterEventListener(self.listener, "object:state-changed:focused")

    def key(self, keysym, modifiers=0):
        if modifiers:
            Atspi.generate_keyboard_event(modifiers, None, Atspi.KeySynthType.LOCKMODIFIERS)
        Atspi.generate_keyboard_event(keysym, None, Atspi.KeySynthType.SYM)
        if modifiers:
            Atspi.generate_keyboard_event(modifiers, None, Atspi.KeySynthType.UNLOCKMODIFIERS)
        time.sleep(0.15)

    def type(self, text):
        Atspi.generate_keyboard_event(0, text, Atspi.KeySynthType.STRING)
        time.sleep(0.2)

    def focused(self):
        """The showing objects in the focused state, outermost first."""
        result = []
        for node in self.screen.nodes():
            try:
                if node.getState().contains(pyatspi.STATE_FOCUSED):
                    result.append(node)
            except GLib.GError:
                pass
        return result

    def state(self):
        """(role, name) of the object that has the keys, the unnamed containers that claim the
        focus too, and (role, name) of the last focus event."""
        focused = self.focused()
        unnamed = [n.getRoleName() for n in focused if not (n.name or "").strip()]
        holder = (focused[-1].getRoleName(), focused[-1].name) if focused else None
        event = None
        if self.events:
            try:
                event = (self.events[-1].getRoleName(), self.events[-1].name)
            except GLib.GError:
                pass
        return holder, unnamed, event

    def expect(self, step, name, roles, failures, timeout=10):
        """Waits until the named control has the keys (on the bus and in the last focus event)
        and no unnamed object claims the focus; records a failure otherwise."""
        deadline = time.monotonic() + timeout
        while True:
            pump()
            holder, unnamed, event = self.state()
            # A dialog that took the keys before its window had them sends no focus event.
            heard = event == holder or (event is None and holder is not None and holder[0] == "dialog")
            good = holder is not None and holder[1] == name and holder[0] in roles and not unnamed and heard
            if good or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        print(f"{step}: focus {holder}, last focus event {event}", flush=True)
        if not good:
            failures.append(f"{step}: expected the {'/'.join(sorted(roles))} {name!r} to have the keys; "
                            f"the bus says {holder}, last focus event {event}, unnamed focused {unnamed}")
        return good

    def tab_walk(self, step, expected, failures, backwards=False):
        """Tab (or Shift+Tab) once per expected stop; each stop is (name, roles)."""
        for i, (name, roles) in enumerate(expected):
            self.key(TAB, SHIFT if backwards else 0)
            if not self.expect(f"{step} {'shift+' if backwards else ''}tab {i + 1}", name, roles, failures):
                return


EDIT = {"text", "entry", "password text"}
PUSH = {"push button"}


def composer_node(screen):
    return screen.wait_for("the composer", lambda n: n.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
                           and n.getState().contains(pyatspi.STATE_EDITABLE)
                           and (n.name or "").endswith("..."))


def keyboard_run(app_path):
    """The keyboard-only walk; returns the failures."""
    Gateway.release_download.clear()
    Gateway.chat_bodies.clear()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Gateway)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="velmor-keys-")
    env = dict(os.environ)
    env.update({
        "VELMOR_SERVER_URL": f"http://127.0.0.1:{server.server_address[1]}/",
        "VELMOR_API_TOKEN": TOKEN,
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "QT_ACCESSIBILITY": "1",
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "TMPDIR": home,
    })
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    process = subprocess.Popen([app_path], env=env)
    failures = []
    keys = None
    try:
        screen = Screen("Velmor", process)
        screen.find_app(60)
        keys = Keyboard(screen)

        # The one click of the run: on the offer's title (a click outside would close it), so
        # that the window has the keyboard. From here on, keys only.
        title = heading(screen, "Update available").queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        Atspi.generate_mouse_event(title.x + title.width // 2, title.y + title.height // 2, "b1c")

        # The update offer opens by itself and has the keys, on its text, which a screen reader
        # then reads; Enter picks nothing (the user may have been typing), Tab goes round its two
        # buttons, Shift+Tab back.
        keys.expect("offer opened", "Velmor 9.9.9 (999999) is ready. Install it now?", {"label", "static"}, failures)
        keys.key(RETURN)
        time.sleep(0.5)
        heading(screen, "Update available")
        keys.tab_walk("offer", [("Later", PUSH), ("Update", PUSH), ("Later", PUSH)], failures)
        keys.tab_walk("offer", [("Update", PUSH)], failures, backwards=True)
        keys.key(RETURN)  # Enter on the focused button presses it

        # The progress dialog: Escape does not close it, and no key reaches the screen below.
        heading(screen, "Downloading update")
        keys.expect("progress opened", "Download progress", {"progress bar"}, failures)
        keys.key(ESCAPE)
        keys.key(ord(","), CONTROL)
        keys.key(TAB)
        time.sleep(0.5)
        heading(screen, "Downloading update")
        if any(n.name == "Settings" and n.getRole() == pyatspi.ROLE_DIALOG for n in screen.nodes()):
            failures.append("progress: Ctrl+, opened Settings under the progress dialog")
        Gateway.release_download.set()

        # The failure dialog: OK answers Enter; then the keys are back in the composer.
        heading(screen, "Update failed")
        keys.expect("failure opened", "OK", PUSH, failures)
        keys.key(RETURN)
        screen.wait_until_gone("Update failed")
        composer = composer_node(screen)
        keys.expect("after the failure dialog", "Message Velmor...", EDIT, failures)

        # Empty conversation: New chat is disabled and skipped, and so is its shortcut.
        keys.type("Hi")
        keys.tab_walk("empty chat", [("Send", PUSH), ("Settings", PUSH), ("Message Velmor...", EDIT)], failures)
        keys.tab_walk("empty chat", [("Settings", PUSH), ("Send", PUSH), ("Message Velmor...", EDIT)],
                      failures, backwards=True)
        if text_of(composer) != "Hi":
            failures.append(f"Tab changed the composer's text: {text_of(composer)!r}")
        keys.key(ord("n"), CONTROL)
        time.sleep(0.3)
        if text_of(composer) != "Hi":
            failures.append(f"Ctrl+N with nothing to clear changed the composer: {text_of(composer)!r}")

        # Ctrl+Enter sends; the keys come back to the composer once the reply is in.
        keys.key(RETURN, CONTROL)
        screen.wait_for("the reply", lambda n: REPLY in (n.name or ""))
        if not Gateway.chat_bodies or [m["content"] for m in Gateway.chat_bodies[-1]["messages"]] != ["Hi"]:
            failures.append(f"Ctrl+Enter: the gateway got {Gateway.chat_bodies}")
        keys.expect("after the send", "Message Velmor...", EDIT, failures)

        # With a conversation: New chat joins the chain, and the reply's copy button too.
        keys.tab_walk("conversation", [("Send", PUSH), ("New chat", PUSH), ("Settings", PUSH),
                                       ("Copy", PUSH), ("Message Velmor...", EDIT)], failures)

        # Ctrl+, opens Settings; its filled button has the keys and answers Enter. Tab goes
        # round Cancel and that button; Escape closes it and the keys return to the composer.
        keys.key(ord(","), CONTROL)
        heading(screen, "Settings")
        keys.expect("settings opened", "Enter train mode", PUSH, failures)
        keys.tab_walk("settings", [("Server", PUSH), ("Cancel", PUSH), ("Enter train mode", PUSH)], failures)
        keys.key(ord("n"), CONTROL)  # the screen's shortcuts sleep under a dialog
        keys.key(ESCAPE)
        screen.wait_until_gone("Train mode lets you teach Velmor with approved user prompts and ideal responses.")
        if not any(REPLY in (n.name or "") for n in screen.nodes()):
            failures.append("Ctrl+N under the settings dialog cleared the conversation")
        keys.expect("settings closed by Escape", "Message Velmor...", EDIT, failures)

        # Settings, Enter: the credentials dialog, password field first; the chain follows the
        # layout; Enter in the password field does not continue; Escape closes.
        keys.key(ord(","), CONTROL)
        heading(screen, "Settings")
        keys.expect("settings again", "Enter train mode", PUSH, failures)
        keys.key(RETURN)
        heading(screen, "Enter train mode")
        keys.expect("credentials opened", "Train mode password", EDIT, failures)
        keys.type("pw")
        keys.tab_walk("credentials", [("Paste password", PUSH), ("Show password", PUSH),
                                      ("Authenticator code", EDIT), ("Paste authenticator code", PUSH),
                                      ("Cancel", PUSH), ("Continue", PUSH), ("Train mode password", EDIT)],
                      failures)
        keys.key(RETURN)  # Enter in the password field does not continue
        time.sleep(0.5)
        heading(screen, "Enter train mode")
        keys.tab_walk("credentials", [("Continue", PUSH), ("Cancel", PUSH)], failures, backwards=True)
        keys.key(ESCAPE)
        screen.wait_until_gone("Authenticator code")
        keys.expect("credentials closed by Escape", "Message Velmor...", EDIT, failures)

        # Ctrl+N clears the conversation and leaves the keys in the composer.
        keys.key(ord("n"), CONTROL)
        screen.wait_until_gone(REPLY)
        keys.expect("after Ctrl+N", "Message Velmor...", EDIT, failures)
    finally:
        if keys:
            keys.close()
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
        server.shutdown()
    return failures


CONNECT_FORM_CONTROLS = ["Server URL", "API token", "Paste token", "Show token", "Remember on this computer",
                         "Test connection", "Connect"]


def screenshot(name):
    """A picture of the whole virtual screen, when --screenshots names a folder."""
    if SCREENSHOTS:
        time.sleep(0.5)
        subprocess.run(["import", "-window", "root", os.path.join(SCREENSHOTS, name + ".png")], check=False)


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()


def run_first_start(app_path):
    """No settings at all: the welcome view offers "Connect to your server". Every control is
    named; a wrong token is refused; the right one, remembered, connects, and a second start
    finds it again (the URL in config.json, the token in the Secret Service of this session)."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), QuietGateway)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="velmor-a11y-first-")
    config = os.path.join(home, "config", "Velmor", "config.json")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_")}
    env.update({
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "QT_ACCESSIBILITY": "1",
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "TMPDIR": home,
    })
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    failures = []
    process = subprocess.Popen([app_path], env=env)
    try:
        screen = Screen("Velmor", process)
        screen.find_app(60)
        heading(screen, "Connect to your server")
        failures += check_controls(screen, "first start", CONNECT_FORM_CONTROLS + ["New chat", "Settings", "Send"])
        password = [n for n in screen.controls() if n.getRole() == pyatspi.ROLE_PASSWORD_TEXT]
        if [n.name for n in password] != ["API token"]:
            failures.append(f"first start: password fields on the bus: {[n.name for n in password]}")
        screenshot("1-first-start")

        url_field = screen.wait_for_name("Server URL", {pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY})
        type_into(url_field, f"http://127.0.0.1:{server.server_address[1]}/")
        token_field = password[0] if password else screen.wait_for_name("API token")
        events = TextEvents()
        type_secret(token_field, OTHER_TOKEN)
        failures += secret_exposure("first start token hidden", token_field, OTHER_TOKEN, "API token", events)
        events.close()
        press(button(screen, "Test connection"))
        screen.wait_for("the refusal", lambda n: n.name == "The server refused the token (401).")
        screenshot("2-token-refused")

        press(button(screen, "Show token"))
        button(screen, "Hide token")
        token_field = screen.wait_for_name("API token", {pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY})
        clear_text(token_field)
        type_into(token_field, TOKEN)
        press(button(screen, "Connect"))
        heading(screen, "What can I help with?")
        screen.wait_until_gone("Test connection")
        screenshot("3-connected")
        if not QuietGateway.authorised:
            failures.append("first start: the gateway never saw the right token")
        with open(config, encoding="utf-8") as saved:
            text = saved.read()
        if TOKEN in text or "serverBaseUrl" not in text:
            failures.append(f"first start: config.json holds {text!r}")
    finally:
        stop(process)

    # The second start finds the saved connection: no form, and the token comes from the store.
    process = subprocess.Popen([app_path], env=env)
    try:
        screen = Screen("Velmor", process)
        screen.find_app(60)
        heading(screen, "What can I help with?")
        time.sleep(1)
        if any(n.name == "Connect to your server" for n in screen.nodes()):
            failures.append("restart: the saved connection was not found")
        screenshot("4-restarted")
        press(button(screen, "Settings"))
        press(button(screen, "Server"))
        heading(screen, "Server")
        failures += check_controls(screen, "server dialog after restart", CONNECT_FORM_CONTROLS + ["Forget", "Cancel"])
        token = screen.wait_for_name("API token", {pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_TEXT})
        if text_of(token) != "":
            failures.append("restart: the saved token is shown in the form")
        screenshot("5-server-dialog")
        press(button(screen, "Cancel"))
        screen.wait_until_gone("Remember on this computer")
    finally:
        stop(process)
        server.shutdown()
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--screenshots", help="folder for pictures of the first-start stages")
    args = parser.parse_args()
    global SCREENSHOTS
    SCREENSHOTS = args.screenshots
    failures = run_first_start(args.app)
    failures += run(args.app)
    failures += keyboard_run(args.app)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        return 1
    print("all controls named on the accessibility bus; the keyboard reaches them all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
