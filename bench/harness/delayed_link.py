"""A link with a chosen delay between this host and a network namespace of
its own, for a server that should sit a network distance away.

The kernel here has no netem, so the delay comes from VDE: the namespace's
veth ends on a bridge with tap A, this side's address sits on a bridge with
tap B, and a vde_switch on A and a wirefilter between the switch and B carry
every frame, delayed in each direction so that the delays of a round trip
add up to the given milliseconds (the filter adds a little of its own:
round_trip_ms() measures what a round trip really takes).

Needs root and Debian's vde-switch and vde-wirefilter. Everything it makes
(namespace, links, the two processes) is removed again on close, and only
those processes are stopped.
"""

import ipaddress
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

PACKAGES = ("vde-switch", "vde-wirefilter")

# One-byte echo, run in the namespace to measure the round trip.
_ECHO = """
import socket, sys
server = socket.create_server((sys.argv[1], int(sys.argv[2])))
connection, _ = server.accept()
connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
while data := connection.recv(1):
    connection.sendall(data)
"""


def available():
    """Why the link cannot be made here, or None when it can."""
    if os.geteuid() != 0:
        return "the delayed link needs root"
    for tool in ("ip", "vde_switch", "wirefilter"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    return None


def install_packages():
    missing = [p for p in PACKAGES if subprocess.run(["dpkg-query", "-W", p], capture_output=True).returncode]
    if missing and os.geteuid() == 0:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-qq", *missing], env=env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _free_subnet():
    """A /24 of 10.0.0.0/8 that no route of this host touches."""
    routes = subprocess.run(["ip", "-4", "route", "show", "table", "all"], capture_output=True, text=True).stdout
    used = []
    for line in routes.splitlines():
        word = line.split()[0] if line.split() else ""
        if word in ("local", "broadcast") and len(line.split()) > 1:
            word = line.split()[1]
        try:
            used.append(ipaddress.ip_network(word, strict=False))
        except ValueError:
            continue
    for _ in range(100):
        candidate = ipaddress.ip_network(f"10.{random.randrange(200, 250)}.{random.randrange(1, 255)}.0/24")
        if not any(candidate.overlaps(net) for net in used if net.prefixlen > 0):
            return candidate
    raise RuntimeError("no free 10.x.y.0/24 subnet for the delayed link")


class DelayedLink:
    """The namespace `namespace`, reached at `server_address` through a link
    whose delays add up to `round_trip_ms` whole milliseconds, split between
    the two directions (wirefilter takes whole milliseconds)."""

    def __init__(self, round_trip_ms):
        self.delays = (-(-round_trip_ms // 2), round_trip_ms // 2)  # there, back
        tag = uuid.uuid4().hex[:5]
        self.namespace = f"cmbench-{tag}"
        self.veth_host, self.veth_server = f"cm{tag}vh", f"cm{tag}vs"
        self.bridge_server, self.bridge_host = f"cm{tag}bs", f"cm{tag}bh"
        self.tap_a, self.tap_b = f"cm{tag}ta", f"cm{tag}tb"
        subnet = _free_subnet()
        hosts = list(subnet.hosts())
        self.host_address, self.server_address = str(hosts[0]), str(hosts[1])
        self.prefix = subnet.prefixlen
        self.dir = tempfile.mkdtemp(prefix="credit-migrate-link-")
        self._switch_pid = None
        self._filter = None
        self._made = []  # links to delete, in order

    def _ip(self, *args):
        subprocess.run(["ip", *args], check=True, capture_output=True)

    def open(self):
        try:
            self._ip("netns", "add", self.namespace)
            self._ip("link", "add", self.veth_host, "type", "veth", "peer", "name", self.veth_server)
            self._made.append(self.veth_host)
            self._ip("link", "set", self.veth_server, "netns", self.namespace)
            self._ip("-n", self.namespace, "addr", "add", f"{self.server_address}/{self.prefix}",
                     "dev", self.veth_server)
            self._ip("-n", self.namespace, "link", "set", self.veth_server, "up")
            self._ip("-n", self.namespace, "link", "set", "lo", "up")
            for bridge in (self.bridge_server, self.bridge_host):
                self._ip("link", "add", bridge, "type", "bridge")
                self._made.append(bridge)
            for tap in (self.tap_a, self.tap_b):
                self._ip("tuntap", "add", tap, "mode", "tap")
                self._made.append(tap)
            self._ip("link", "set", self.veth_host, "master", self.bridge_server)
            self._ip("link", "set", self.tap_a, "master", self.bridge_server)
            self._ip("link", "set", self.tap_b, "master", self.bridge_host)
            self._ip("addr", "add", f"{self.host_address}/{self.prefix}", "dev", self.bridge_host)
            for link in (self.veth_host, self.tap_a, self.tap_b, self.bridge_server, self.bridge_host):
                self._ip("link", "set", link, "up")
            self._start_vde()
            self._wait_for_reach()
        except Exception:
            self.close()
            raise
        return self

    def _start_vde(self):
        sock = os.path.join(self.dir, "switch")
        pidfile = os.path.join(self.dir, "switch.pid")
        with open(os.path.join(self.dir, "switch.log"), "wb") as log:
            subprocess.run(["vde_switch", "--daemon", "--hub", "--tap", self.tap_a, "--sock", sock,
                            "--pidfile", pidfile], stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        for _ in range(100):
            if os.path.exists(pidfile):
                with open(pidfile) as f:
                    text = f.read().strip()
                if text:
                    self._switch_pid = int(text)
                    break
            time.sleep(0.05)
        # wirefilter ends when its standard input does; `sleep infinity`
        # keeps it open. A session of its own, so that close() ends both.
        with open(os.path.join(self.dir, "filter.log"), "wb") as log:
            self._filter = subprocess.Popen(
                ["sh", "-c", f"sleep infinity | wirefilter -v {sock}:tap://{self.tap_b}"
                             f" -d LR{self.delays[0]} -d RL{self.delays[1]}"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)

    def _wait_for_reach(self, timeout=20):
        self.round_trip_ms(samples=1, timeout=timeout)

    def round_trip_ms(self, samples=50, timeout=20):
        """The median round trip of one small TCP message to an echo server
        in the namespace, in milliseconds."""
        port = 27999
        echo = subprocess.Popen(
            [*self.run_prefix(), sys.executable, "-c", _ECHO, self.server_address, str(port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + timeout
            while True:
                try:
                    connection = socket.create_connection((self.server_address, port), timeout=2)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"the delayed link to {self.server_address} did not come up")
                    time.sleep(0.2)
            with connection:
                connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                times = []
                for _ in range(samples):
                    start = time.perf_counter()
                    connection.sendall(b"x")
                    connection.recv(1)
                    times.append((time.perf_counter() - start) * 1000)
            return statistics.median(times)
        finally:
            echo.kill()
            echo.wait()

    def run_prefix(self):
        """A command prefix that runs a program inside the namespace."""
        return ["ip", "netns", "exec", self.namespace]

    def close(self):
        if self._filter is not None:
            try:
                os.killpg(self._filter.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self._filter.wait()
            self._filter = None
        if self._switch_pid is not None:
            try:
                os.kill(self._switch_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self._switch_pid = None
        for link in reversed(self._made):
            subprocess.run(["ip", "link", "del", link], capture_output=True)
        self._made = []
        subprocess.run(["ip", "netns", "del", self.namespace], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
