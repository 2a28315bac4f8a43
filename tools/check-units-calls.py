#!/usr/bin/env python3
"""Calls the installed units the way callers and visitors do, as root on a machine whose PID 1
is systemd, darerod.socket and darerod-web.socket enabled (tools/check-units sets that up in a
container and runs this in it). Python's standard library only.

Each check prints one line, "ok" or "FAIL"; the status is the number of failures (0: all held).
Exit statuses come from systemd's own account of each unit, logged at debug level: the
script turns that level on for its run."""

import base64
import hashlib
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import time

TELNET = ("127.0.0.1", 2323)
WEB = ("127.0.0.1", 8023)
PROXY = ("127.0.0.1", 443)  # the README's nginx recipe, in front of WEB
PROXY_NAME = "apply.example.org"  # its server name, which its certificate holds
PROXY_CERTIFICATE = "/etc/ssl/darerod/cert.pem"
CROWD = "127.0.0.2"  # the one address that takes every slot it can
RECIPE = "/etc/nginx/conf.d/darerod.conf"
STATE = "/var/lib/private/darerod"  # where DynamicUser keeps /var/lib/darerod
DOWN = b"\x1b[B"
ENTER = b"\r\0"  # a telnet client's Enter
IAC, IP = 255, 244
ANSWERS = [b"Zorro", b"Ann Bell", b"555-0142", b"19", b"Sweden", b"Lund", b"ZiNK", b"C, asm",
           b"6", b"USR", b"486DX2/66", b"4"]
ESSAY = b"I code demos for the scene."
WAIT = 15.0  # seconds for anything that should take a few

failures = 0


def check(what, ok, detail=""):
    global failures
    if not ok:
        failures += 1
    print(("ok    " if ok else "FAIL  ") + what + (f"  [{detail}]" if detail and not ok else ""),
          flush=True)
    return ok


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True).stdout


SINCE = time.strftime("%Y-%m-%d %H:%M:%S")  # this run's journal only


def journal(unit_glob):
    out = run("journalctl", "-b", "-o", "json", "--no-pager", "--since", SINCE, "-u", unit_glob)
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def message(entry):
    m = entry.get("MESSAGE", "")
    return bytes(m).decode("latin-1") if isinstance(m, list) else m


def sessions(template):
    """Every instance of the template in this run's journal, by the caller's port: its name,
    its exit status as systemd logged it, the lines its program wrote, and whether it is over."""
    found = {}
    for e in journal(template + "@*"):
        unit = e.get("UNIT") or e.get("_SYSTEMD_UNIT") or ""
        port = unit.rpartition(":")[2].removesuffix(".service")
        if not port.isdigit():
            continue
        name, status, lines, gone = found.get(int(port), (unit, None, [], False))
        m = message(e)
        if e.get("_SYSTEMD_UNIT") == unit:
            lines.append(m)
        elif "Main process exited" in m:
            status = m
        elif "Deactivated successfully" in m or "Failed with result" in m:
            gone = True
        found[int(port)] = (name, status, lines, gone)
    return found


def unit_of(port, template):
    """The instance systemd started for the connection from our port, once it has ended."""
    deadline = time.monotonic() + WAIT
    while True:
        name, status, lines, gone = sessions(template).get(port, (None, None, [], False))
        if (gone and status and lines) or time.monotonic() > deadline:
            return name, status, lines
        time.sleep(0.1)


def failed_units():
    out = run("systemctl", "list-units", "--failed", "--plain", "--no-legend", "--no-pager")
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def running_sessions():
    out = run("systemctl", "list-units", "--plain", "--no-legend", "--no-pager", "--all",
              "darerod@*", "darerod-web@*")
    return [line for line in out.splitlines() if line.strip()]


def settle():
    """Waits until no session unit is left, so the next check sees its own."""
    deadline = time.monotonic() + WAIT
    while running_sessions() and time.monotonic() < deadline:
        time.sleep(0.1)
    return running_sessions()


def read_until(sock, done, timeout=WAIT, data=b""):
    sock.settimeout(0.2)
    deadline = time.monotonic() + timeout
    while not done(data) and time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def read_to_end(sock, timeout=WAIT):
    eof = [False]
    sock.settimeout(0.2)
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            eof[0] = True
            break
        if not chunk:
            eof[0] = True
            break
        data += chunk
    return data, eof[0]


def call():
    s = socket.create_connection(TELNET, timeout=WAIT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s, s.getsockname()[1]


def shows_menu(data):
    return b"EXiT DaRErod" in data


def exits(status_line, code):
    return status_line is not None and f"status={code}/" in status_line


def session_line(lines):
    ends = [m for m in lines if m.startswith("darerod: caller ")]
    return ends


# --- telnet ---------------------------------------------------------------------------------

def telnet_menu_then(ending, name):
    """A caller who answers no option: after its second of waiting the program paints the menu
    in code page 437; then the caller ends the call as `ending` says."""
    s, port = call()
    started = time.monotonic()
    data = read_until(s, shows_menu)
    took = time.monotonic() - started
    check(f"{name}: the menu comes", shows_menu(data), f"{len(data)} bytes")
    check(f"{name}: the program offered its options first", data[:1] == bytes([IAC]))
    check(f"{name}: painted after about a second without answers", 0.8 < took < 5, f"{took:.2f} s")
    check(f"{name}: in raw code page 437 (block glyphs as single bytes, no UTF-8)",
          b"\xdb" in data and b"\xe2\x96" not in data)
    if ending == "hang-up":
        in_force(name, s, "darerod")
    if ending == "ctrl-c":
        s.sendall(b"\x03")
        rest, eof = read_to_end(s)
        check(f"{name}: the program closes the call", eof)
        check(f"{name}: shows ^C", b"^C" in rest)
        code, how = 255, "Ctrl-C"
    elif ending == "ip":
        s.sendall(bytes([IAC, IP]))
        rest, eof = read_to_end(s)
        check(f"{name}: the program closes the call", eof)
        code, how = 255, "Ctrl-C"
    else:
        code, how = 161, "hung up"
    s.close()
    unit, status, lines = unit_of(port, "darerod")
    check(f"{name}: systemd started an instance for the call", unit is not None)
    check(f"{name}: it ended with status {code}", exits(status, code), status)
    ends = session_line(lines)
    check(f"{name}: one session line in the journal", len(ends) == 1, lines)
    if ends:
        print("      " + ends[0])
        check(f"{name}: the line names the caller's port and the ending",
              f" port {port}," in ends[0] and ends[0].endswith(", " + how), ends[0])
    return unit


def quick_calls(n):
    """n calls one after another, each ended at once: Ctrl-C, IAC IP or a hang-up in turn, the
    caller waiting for nothing but the end."""
    ports = []
    refused = 0
    for i in range(n):
        s, port = call()
        kind = i % 3
        if kind == 0:
            s.sendall(b"\x03")
        elif kind == 1:
            s.sendall(bytes([IAC, IP]))
        if kind != 2:
            data, eof = read_to_end(s)
            if not data:
                refused += 1  # closed at once: more than MaxConnectionsPerSource were running
        s.close()
        ports.append((port, kind))
    check(f"{n} quick calls: every call was taken (none over the per-address limit)",
          refused == 0, f"{refused} closed unanswered")
    settle()
    deadline = time.monotonic() + WAIT
    while True:  # the journal may take a moment over the last lines
        ended = sessions("darerod")
        if all(ended.get(p, (0, 0, 0, False))[3] and ended[p][1] and ended[p][2]
               for p, _ in ports) or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    wrong = []
    without_line = []
    for port, kind in ports:
        unit, status, lines, gone = ended.get(port, (None, None, [], False))
        want = 255 if kind != 2 else 161
        if not exits(status, want):
            wrong.append((port, status))
        if len(session_line(lines)) != 1:
            without_line.append((port, lines))
    check(f"{n} quick calls: each ended with 255 (Ctrl-C, IAC IP) or 161 (hang-up)", not wrong,
          wrong[:5])
    check(f"{n} quick calls: each left one session line", not without_line, without_line[:3])


def application(name, alongside=False):
    """A whole coder's application over telnet: Down, Enter, the twelve answers, an essay line,
    the empty line that ends it, initials AB, Enter; then Esc leaves from the menu."""
    report = os.path.join(STATE, "AB-code.app")
    if os.path.exists(report):
        os.remove(report)
    s, port = call()
    data = read_until(s, shows_menu)
    check(f"{name}: the menu comes", shows_menu(data))
    s.sendall(DOWN)
    time.sleep(0.3)  # the menu takes one key a frame
    s.sendall(ENTER)
    data = read_until(s, lambda d: b"Handle" in d, data=data)
    check(f"{name}: the coder's form comes", b"Handle" in data)
    s.sendall(b"".join(a + ENTER for a in ANSWERS) + ESSAY + ENTER + ENTER)
    data = read_until(s, lambda d: b"initials" in d, data=data)
    check(f"{name}: the initials are asked for", b"initials" in data)
    if alongside:
        # A visitor loads the page and opens a session while the caller is at the initials.
        caller_uid = in_force(name, s, "darerod")
        web_files()
        w, _, head, _, frames = websocket()
        frames.pump(lambda f: shows_menu(f.payload))
        visitor_uid = in_force(name + ", the visitor", w, "darerod-web")
        check(f"{name}: the caller and the visitor run as the one user",
              caller_uid is not None and caller_uid == visitor_uid, (caller_uid, visitor_uid))
        w.sendall(ws_frame(2, b"\x03"))
        frames.pump(lambda f: f.close_code is not None)
        w.close()
    s.sendall(b"AB" + ENTER)
    deadline = time.monotonic() + WAIT
    while not os.path.exists(report) and time.monotonic() < deadline:
        time.sleep(0.05)
    written = check(f"{name}: {report} is written", os.path.exists(report))
    time.sleep(0.3)
    s.sendall(b"\x1b")
    _, eof = read_to_end(s, 30)
    check(f"{name}: the closing screen runs and the call ends", eof)
    s.close()
    unit, status, lines = unit_of(port, "darerod")
    check(f"{name}: it ended with status 0", exits(status, 0), status)
    ends = session_line(lines)
    check(f"{name}: one session line", len(ends) == 1, lines)
    if ends:
        print("      " + ends[0])
        check(f"{name}: it names the report and the ending",
              ends[0].endswith(', report "AB-code.app", left from the menu'), ends[0])
    if written:
        body = open(report, "rb").read()
        check(f"{name}: the report holds the answers and the essay",
              all(a in body for a in ANSWERS) and ESSAY in body)
        st = os.stat(report)
        check(f"{name}: the report is the session's own, mode 0600", st.st_mode & 0o777 == 0o600,
              oct(st.st_mode))
    return unit


def no_answer_in_journal():
    text = "\n".join(message(e) for t in ("darerod", "darerod-web") for e in journal(t + "@*"))
    # The answers too short to tell from a number in any other line are left out.
    leaked = [a for a in ANSWERS + [ESSAY] if len(a) > 3 and a.decode() in text]
    check("no form answer in the journal", not leaked, leaked)


# --- web ------------------------------------------------------------------------------------

def curl(path):
    p = subprocess.run(["curl", "-sv", "-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                        f"http://{WEB[0]}:{WEB[1]}{path}"], capture_output=True, text=True)
    return p.stdout, p.stderr


def web_files():
    for path, want in [("/", "text/html"), ("/telnet.js", "javascript"),
                       ("/xterm/xterm.js", "javascript"), ("/xterm/xterm.css", "text/css")]:
        out, _ = curl(path)
        code, _, ctype = out.partition(" ")
        check(f"web: GET {path} gives 200 ({ctype})", code == "200" and want in ctype, out)
    out, _ = curl("/nope")
    check("web: GET /nope gives 404", out.startswith("404"), out)


def ws_frame(opcode, payload):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Frames:
    """The server's frames (unmasked), taken apart as they arrive."""

    def __init__(self, sock, buffered):
        self.sock, self.buf = sock, buffered
        self.payload, self.close_code, self.eof = b"", None, False

    def pump(self, done, timeout=WAIT):
        self.sock.settimeout(0.2)
        deadline = time.monotonic() + timeout
        while not done(self) and time.monotonic() < deadline:
            while self.parse_one():
                pass
            if done(self) or self.eof:
                break
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.eof = True
                while self.parse_one():
                    pass
                break
            self.buf += chunk

    def parse_one(self):
        b = self.buf
        if len(b) < 2:
            return False
        opcode, n, at = b[0] & 0x0F, b[1] & 0x7F, 2
        if n == 126:
            if len(b) < 4:
                return False
            n, at = struct.unpack(">H", b[2:4])[0], 4
        elif n == 127:
            if len(b) < 10:
                return False
            n, at = struct.unpack(">Q", b[2:10])[0], 10
        if len(b) < at + n:
            return False
        body, self.buf = b[at:at + n], b[at + n:]
        if opcode in (0, 1, 2):
            self.payload += body
        elif opcode == 8:
            self.close_code = struct.unpack(">H", body[:2])[0] if len(body) >= 2 else 1005
        return True


def connect(to=WEB, source=None):
    """A TCP connection, from a loopback address of ours if given; over TLS to the proxy."""
    s = socket.create_connection(to, timeout=WAIT, source_address=(source, 0) if source else None)
    if to == PROXY:
        context = ssl.create_default_context(cafile=PROXY_CERTIFICATE)
        s = context.wrap_socket(s, server_hostname=PROXY_NAME)
    return s


def websocket(to=WEB, source=None):
    s = connect(to, source)
    port = s.getsockname()[1]
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /websocket HTTP/1.1\r\nHost: {to[0]}:{to[1]}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8023\r\n\r\n").encode())
    head = read_until(s, lambda d: b"\r\n\r\n" in d)
    head, _, rest = head.partition(b"\r\n\r\n")
    accept = base64.b64encode(hashlib.sha1(
        (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    return s, port, head.decode("latin-1"), accept, Frames(s, rest)


def websocket_session(ending, name):
    s, port, head, accept, frames = websocket()
    check(f"{name}: the upgrade gets 101", head.startswith("HTTP/1.1 101"), head.splitlines()[:1])
    check(f"{name}: with the right Sec-WebSocket-Accept", f"Sec-WebSocket-Accept: {accept}" in head)
    frames.pump(lambda f: shows_menu(f.payload))
    check(f"{name}: telnet bytes come in its messages, options first",
          frames.payload[:1] == bytes([IAC]))
    check(f"{name}: then the menu", shows_menu(frames.payload), f"{len(frames.payload)} bytes")
    if ending == "close":
        in_force(name, s, "darerod-web")
    if ending == "ctrl-c":
        s.sendall(ws_frame(2, b"\x03"))
        code, how = 255, "Ctrl-C"
    else:
        s.sendall(ws_frame(8, struct.pack(">H", 1001)))
        code, how = 161, "hung up"
    frames.pump(lambda f: f.close_code is not None)
    check(f"{name}: the program closes the WebSocket", frames.close_code is not None,
          frames.close_code)
    s.close()
    unit, status, lines = unit_of(port, "darerod-web")
    check(f"{name}: it ended with status {code}", exits(status, code), status)
    ends = session_line(lines)
    check(f"{name}: one session line", len(ends) == 1, lines)
    if ends:
        print("      " + ends[0])
        check(f"{name}: the line names the ending", ends[0].endswith(", " + how), ends[0])


# --- capacity ------------------------------------------------------------------------------

def unit_limit(name):
    return int(run("systemctl", "show", "-p", name, "--value", "darerod-web.socket").strip())


def page_root():
    """Where the recipe serves the page's files from: the installed page."""
    return re.search(r"^ *root (\S+);", open(RECIPE).read(), re.M).group(1)


def still_open(sock):
    """True while the other end has not closed the connection. A plain socket is peeked at; a
    TLS one (which cannot be) has what waits read and dropped."""
    tls = isinstance(sock, ssl.SSLSocket)
    sock.setblocking(False)
    try:
        while True:
            chunk = sock.recv(65536) if tls else sock.recv(1, socket.MSG_PEEK)
            if chunk == b"":
                return False
            if not tls:
                return True
    except (BlockingIOError, ssl.SSLWantReadError):
        return True
    except OSError:
        return False
    finally:
        sock.settimeout(WAIT)


def crowd(n, to, upgrade):
    """n connections from CROWD, each silent, or each an upgrade whose session then sits on
    the menu without a key; the ones still open a moment later (of the upgrades, those that
    got 101: a refusal may keep its connection open for the next request), and all of them."""
    held, taken = [], []
    for _ in range(n):
        try:
            if upgrade:
                s, _, head, _, _ = websocket(to, CROWD)
                if head.startswith("HTTP/1.1 101"):
                    taken.append(s)
            else:
                s = connect(to, CROWD)
                taken.append(s)
            held.append(s)
        except OSError:
            pass
    time.sleep(1.0)  # systemd closes those over the per-address limit at once
    return [s for s in taken if still_open(s)], held


def visitor_gets_the_menu(name, to):
    s, _, head, _, frames = websocket(to)
    check(f"{name}: the next visitor's upgrade gets 101", head.startswith("HTTP/1.1 101"),
          head.splitlines()[:1])
    frames.pump(lambda f: shows_menu(f.payload))
    check(f"{name}: and the menu", shows_menu(frames.payload), f"{len(frames.payload)} bytes")
    s.close()


def capacity_on_the_socket():
    """One address that opens 64 connections and sends nothing, or sits on 64 sessions, holds
    at most the socket's per-address share; a visitor from another address still gets in."""
    per_source = unit_limit("MaxConnectionsPerSource")
    total = unit_limit("MaxConnections")
    check(f"the socket's per-address limit ({per_source}) is well under its total ({total})",
          per_source * 2 <= total)
    for upgrade, what in ((False, "silent connections"), (True, "sessions without a key")):
        name = f"64 {what} from one address"
        open_ones, held = crowd(64, WEB, upgrade)
        check(f"{name}: at most {per_source} are kept", len(open_ones) <= per_source,
              f"{len(open_ones)} open")
        check(f"{name}: and {per_source} are", len(open_ones) >= per_source,
              f"{len(open_ones)} open")
        visitor_gets_the_menu(name, WEB)
        for s in held:
            s.close()
        settle()


def https_get(path, gzip):
    s = connect(PROXY)
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: {PROXY_NAME}\r\nConnection: close\r\n"
               + ("Accept-Encoding: gzip\r\n" if gzip else "") + "\r\n").encode())
    data, _ = read_to_end(s)
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def capacity_through_the_proxy():
    """The recipe's nginx serves the page's files itself, the gzip copies to a browser that
    takes them, and passes only sessions on; 64 silent connections or 64 sessions from one
    address leave the next visitor the page and a session."""
    before = set(sessions("darerod-web"))
    for path, file in (("/", "index.html"), ("/xterm/xterm.js", "xterm/xterm.js")):
        head, body = https_get(path, gzip=False)
        installed = open(f"{page_root()}/{file}", "rb").read()
        check(f"proxy: GET {path} gives the installed file", head.startswith("HTTP/1.1 200")
              and body == installed, head.splitlines()[:1])
        head, body = https_get(path, gzip=True)
        copy = open(f"{page_root()}/{file}.gz", "rb").read()
        check(f"proxy: GET {path} taking gzip gives its gzip copy",
              "Content-Encoding: gzip" in head and body == copy, head.splitlines()[:8])
    time.sleep(1.0)
    started = set(sessions("darerod-web")) - before
    check("proxy: no file reached darerod (no darerod-web instance started)", not started,
          sorted(started))
    visitor_gets_the_menu("proxy", PROXY)
    per_address = int(re.search(r"limit_conn darerod_sessions (\d+);",
                                open(RECIPE).read()).group(1))
    for upgrade, what in ((False, "silent connections"), (True, "sessions without a key")):
        name = f"proxy: 64 {what} from one address"
        open_ones, held = crowd(64, PROXY, upgrade)
        if upgrade:
            check(f"{name}: {per_address} get a session", len(open_ones) == per_address,
                  f"{len(open_ones)} open")
        head, _ = https_get("/", gzip=True)
        check(f"{name}: the next visitor gets the page", head.startswith("HTTP/1.1 200"),
              head.splitlines()[:1])
        visitor_gets_the_menu(name, PROXY)
        for s in held:
            s.close()
        settle()


def in_force(name, sock, template):
    """While the session runs: the sandbox stands around its process as the unit asks."""
    port = sock.getsockname()[1]
    out = run("systemctl", "list-units", "--plain", "--no-legend", "--no-pager",
              f"{template}@*:{port}.service")
    unit = out.split()[0] if out.split() else ""
    pid = run("systemctl", "show", "-p", "MainPID", "--value", unit).strip()
    if not check(f"{name}: the session runs as a unit with a process", pid not in ("", "0"),
                 unit):
        return None
    status = open(f"/proc/{pid}/status").read()
    field = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    uid = int(field["Uid"].split()[0])
    check(f"{name}: as a dynamic user (uid {uid})", 61184 <= uid <= 65519)
    owner = os.stat(STATE).st_uid
    check(f"{name}: the user who owns the state directory", uid == owner, owner)
    check(f"{name}: with no new privileges, a seccomp filter and no capabilities",
          field["NoNewPrivs"].strip() == "1" and field["Seccomp"].strip() == "2"
          and int(field["CapBnd"], 16) == 0, (field["NoNewPrivs"], field["Seccomp"],
                                              field["CapBnd"]))
    check(f"{name}: in a network namespace of its own",
          os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/1/ns/net"))
    check(f"{name}: in a mount namespace of its own",
          os.readlink(f"/proc/{pid}/ns/mnt") != os.readlink("/proc/1/ns/mnt"))
    cwd = os.readlink(f"/proc/{pid}/cwd")
    check(f"{name}: working in the state directory", cwd in ("/var/lib/private/darerod",
                                                             "/var/lib/darerod"), cwd)
    mounts = {}  # mount point: its options and its file system's, as the session sees them
    for line in open(f"/proc/{pid}/mountinfo"):
        fields = line.split()
        dash = fields.index("-")
        mounts[fields[4]] = fields[5].split(",") + fields[dash + 3].split(",")
    check(f"{name}: the file system read-only but for its own directories",
          "ro" in mounts.get("/", []) and "ro" in mounts.get("/usr", mounts.get("/", []))
          and "rw" in mounts.get("/var/lib/private/darerod", []),
          {k: mounts.get(k) for k in ("/", "/usr", "/var/lib/private/darerod")})
    proc = mounts.get("/proc", [])
    check(f"{name}: its /proc shows its own processes only",
          any(o in proc for o in ("hidepid=invisible", "hidepid=4")) and "subset=pid" in proc,
          proc)
    limits = open(f"/proc/{pid}/limits").read()
    check(f"{name}: at most 64 files open and 1 MB a file",
          any(line.startswith("Max open files") and line.split()[3:5] == ["64", "64"]
              for line in limits.splitlines())
          and any(line.startswith("Max file size") and line.split()[3] == str(1 << 20)
                  for line in limits.splitlines()), limits)
    controllers = "/sys/fs/cgroup/cgroup.controllers"
    have = open(controllers).read().split() if os.path.exists(controllers) else []
    if "memory" not in have or "pids" not in have:
        # The legacy hierarchy (whose controllers a container's systemd may not write), or a
        # host that keeps these controllers there: systemd has nothing to set the limits in.
        print(f"skip  {name}: MemoryMax and TasksMax (no memory and pids controllers here)")
    else:
        path = next(line.split(":", 2)[2].strip() for line in open(f"/proc/{pid}/cgroup")
                    if line.startswith("0::"))
        memory = open(f"/sys/fs/cgroup{path}/memory.max").read().strip()
        tasks = open(f"/sys/fs/cgroup{path}/pids.max").read().strip()
        check(f"{name}: in a cgroup of at most 64 MB and 4 tasks",
              memory == str(64 << 20) and tasks == "4", (memory, tasks))
    return uid


def telnet_client():
    """The telnet client in an 80 x 25 terminal named xterm: it tells its terminal type and
    window size, so the menu comes in UTF-8; Ctrl-C from its keyboard ends the call."""
    import fcntl
    import pty
    import termios
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        os.execvp("telnet", ["telnet", TELNET[0], str(TELNET[1])])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    data = b""
    deadline = time.monotonic() + WAIT
    while b"EXiT DaRErod" not in data and time.monotonic() < deadline:
        try:
            data += os.read(fd, 65536)
        except OSError:
            break
    check("telnet client: the menu comes", b"EXiT DaRErod" in data, data[-200:])
    check("telnet client: in UTF-8 (box glyphs as UTF-8)", b"\xe2\x96" in data)
    port = None
    out = run("systemctl", "list-units", "--plain", "--no-legend", "--no-pager", "darerod@*")
    if out.split():
        port = int(out.split()[0].rpartition(":")[2].removesuffix(".service"))
    os.write(fd, b"\x03")
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    _, wstatus = os.waitpid(pid, 0)
    check("telnet client: the call ends and the client with it",
          b"Connection closed by foreign host" in data, data[-200:])
    os.close(fd)
    if port is None:
        check("telnet client: its session unit was seen", False)
        return
    unit, status, lines = unit_of(port, "darerod")
    check("telnet client: it ended with status 255", exits(status, 255), status)
    ends = session_line(lines)
    check("telnet client: one session line", len(ends) == 1, lines)
    if ends:
        print("      " + ends[0])
        check("telnet client: with its terminal type, its size, UTF-8 and Ctrl-C",
              'terminal "xterm"' in ends[0].lower() and ", 80x25, UTF-8, " in ends[0]
              and ends[0].endswith(", Ctrl-C"), ends[0])


def main():
    subprocess.run(["systemd-analyze", "log-level", "debug"], check=True)
    try:
        left = settle()
        check("no session running before the checks", not left, left)
        check("no failed unit before the checks", not failed_units(), failed_units())

        telnet_client()
        settle()
        telnet_menu_then("ctrl-c", "telnet, Ctrl-C")
        telnet_menu_then("ip", "telnet, IAC IP")
        telnet_menu_then("hang-up", "telnet, hang-up")
        settle()
        check("no failed unit after those calls", not failed_units(), failed_units())

        quick_calls(50)
        left = settle()
        check("no session left after the quick calls", not left, left)
        check("no failed unit after the quick calls", not failed_units(), failed_units())

        application("application")
        settle()
        check("no failed unit after the application", not failed_units(), failed_units())

        web_files()
        websocket_session("close", "websocket, close")
        websocket_session("ctrl-c", "websocket, Ctrl-C")
        settle()
        check("no failed unit after the web checks", not failed_units(), failed_units())

        capacity_on_the_socket()
        capacity_through_the_proxy()
        settle()
        check("no failed unit after the crowds", not failed_units(), failed_units())

        # Both kinds of session write in the one reports directory, at the same time.
        application("application while a visitor is on", alongside=True)
        settle()
        check("no failed unit after both at once", not failed_units(), failed_units())

        no_answer_in_journal()
        left = settle()
        check("no session left at the end", not left, left)
        failed = failed_units()
        check("systemctl --failed is empty at the end", not failed, failed)
    finally:
        subprocess.run(["systemd-analyze", "log-level", "info"])
    print(f"{failures} failed" if failures else "all held")
    return min(failures, 100)


if __name__ == "__main__":
    sys.exit(main())
