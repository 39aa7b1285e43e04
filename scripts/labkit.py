"""A private lab network for the measuring scripts (fault-lab, perf-lab).

Everything runs in network namespaces made here: a bridge, the program's
namespace (its own system D-Bus and avahi-daemon in a private mount namespace),
board namespaces. Broadcast and multicast never leave the bridge. Every process
is started here and ended here by its pid, and every namespace is deleted, on
every exit path (normal end, exception, SIGINT, SIGTERM).
"""

import atexit
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")

# The lab itself: namespaces, veth, bridge, /etc/netns files, Avahi
# configuration and the X display come from scripts/lab-net, the daemons inside
# a namespace from scripts/lab-env, as for every other lab of the project.
LAB_NET = os.path.join(ROOT, "scripts/lab-net")
LAB_ENV = os.path.join(ROOT, "scripts/lab-env")


def lab_net(*args):
    """One step of scripts/lab-net (see its --help)."""
    subprocess.run([LAB_NET] + [str(a) for a in args], check=True)


def private_x11():
    """Runs this script again (same pid) where /tmp/.X11-unix is its own, so that
    the lab's Xvfb cannot take another lab's display. Returns once it is so."""
    if os.environ.get("LAB_NET_PRIVATE_X11") != "in:%d" % os.getpid():
        sys.stdout.flush()
        sys.stderr.flush()
        os.execv(LAB_NET, [LAB_NET, "private-x11", sys.executable] + sys.argv)


def log(msg):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


class Proc:
    """A process of the lab, with its output collected line by line and time-stamped."""

    def __init__(self, argv, env=None, name="proc", keep_lines=True):
        self.name = name
        self.lines = []  # (epoch seconds, text)
        self.keep_lines = keep_lines
        self.cond = threading.Condition()
        self.popen = subprocess.Popen(
            argv,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            env=env,
            start_new_session=True,
        )
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.popen.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                if self.keep_lines or len(self.lines) < 2000:
                    self.lines.append((time.time(), line))
                self.cond.notify_all()

    def wait_line(self, pred, timeout):
        end = time.time() + timeout
        with self.cond:
            while True:
                for stamp, line in self.lines:
                    if pred(line):
                        return stamp, line
                left = end - time.time()
                if left <= 0 or self.popen.poll() is not None:
                    return None
                self.cond.wait(min(left, 0.2))

    def find_lines(self, pred, since=0.0):
        with self.cond:
            return [(s, l) for s, l in self.lines if s >= since and pred(l)]

    def alive(self):
        return self.popen.poll() is None

    def stop(self):
        if self.popen.poll() is None:
            try:
                os.kill(self.popen.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(3)
            except subprocess.TimeoutExpired:
                # Its own session: the group id is this child's pid.
                try:
                    os.killpg(self.popen.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.popen.wait(3)


LABS = []


def _teardown_all():
    for lab in reversed(LABS):
        lab.teardown()


def _on_signal(signum, _frame):
    _teardown_all()
    sys.exit(128 + signum)


class Lab:
    def __init__(self, tag):
        if os.geteuid() != 0:
            sys.exit("%s: needs root to create network namespaces" % tag)
        for tool in ("ip", "unshare", "dbus-daemon", "avahi-daemon", "Xvfb"):
            if shutil.which(tool) is None:
                sys.exit("%s: %s is not installed (scripts/install-deps)" % (tag, tool))
        if not LABS:
            private_x11()
        self.tag = tag
        self.namespaces = []
        self.procs = []
        self.count = 0
        self.dir = tempfile.mkdtemp(prefix="tolvo-%s." % tag)
        os.chmod(self.dir, 0o700)
        self._down = False
        lab_net("leftovers")
        LABS.append(self)
        if len(LABS) == 1:
            atexit.register(_teardown_all)
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(sig, _on_signal)
        self.bridge = self._name()
        lab_net("bridge", self.bridge)

    def _name(self):
        # Recorded before it is made, so that a half-made one is removed too.
        name = "tolvo%d-%s-%d" % (os.getpid(), self.tag, self.count)
        self.count += 1
        self.namespaces.append(name)
        return name

    def ns(self):
        name = self._name()
        lab_net("ns", name)
        return name

    def attach(self, ns, addrs, ifname="eth0"):
        """Plugs ns into the bridge with the given addresses (CIDR) on ifname,
        which takes everything of ns (limited broadcast too)."""
        lab_net("attach", self.bridge, ns, ifname, *([addrs] if isinstance(addrs, str) else addrs))
        lab_net("route", ns, ifname)

    def avahi(self, ns, host, dbus, service=None):
        """The configuration of an avahi-daemon in ns (with D-Bus for the program's,
        without for a board's); service: a name it publishes as _http._tcp."""
        lab_net("avahi", ns, host, "yes" if dbus else "no", "eth0", *([service] if service else []))

    def spawn(self, ns, argv, env=None, name="proc", keep_lines=True):
        p = Proc(["ip", "netns", "exec", ns] + argv, env=env, name=name, keep_lines=keep_lines)
        self.procs.append(p)
        return p

    def spawn_env(self, ns, argv, dbus=False, avahi=False, env=None, name="env"):
        """argv (or nothing: the daemons alone) in ns with a private system D-Bus
        and avahi-daemon, which log to the lab's daemons.log."""
        daemons = ["--dbus"] if dbus else []
        daemons += ["--avahi"] if avahi else []
        log = os.path.join(self.dir, "daemons.log")
        return self.spawn(ns, ["unshare", "-m", LAB_ENV] + daemons + ["--log", log, "--"] + argv, env=env, name=name)

    def spawn_root(self, argv, name="proc"):
        p = Proc(argv, name=name)
        self.procs.append(p)
        return p

    def teardown(self):
        if self._down:
            return
        self._down = True
        for p in reversed(self.procs):
            try:
                p.stop()
            except Exception as e:  # keep tearing down
                log("stopping %s: %s" % (p.name, e))
        if self.namespaces:
            subprocess.run([LAB_NET, "remove"] + list(reversed(self.namespaces)), capture_output=True)
        if os.environ.get("LABKIT_KEEP"):
            log("files kept in %s" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class Xvfb:
    """The lab's private X display (scripts/lab-net xvfb), ended with the lab."""

    def __init__(self, lab):
        self.lab = lab
        self.proc = None
        self.name = None

    def display(self):
        """The display (":N"); a new server first if the last one has ended."""
        if self.proc is not None and self.proc.alive():
            return self.name
        if self.proc is not None:
            log("the X server on %s has ended; starting another" % self.name)
        self.proc = self.lab.spawn_root([LAB_NET, "xvfb"], name="Xvfb")
        got = self.proc.wait_line(lambda l: l.strip().isdigit(), 10)
        if got is None:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + got[1].strip()
        return self.name


def start_xvfb(lab):
    """A private Xvfb, ended with lab; returns its display (":N")."""
    return Xvfb(lab).display()


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=1)


def board(name, ip, **extra):
    b = {
        "name": name,
        "board_type": "Gorlen X2",
        "firmware": "2.4.0",
        "ip": ip,
        "mac": "02:77:%02x:%02x:%02x:%02x" % tuple(int(x) for x in ip.split(".")),
        "uptime": 3600,
        "frame_rate": 29.97,
    }
    b.update(extra)
    return b


class BoardSim:
    """board-sim playing the given boards on one interface of one namespace."""

    def __init__(self, lab, boards, path, prefix=24, events=True, name="board-sim", ready_timeout=20):
        self.lab = lab
        self.ns = lab.ns()
        lab.attach(self.ns, ["%s/%d" % (b["ip"], prefix) for b in boards])
        self.config = os.path.join(lab.dir, "%s-%d.json" % (name, len(lab.procs)))
        write_json(self.config, {"presence_port": 2405, "boards": boards})
        argv = [path, "--config", self.config] + (["--events"] if events else [])
        self.proc = lab.spawn(self.ns, argv, name=name)
        if self.proc.wait_line(lambda l: l.startswith("ready"), ready_timeout) is None:
            raise RuntimeError("board-sim did not get ready: %s" % self.proc.lines[-5:])

    def probe_times(self, since=0.0):
        return [s for s, _ in self.proc.find_lines(lambda l: l.startswith("probe "), since)]


class Program:
    """The real program in its own namespace, window on Xvfb, test control on."""

    def __init__(self, lab, path, addr, display, extra_env=None, launch=()):
        """launch: a command that starts the program, which it gets as its arguments."""
        self.lab = lab
        self.ns = lab.ns()
        lab.attach(self.ns, addr)
        lab.avahi(self.ns, "tolvo-app", dbus=True)
        self.control = os.path.join(lab.dir, "control-%d.sock" % len(lab.procs))
        env = dict(os.environ)
        env.update(
            DISPLAY=display,
            GDK_BACKEND="x11",
            NO_AT_BRIDGE="1",
            GSETTINGS_BACKEND="memory",
            DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/tolvo-lab-bus",
            TOLVO_TEST_CONTROL=self.control,
        )
        env.pop("XAUTHORITY", None)
        env.update(extra_env or {})
        self.started = time.time()
        self.comm = os.path.basename(path)[:15]  # the kernel's name of the process
        self.proc = lab.spawn_env(self.ns, list(launch) + [path], dbus=True, avahi=True, env=env, name="program")
        self.pid = None
        self.web_pid = None

    def find_pids(self, timeout=20):
        """The program's own pid, and its web process's, below the launcher."""
        end = time.time() + timeout
        while time.time() < end:
            tree = children_tree()
            for pid in descendants(tree, self.proc.popen.pid):
                comm = read_comm(pid)
                if comm == getattr(self, "comm", "corvanel-tolvo"):
                    self.pid = pid
                if comm.startswith("WebKitWebProces"):
                    self.web_pid = pid
            if self.pid and self.web_pid:
                return True
            time.sleep(0.05)
        return self.pid is not None

    def wait_control(self, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            if os.path.exists(self.control):
                try:
                    if self.eval("return document.readyState === 'complete' && !!window.__TOLVO__", 5):
                        return True
                except (OSError, RuntimeError, ValueError):
                    pass
            if not self.proc.alive():
                return False
            time.sleep(0.05)
        return False

    def eval(self, body, timeout=10):
        """Runs a function body in the page; a promise is awaited. Returns its JSON value."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(self.control)
            s.sendall((json.dumps({"op": "eval", "body": body}) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        answer = json.loads(data.decode())
        if not answer.get("ok"):
            raise RuntimeError(answer.get("error", "eval failed"))
        return answer.get("value")

    def alive(self):
        return self.pid is not None and os.path.exists("/proc/%d" % self.pid)


def children_tree():
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2 :].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def descendants(tree, pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in tree.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def read_comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def udp_receive_drops(ns, port=2405):
    """Datagrams the kernel dropped for want of receive-buffer room in ns:
    {"namespace": Udp RcvbufErrors of the whole namespace, "socket": the
    drops of the socket bound to port (ss's d field), "rcvbuf": that socket's
    granted buffer}; a value is None where it cannot be read."""
    out = {"namespace": None, "socket": None, "rcvbuf": None}
    try:
        snmp = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"],
                              capture_output=True, text=True, timeout=10).stdout
        rows = [l.split() for l in snmp.splitlines() if l.startswith("Udp:")]
        if len(rows) >= 2 and "RcvbufErrors" in rows[0]:
            out["namespace"] = int(rows[1][rows[0].index("RcvbufErrors")])
        ss = subprocess.run(["ip", "netns", "exec", ns, "ss", "-uamnH", "sport = :%d" % port],
                            capture_output=True, text=True, timeout=10).stdout
        for field in re.findall(r"skmem:\(([^)]*)\)", ss)[:1]:
            for item in field.split(","):
                if item.startswith("d") and item[1:].isdigit():
                    out["socket"] = int(item[1:])
                elif item.startswith("rb") and item[2:].isdigit():
                    out["rcvbuf"] = int(item[2:])
    except (OSError, subprocess.SubprocessError, ValueError):
        pass
    return out


def snmp(ns, proto, field):
    """One counter of /proc/net/snmp as the namespace ns sees it, or None."""
    try:
        text = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"], capture_output=True,
                              text=True, check=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    rows = [l.split() for l in text.splitlines() if l.startswith(proto + ":")]
    if len(rows) < 2 or field not in rows[0]:
        return None
    return int(rows[1][rows[0].index(field)])


def cpu_ticks(pid):
    """utime + stime of the process (all its threads), in clock ticks; None once gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2 :].split()
    return int(fields[11]) + int(fields[12])


def thread_ticks(pid):
    """{thread name: utime + stime in clock ticks} of the process's threads (same names summed)."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1 : stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2 :].split()
        out[name] = out.get(name, 0) + int(fields[11]) + int(fields[12])
    return out


def memory_kib(pid):
    """(VmRSS, VmHWM) in KiB."""
    rss = hwm = None
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
    except OSError:
        pass
    return rss, hwm


class Sampler:
    """Samples CPU and RSS of some processes every period seconds in a thread."""

    def __init__(self, pids, period=0.5):
        self.pids = dict(pids)  # label -> pid
        self.period = period
        self.samples = []  # (t, {label: (ticks, rss_kib)})
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self._stop.is_set():
            t = time.time()
            row = {}
            for label, pid in self.pids.items():
                row[label] = (cpu_ticks(pid), memory_kib(pid)[0])
            self.samples.append((t, row))
            self._stop.wait(self.period)

    def stop(self):
        self._stop.set()
        self.thread.join()

    def cpu_percent(self, label, t0=None, t1=None):
        """Average CPU of one core, in percent, between t0 and t1."""
        rows = [(t, r[label][0]) for t, r in self.samples if r[label][0] is not None]
        rows = [(t, c) for t, c in rows if (t0 is None or t >= t0) and (t1 is None or t <= t1)]
        if len(rows) < 2:
            return None
        (ta, ca), (tb, cb) = rows[0], rows[-1]
        return 100.0 * (cb - ca) / CLK_TCK / (tb - ta)

    def peak_cpu_percent(self, label, window=1.0):
        """The highest CPU over any span of at least window seconds between two samples."""
        rows = [(t, r[label][0]) for t, r in self.samples if r[label][0] is not None]
        peak, j = 0.0, 0
        for i in range(len(rows)):
            # j: the latest sample at least window before sample i.
            while j + 1 < i and rows[i][0] - rows[j + 1][0] >= window:
                j += 1
            span = rows[i][0] - rows[j][0]
            if i > j and span >= window:
                peak = max(peak, 100.0 * (rows[i][1] - rows[j][1]) / CLK_TCK / span)
        return peak

    def rss_series(self, label):
        return [(t, r[label][1]) for t, r in self.samples if r[label][1] is not None]


def default_paths(args_program, args_sim):
    program = args_program or os.path.join(ROOT, "build/e2e/app/corvanel-tolvo")
    sim = args_sim or os.path.join(ROOT, "build/default/tools/board-sim/board-sim")
    if not os.path.exists(sim):
        sim = os.path.join(ROOT, "build/e2e/tools/board-sim/board-sim")
    for p in (program, sim):
        if not os.access(p, os.X_OK):
            sys.exit("no executable %s (build the e2e preset: cmake --preset e2e && cmake --build --preset e2e)" % p)
    return program, sim


def ip_of(i, base="10.78"):
    """The i-th board address (0-based) in base.0.0/16, from base.1.1 on."""
    n = i + 256 + 1
    return "%s.%d.%d" % (base, n // 256, n % 256)


def median(xs):
    xs = sorted(xs)
    if not xs:
        return None
    m = len(xs) // 2
    return xs[m] if len(xs) % 2 else (xs[m - 1] + xs[m]) / 2


def figure(name, value, limit, unit, better="lower"):
    """One figure line: value, limit, ratio to the limit, pass/miss."""
    if value is None:
        print("%-58s  n/a (not measured)" % name, flush=True)
        return False
    ratio = value / limit if limit else float("inf")
    ok = ratio <= 1.0 if better == "lower" else ratio >= 1.0
    print("%-58s %10.3f %-3s limit %8.3f %-3s ratio %6.3f  %s" % (name, value, unit, limit, unit, ratio, "ok" if ok else "MISS"), flush=True)
    return ok
