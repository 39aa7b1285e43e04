#!/usr/bin/env python3
"""Misbehaving peers for the fault lab. Each mode is bounded in count and time and
ends by itself; each refuses to run outside a private network namespace.

  fault_peers.py flood  --target IP [--rate 10000] [--seconds 30]
      malformed datagrams to IP:2405 (random bytes, wrong magic, wrong version,
      wrong type, cut announcements, probes), rate per second, for seconds.
  fault_peers.py macs   --ip IP [--count 1000] [--seconds 600]
      answers every presence probe with count announcements from IP, each with
      its own MAC address.
  fault_peers.py wsflood --ip IP [--seconds 600] [--messages 200000] [--flood-seconds S]
      a board on IP:80 that offers an update, accepts the start and, on /ws,
      floods the client with progress reports and junk, as fast as it takes them,
      for at most S seconds (default: --seconds), then reports "finished" and
      closes the WebSocket. It keeps answering HTTP for --seconds.
  fault_peers.py tarpit --ip IP [--port 80] [--seconds 60]
      accepts every TCP connection to IP:port and never answers; reports how
      many it accepted and how many were open at once.
  fault_peers.py lldpflood --ifname IF --names IP [--rate 2000] [--seconds 15]
      one LLDP frame naming IP as its management address, sent onto IF rate
      times a second for seconds.
  fault_peers.py spoof --first IP --count N --target IP [--rounds 30] [--period 5]
      N boards announced to the target from N consecutive addresses from
      --first on (which this namespace holds), each round of N in batches from
      one socket, a round every period seconds.
  fault_peers.py announce --target IP --names IP --mac MAC --host NAME [--rate 5] [--seconds 22] [--from IP]
      announcements naming IP under MAC and NAME, rate a second, to the
      target; with --from sent from that source address (a raw socket).
  fault_peers.py state --ip IP --says TEXT [--firmware TEXT] [--seconds 600]
      a board on IP:80 whose system state gives TEXT as its address (and
      TEXT as its firmware version).
"""

import argparse
import base64
import hashlib
import json
import os
import ipaddress
import random
import resource
import select
import signal
import socket
import struct
import sys
import threading
import time

MAGIC = b"CORVANEL"
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux's value, where Python lacks the name
# RFC 6455: the key a WebSocket server hashes with the client's Sec-WebSocket-Key.
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def require_lab_namespace():
    """Only inside a lab namespace (one of `ip netns`, named tolvo...)."""
    me = os.stat("/proc/self/ns/net")
    try:
        names = os.listdir("/run/netns")
    except OSError:
        names = []
    for name in names:
        try:
            st = os.stat(os.path.join("/run/netns", name))
        except OSError:
            continue
        if name.startswith("tolvo") and (st.st_dev, st.st_ino) == (me.st_dev, me.st_ino):
            return
    sys.exit("fault_peers: refusing to run outside a lab network namespace")


def announcement(host, board_type, firmware, ip, mac):
    b = bytearray(137)
    b[0:8] = MAGIC
    b[8:12] = struct.pack("<I", 1)
    b[12:16] = struct.pack("<I", 0x1005)
    for off, width, text in ((16, 32, host), (48, 32, board_type), (80, 32, firmware), (112, 16, ip)):
        raw = text.encode()[:width]
        b[off : off + len(raw)] = raw
    b[131:137] = mac
    return bytes(b)


def malformed(rng):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.randbytes(rng.randrange(0, 1500))
    if kind == 1:  # wrong magic, right size
        return b"CORVANEX" + rng.randbytes(129)
    if kind == 2:  # wrong version
        return MAGIC + struct.pack("<II", 7, 0x1005) + rng.randbytes(121)
    if kind == 3:  # a probe's type in an announcement's size
        return MAGIC + struct.pack("<II", 1, 0x1006) + rng.randbytes(121)
    if kind == 4:  # an announcement cut short
        return announcement("cut", "Gorlen X2", "2.4.0", "10.78.9.9", rng.randbytes(6))[: rng.randrange(0, 137)]
    if kind == 5:  # a probe (the program ignores probes)
        return MAGIC + struct.pack("<II", 1, 0x1006)
    return b""


def flood(args):
    rng = random.Random(2405)
    pool = [malformed(rng) for _ in range(4096)]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    target = (args.target, 2405)
    sent = errors = 0
    start = time.monotonic()
    end = start + args.seconds
    total = int(args.rate * args.seconds)
    while sent + errors < total:
        now = time.monotonic()
        if now >= end + 1.0:
            break
        due = int((now - start) * args.rate) + 1
        while sent + errors < min(due, total):
            try:
                s.sendto(pool[(sent + errors) & 4095], target)
                sent += 1
            except OSError:
                errors += 1
        time.sleep(0.001)
    took = time.monotonic() - start
    print("flood sent %d datagrams in %.1f s (%.0f/s), %d send errors" % (sent, took, sent / took, errors), flush=True)


def macs(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 2405))
    s.settimeout(0.5)
    answers = [
        announcement("many-macs", "Gorlen X2", "2.4.0", args.ip, bytes([0x06, 0x10, 0, 0, i >> 8, i & 0xFF]))
        for i in range(args.count)
    ]
    print("ready", flush=True)
    end = time.monotonic() + args.seconds
    probes = 0
    while time.monotonic() < end:
        try:
            data, peer = s.recvfrom(2048)
        except socket.timeout:
            continue
        if len(data) == 16 and data[:8] == MAGIC and data[12:16] == struct.pack("<I", 0x1006):
            probes += 1
            for a in answers:
                try:
                    s.sendto(a, peer)
                except OSError:
                    pass
            print("probe %d answered with %d announcements" % (probes, len(answers)), flush=True)


def system_state(ip, firmware=None):
    state = {
        "board_model": "Gorlen X2",
        "uptime": 100,
        "frame_rate": 25,
        "network": {"ethernet": {"connected": True, "ip_address": ip}},
        "ota": {
            "current_firmware_version": "2.4.0",
            "available_firmware_version": "2.5.0",
            "updatable": [],
        },
    }
    if firmware:
        state["ota"]["updatable"] = [{"current_firmware_version": firmware, "available_firmware_version": firmware}]
    return json.dumps(state).encode()


def ws_frame(payload, opcode=1):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


def serve_ws_client(conn, ip, args, stats):
    conn.settimeout(10)
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    method, path = (lines[0].split() + ["", ""])[:2]
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    if path == "/ws" and headers.get("upgrade", "").lower() == "websocket":
        accept = base64.b64encode(hashlib.sha1((headers.get("sec-websocket-key", "") + WS_GUID).encode()).digest()).decode()
        resp = (
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: corvanel\r\n\r\n" % accept
        )
        conn.sendall(resp.encode())
        stats["ws"] += 1
        # A small send buffer, as a board has: the flood follows the pace at
        # which the client reads instead of waiting for megabytes to drain, and
        # the time-out only ends a client that has stopped reading.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32768)
        conn.settimeout(60)
        junk = [b"not json", b'{"x":1}', b'{"ota":{"state":5}}', b'{"ota":{}}']
        end = time.monotonic() + (args.flood_seconds or args.seconds)
        batch = []
        queued = 0  # messages built
        sent = 0  # messages the kernel took
        how = "finished, then Close"
        try:
            while queued < args.messages and time.monotonic() < end:
                batch.append(ws_frame(json.dumps({"ota": {"state": "updating", "progress": queued % 100, "total": 100}}).encode()))
                batch.append(ws_frame(junk[(queued // 2) % 4]))
                queued += 2
                if len(batch) >= 64:
                    conn.sendall(b"".join(batch))
                    sent, batch = queued, []
            # The update is over: the last report, then a normal Close (code 1000).
            batch.append(ws_frame(b'{"ota":{"state":"finished","progress":100,"total":100}}'))
            batch.append(ws_frame(struct.pack("!H", 1000), opcode=8))
            conn.sendall(b"".join(batch))
            sent = queued + 1
        except OSError as e:
            how = "stopped: %s" % (e.strerror or e.__class__.__name__)
        stats["messages"] += sent
        print("ws flood: %d messages sent, %s" % (sent, how), flush=True)
        return
    if method == "GET" and path == "/system_state":
        body = system_state(ip)
    elif method == "POST" and path == "/gorlen_ota/start_update":
        body = b'{"status":"started"}'
        stats["starts"] += 1
        print("start", flush=True)
    else:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return
    conn.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
        % len(body)
        + body
    )


def wsflood(args):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.ip, 80))
    srv.listen(64)
    srv.settimeout(0.5)
    stats = {"ws": 0, "messages": 0, "starts": 0}
    print("ready", flush=True)
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue

        def run(c=conn):
            try:
                serve_ws_client(c, args.ip, args, stats)
            except OSError:
                pass
            finally:
                c.close()

        threading.Thread(target=run, daemon=True).start()


def tarpit(args):
    # Room for every connection a peer may be made to open.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.ip, args.port))
    srv.listen(4096)
    srv.setblocking(False)
    held = []
    accepted = most = 0
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    print("ready", flush=True)
    end = time.monotonic() + args.seconds
    while not stop and time.monotonic() < end:
        r, _, _ = select.select([srv] + held[-500:], [], [], 0.2)
        for s in r:
            if s is srv:
                while True:
                    try:
                        conn, _ = srv.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    conn.setblocking(False)
                    held.append(conn)
                    accepted += 1
            else:  # read what the client says; a closed one goes
                try:
                    if not s.recv(65536):
                        held.remove(s)
                        s.close()
                except OSError:
                    held.remove(s)
                    s.close()
        most = max(most, len(held))
    print("tarpit %s:%d accepted %d connections, at most %d open at once"
          % (args.ip, args.port, accepted, most), flush=True)


def lldp_frame(chassis, name, description, mgmt_ip):
    def tlv(kind, value):
        return struct.pack("!H", kind << 9 | len(value)) + value

    f = b"\x01\x80\xc2\x00\x00\x0e" + chassis + b"\x88\xcc"
    f += tlv(1, b"\x04" + chassis)
    f += tlv(2, b"\x05eth0")
    f += tlv(3, struct.pack("!H", 120))
    f += tlv(5, name.encode())
    f += tlv(6, description.encode())
    f += tlv(8, b"\x05\x01" + socket.inet_aton(mgmt_ip) + b"\x02\x00\x00\x00\x01\x00")
    f += tlv(0, b"")
    return f.ljust(60, b"\0")


def lldpflood(args):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((args.ifname, 0))
    frame = lldp_frame(b"\x02\x66\x66\x66\x66\x01", "flood", "Gorlen X2, 2.4.0", args.names)
    sent = errors = 0
    start = time.monotonic()
    total = int(args.rate * args.seconds)
    while sent + errors < total and time.monotonic() < start + args.seconds + 1.0:
        due = min(total, int((time.monotonic() - start) * args.rate) + 1)
        while sent + errors < due:
            try:
                s.send(frame)
                sent += 1
            except OSError:
                errors += 1
        time.sleep(0.002)
    took = time.monotonic() - start
    print("lldp flood sent %d frames naming %s in %.1f s (%.0f/s), %d send errors"
          % (sent, args.names, took, sent / took, errors), flush=True)


def spoof(args):
    first = int(ipaddress.IPv4Address(args.first))
    addrs = [str(ipaddress.IPv4Address(first + i)) for i in range(args.count)]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    target = (args.target, 2405)
    # One socket for all: each datagram names its source in IP_PKTINFO.
    batch = []
    for i, a in enumerate(addrs):
        data = announcement("spoof-%05d" % i, "Gorlen X2", "2.4.0", a,
                            bytes([0x06, 0x55, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF, 0x01]))
        pktinfo = struct.pack("@I4s4s", 0, socket.inet_aton(a), b"\0\0\0\0")
        batch.append((data, [(socket.IPPROTO_IP, IP_PKTINFO, pktinfo)]))
    print("ready", flush=True)
    sent = errors = 0
    for r in range(args.rounds):
        t0 = time.monotonic()
        for n, (data, anc) in enumerate(batch):
            try:
                s.sendmsg([data], anc, 0, target)
                sent += 1
            except OSError:
                errors += 1
            if n % 500 == 499:
                time.sleep(0.005)  # batches of 500: the receiver's buffer keeps up
        took = time.monotonic() - t0
        print("spoof round %d: %d announcements in %.0f ms" % (r + 1, len(batch), took * 1000), flush=True)
        time.sleep(max(0.0, args.period - took))
    print("spoof sent %d announcements from %d addresses, %d send errors" % (sent, len(addrs), errors), flush=True)


def udp_datagram(src, dst, sport, dport, payload):
    """An IPv4 UDP datagram from src (the kernel fills in the header checksum and
    total length); UDP checksum 0: none."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return ip + udp


def announce(args):
    mac = bytes(int(x, 16) for x in args.mac.split(":"))
    # The name may hold escapes (\x1b, \u202e, \x00) for what a command line cannot carry.
    host = args.host.encode("latin-1", "backslashreplace").decode("unicode_escape")
    data = announcement(host, "Gorlen X2", "2.4.0", args.names, mac)
    if args.source:
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        packet = udp_datagram(args.source, args.target, 2405, 2405, data)

        def send():
            s.sendto(packet, (args.target, 0))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

        def send():
            s.sendto(data, (args.target, 2405))
    print("ready", flush=True)
    sent = 0
    start = time.monotonic()
    while sent < int(args.rate * args.seconds):
        time.sleep(max(0.0, start + sent / args.rate - time.monotonic()))
        send()
        sent += 1
    print("announce sent %d announcements naming %s under %s in %.1f s%s"
          % (sent, args.names, args.mac, time.monotonic() - start,
             " from %s" % args.source if args.source else ""), flush=True)


def state(args):
    body = system_state(args.says, args.firmware)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.ip, 80))
    srv.listen(64)
    srv.settimeout(0.5)
    print("ready", flush=True)
    end = time.monotonic() + args.seconds
    served = 0
    while time.monotonic() < end:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        with conn:
            conn.settimeout(2)
            try:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                             b"Connection: close\r\n\r\n" % len(body) + body)
                served += 1
            except OSError:
                pass
        if served == 1:
            print("state served", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="mode", required=True)
    f = sub.add_parser("flood")
    f.add_argument("--target", required=True)
    f.add_argument("--rate", type=float, default=10000)
    f.add_argument("--seconds", type=float, default=30)
    m = sub.add_parser("macs")
    m.add_argument("--ip", required=True)
    m.add_argument("--count", type=int, default=1000)
    m.add_argument("--seconds", type=float, default=600)
    w = sub.add_parser("wsflood")
    w.add_argument("--ip", required=True)
    w.add_argument("--seconds", type=float, default=600)
    w.add_argument("--messages", type=int, default=200000)
    w.add_argument("--flood-seconds", type=float, default=None)
    t = sub.add_parser("tarpit")
    t.add_argument("--ip", required=True)
    t.add_argument("--port", type=int, default=80)
    t.add_argument("--seconds", type=float, default=60)
    lf = sub.add_parser("lldpflood")
    lf.add_argument("--ifname", required=True)
    lf.add_argument("--names", required=True)
    lf.add_argument("--rate", type=float, default=2000)
    lf.add_argument("--seconds", type=float, default=15)
    sp = sub.add_parser("spoof")
    sp.add_argument("--first", required=True)
    sp.add_argument("--count", type=int, required=True)
    sp.add_argument("--target", required=True)
    sp.add_argument("--rounds", type=int, default=30)
    sp.add_argument("--period", type=float, default=5)
    an = sub.add_parser("announce")
    an.add_argument("--target", required=True)
    an.add_argument("--names", required=True)
    an.add_argument("--mac", required=True)
    an.add_argument("--host", required=True)
    an.add_argument("--rate", type=float, default=5)
    an.add_argument("--seconds", type=float, default=22)
    an.add_argument("--from", dest="source")
    st = sub.add_parser("state")
    st.add_argument("--ip", required=True)
    st.add_argument("--says", required=True)
    st.add_argument("--firmware")
    st.add_argument("--seconds", type=float, default=600)
    args = ap.parse_args()
    for name in ("rate", "seconds", "count", "messages", "flood_seconds", "rounds", "period"):
        if (getattr(args, name, 1) or 1) <= 0:
            sys.exit("fault_peers: --%s must be positive" % name)
    require_lab_namespace()
    modes = {"flood": flood, "macs": macs, "wsflood": wsflood, "tarpit": tarpit, "lldpflood": lldpflood,
             "spoof": spoof, "announce": announce, "state": state}
    modes[args.mode](args)


if __name__ == "__main__":
    main()
