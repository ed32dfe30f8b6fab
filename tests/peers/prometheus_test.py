#!/usr/bin/env python3
"""A real Prometheus scraping the built service.

    prometheus_test.py <quillmark binary> <source dir>

Starts the service (as root, with systemd and logind in a sandbox, so every
family is live) and a private Prometheus that scrapes it once a second through
a relay which keeps each exchange whole. For the text format and again with
--enable-feature=native-histograms (which makes Prometheus ask for the
protocol-buffer format) it checks that the target is up without a scrape
error, that the answer came in the format asked for, and that the series and
values Prometheus stored from one scrape are exactly those of the answer it
received. Then the same over HTTPS: the service with a web configuration that
requires a verified client certificate and basic auth, and Prometheus scraping
it with a tls_config (CA, client certificate) and basic_auth, first directly
(the target is up, every family stored) and then through a relay that speaks
TLS on both sides, so the answer is seen whole and compared as before. Last,
every live family must be in the README's table, and
`promtool check metrics` on the live exposition may give only the lint notes
the README lists. With the sandbox, the same once more for a service with
systemd_unit_resources (what each unit uses) and process_groups (with a
group of two processes this test starts) scraped in both formats.
"""

import gzip
import json
import math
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
import threading
import time
import urllib.parse

from peer_checks import check, exit_status, get, wait_for

# The basic auth password of the HTTPS runs and its bcrypt hash (cost 4).
PASSWORD = "secret"
PASSWORD_HASH = "$2b$04$NzfWWaOFUgED1Znzs/6kFeN2TIpiwn7b0MyZUmlqLc1yLi4/C7p7m"
AGENT_PORT = 19131
RELAY_PORT = 19132
PROMETHEUS_PORT = 19133
# Prometheus's own series about each scrape, not the service's.
SYNTHETIC = re.compile(r"^(up|scrape_[a-z_]+)$")
PROTOBUF = ("application/vnd.google.protobuf; "
            "proto=io.prometheus.client.MetricFamily; encoding=delimited")
TEXT = "text/plain; version=0.0.4; charset=utf-8"

def api(path, **params):
    url = f"http://127.0.0.1:{PROMETHEUS_PORT}/api/v1/{path}"
    if params:
        url += "?" + urllib.parse.urlencode(params)
    answer = json.loads(get(url))
    if answer.get("status") != "success":
        raise RuntimeError(f"{path}: {answer}")
    return answer["data"]


# --- exposition ---------------------------------------------------------------

LABEL = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*,?')
UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


def parse_exposition(text):
    """{(name, sorted label pairs): value} and {name: type} of a text body."""
    samples, types = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            types[name] = kind
            continue
        if not line or line.startswith("#"):
            continue
        name, labels, rest = line, [], ""
        brace = line.find("{")
        if brace >= 0:
            name, pos = line[:brace], brace + 1
            while line[pos] != "}":
                m = LABEL.match(line, pos)
                if not m:
                    raise ValueError(f"bad sample line: {line}")
                value = re.sub(r"\\.", lambda e: UNESCAPE[e.group(0)],
                               m.group(2))
                # Prometheus treats an empty label as an absent one.
                if value:
                    labels.append((m.group(1), value))
                pos = m.end()
            rest = line[pos + 1:]
        else:
            name, rest = line.split(" ", 1)
        samples[(name, tuple(sorted(labels)))] = float(rest.split()[0])
    return samples, types


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


# --- protocol buffers ---------------------------------------------------------


def varint(data, pos):
    value, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def fields(data):
    """(field number, wire type, value) of one message; doubles as floats."""
    pos = 0
    while pos < len(data):
        key, pos = varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = varint(data, pos)
        elif wire == 1:
            value = struct.unpack_from("<d", data, pos)[0]
            pos += 8
        elif wire == 2:
            size, pos = varint(data, pos)
            value = data[pos:pos + size]
            pos += size
        elif wire == 5:
            value = struct.unpack_from("<f", data, pos)[0]
            pos += 4
        else:
            raise ValueError(f"wire type {wire}")
        yield number, wire, value


def parse_delimited(body):
    """The same as parse_exposition, for length-delimited MetricFamily
    messages (gauge, counter and untyped samples)."""
    samples, types = {}, {}
    kinds = {0: "counter", 1: "gauge", 3: "untyped"}
    pos = 0
    while pos < len(body):
        size, pos = varint(body, pos)
        family = body[pos:pos + size]
        pos += size
        name, kind, metrics = "", 3, []
        for number, _, value in fields(family):
            if number == 1:
                name = value.decode()
            elif number == 3:
                kind = value
            elif number == 4:
                metrics.append(value)
        types[name] = kinds.get(kind, str(kind))
        for metric in metrics:
            labels, sample = [], None
            for number, _, value in fields(metric):
                if number == 1:
                    pair = {n: v.decode() for n, _, v in fields(value)}
                    if pair.get(2, ""):
                        labels.append((pair[1], pair[2]))
                elif number in (2, 3, 5):
                    sample = next((v for n, _, v in fields(value) if n == 1),
                                  0.0)
            samples[(name, tuple(sorted(labels)))] = sample
    return samples, types


# --- relay --------------------------------------------------------------------


class Relay:
    """Passes Prometheus's connections to the service and keeps the last few
    exchanges whole: when each request arrived, its head, and the answer's
    head and body exactly as Prometheus received them."""

    def __init__(self, listen_port, target_port, tls=None):
        """`tls`: (server context, client context) to speak TLS to
        Prometheus and to the service."""
        self.target_port = target_port
        self.tls = tls
        self.exchanges = []  # (arrival, request head, answer head, body)
        self.lock = threading.Lock()
        self.server = socket.create_server(("127.0.0.1", listen_port),
                                           reuse_port=True)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            if self.tls:
                threading.Thread(target=self._tls_exchanges,
                                 args=(client, upstream),
                                 daemon=True).start()
                continue
            requests = []  # (arrival, head) of requests not yet answered
            threading.Thread(target=self._requests,
                             args=(client, upstream, requests),
                             daemon=True).start()
            threading.Thread(target=self._answers,
                             args=(upstream, client, requests),
                             daemon=True).start()

    def _requests(self, src, dst, requests):
        # Scrapes are GETs without a body: each head ends at a blank line.
        pending = b""
        try:
            while data := src.recv(65536):
                arrival = time.time()
                pending += data
                while b"\r\n\r\n" in pending:
                    head, pending = pending.split(b"\r\n\r\n", 1)
                    with self.lock:
                        requests.append((arrival, head.decode("latin-1")))
                dst.sendall(data)
        except OSError:
            pass
        finally:
            self._close(src, dst)

    def _answers(self, src, dst, requests):
        pending = b""
        try:
            while data := src.recv(65536):
                dst.sendall(data)
                pending += data
                while b"\r\n\r\n" in pending:
                    head, rest = pending.split(b"\r\n\r\n", 1)
                    head = head.decode("latin-1")
                    length = int(self.header(head, "Content-Length") or 0)
                    if len(rest) < length:
                        break
                    body, pending = rest[:length], rest[length:]
                    with self.lock:
                        arrival, request = requests.pop(0)
                        self.exchanges = self.exchanges[-4:] + [
                            (arrival, request, head, body)
                        ]
        except OSError:
            pass
        finally:
            self._close(src, dst)

    def _tls_exchanges(self, client, upstream):
        """Over TLS, one thread per connection does both directions in turn
        (an SSL socket is not to be read and written from two threads):
        a scrape's request head, then its whole answer."""
        try:
            client = self.tls[0].wrap_socket(client, server_side=True)
            upstream = self.tls[1].wrap_socket(upstream,
                                               server_hostname="localhost")
            pending = b""
            while True:
                pending = self._read_until(client, pending, b"\r\n\r\n")
                head, pending = pending.split(b"\r\n\r\n", 1)
                arrival = time.time()
                upstream.sendall(head + b"\r\n\r\n")
                answer = self._read_until(upstream, b"", b"\r\n\r\n")
                raw_head, body = answer.split(b"\r\n\r\n", 1)
                answer_head = raw_head.decode("latin-1")
                length = int(self.header(answer_head, "Content-Length") or 0)
                while len(body) < length:
                    body = self._read_until(upstream, body, None)
                client.sendall(raw_head + b"\r\n\r\n" + body)
                with self.lock:
                    self.exchanges = self.exchanges[-4:] + [
                        (arrival, head.decode("latin-1"), answer_head, body)
                    ]
        except (OSError, ssl.SSLError, ValueError, EOFError):
            pass
        finally:
            self._close(client, upstream)

    @staticmethod
    def _read_until(sock, data, end):
        """`data` and what `sock` sends next, until `end` is in it (with
        end None, one read); EOFError when the peer closes first."""
        while end is None or end not in data:
            more = sock.recv(65536)
            if not more:
                raise EOFError()
            data += more
            if end is None:
                break
        return data

    @staticmethod
    def _close(*sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    @staticmethod
    def header(head, name):
        for line in head.split("\r\n")[1:]:
            key, _, value = line.partition(":")
            if key.strip().lower() == name.lower():
                return value.strip()
        return None

    def settled(self):
        """The last exchange but one: stored by Prometheus long since, and
        the next scrape began about a second after it."""
        with self.lock:
            return self.exchanges[-2] if len(self.exchanges) > 1 else None

    def forget(self):
        with self.lock:
            self.exchanges = []

    def close(self):
        # A close alone leaves the accept thread's call listening; with
        # reuse_port a later relay on the port would share connections
        # with it. Shutting the socket down ends that call.
        try:
            self.server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.server.close()


def decode_answer(relay, head, body):
    if relay.header(head, "Content-Encoding") == "gzip":
        body = gzip.decompress(body)
    elif relay.header(head, "Content-Encoding") == "zstd":
        raise ValueError("zstd answer: not expected from Prometheus 2.42")
    if (relay.header(head, "Content-Type") or "").startswith(PROTOBUF):
        return parse_delimited(body)
    return parse_exposition(body.decode())


# --- the run ------------------------------------------------------------------


def start_prometheus(work, feature, port=RELAY_PORT, certs=None,
                     period=None, timeout=None):
    """Scrapes 127.0.0.1:`port`; with `certs` (their directory) over HTTPS
    with a client certificate and basic auth."""
    name = (feature or "plain") + ("-tls" if certs else "") + f"-{port}"
    if timeout:
        name += f"-timeout-{timeout}"
    data = os.path.join(work, "data-" + name)
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        # Through the TLS relay a scrape is slower: more time for each.
        period = period or ("2s" if certs else "1s")
        f.write(f"global:\n  scrape_interval: {period}\n"
                f"  scrape_timeout: {timeout or period}\n"
                "scrape_configs:\n  - job_name: quillmark\n"
                f"    static_configs:\n      - targets: ['127.0.0.1:{port}']\n")
        if certs:
            f.write("    scheme: https\n    tls_config:\n"
                    f"      ca_file: {certs}/ca.pem\n"
                    f"      cert_file: {certs}/client.pem\n"
                    f"      key_file: {certs}/client.key\n"
                    "    basic_auth:\n      username: prometheus\n"
                    f"      password: {PASSWORD}\n")
    args = [
        "prometheus", f"--config.file={config}", f"--storage.tsdb.path={data}",
        f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"
    ]
    if feature:
        args.append(f"--enable-feature={feature}")
    log = open(os.path.join(work, f"prometheus-{name}.log"), "w")
    return subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)


def scraped_target():
    targets = api("targets")["activeTargets"]
    if targets and targets[0]["health"] == "up":
        return targets[0]
    return None


def series_key(metric):
    labels = dict(metric)
    name = labels.pop("__name__")
    labels.pop("job", None)
    labels.pop("instance", None)
    return name, tuple(sorted(labels.items()))


def stored_at(when):
    """Every series of the job as stored by the last scrape before `when`."""
    series = {}
    for s in api("query", query='{job="quillmark"}', time=f"{when:.3f}")["result"]:
        name, labels = series_key(s["metric"])
        if not SYNTHETIC.match(name):
            series[(name, labels)] = float(s["value"][1])
    return series


def stored_by(stamp):
    """Every series the scrape stamped `stamp` stored: those with a sample at
    exactly that time. A series the scrape no longer had has none there
    (only a staleness marker, which the API leaves out), whatever an
    instant query's look-back would still show of it."""
    at = round(stamp * 1000)
    series = {}
    for s in api("query", query='{job="quillmark"}[10s]',
                 time=f"{stamp:.3f}")["result"]:
        name, labels = series_key(s["metric"])
        if SYNTHETIC.match(name):
            continue
        for t, v in s["values"]:
            if round(float(t) * 1000) == at:
                series[(name, labels)] = float(v)
    return series


def scrape_time(arrival):
    """The timestamp Prometheus gave the scrape whose request reached the
    relay at `arrival`: that of the last scrape begun before it. A scrape is
    stamped when it begins, before its request goes out; on a busy machine
    the request may take long enough that the next scrape begins less than
    half an interval after it arrives, so no fixed delay after the arrival
    is sure to fall between the two."""
    result = api("query",
                 query='up{job="quillmark"}[5s]',
                 time=f"{arrival + 2:.3f}")["result"]
    begun = [float(t) for t, _ in result[0]["values"]] if result else []
    begun = [t for t in begun if t <= arrival]
    return max(begun) if begun else None


def compare_with_answer(mode, relay, want_type):
    """Every stored value against the very answer Prometheus stored it from:
    the samples at that scrape's own timestamp."""
    arrival, request, head, body = wait_for("two scrapes through the relay",
                                            relay.settled, 15)
    stamp = scrape_time(arrival)
    check(stamp is not None and arrival - stamp < 1,
          f"{mode}: the scrape's timestamp is found ({stamp}, request at "
          f"{arrival:.3f})")
    stored = stored_by(stamp) if stamp is not None else {}
    answered, _ = decode_answer(relay, head, body)

    accept = relay.header(request, "Accept") or ""
    content_type = relay.header(head, "Content-Type") or ""
    check(content_type.startswith(want_type),
          f"{mode}: Accept {accept!r} answered with Content-Type "
          f"{content_type!r}")
    check(stored.keys() == answered.keys(),
          f"{mode}: the stored series are those of the answer ({len(stored)} "
          f"stored, {len(answered)} answered; only stored: "
          f"{sorted(stored.keys() - answered.keys())[:3]}; only answered: "
          f"{sorted(answered.keys() - stored.keys())[:3]})")
    wrong = [(k, v, answered[k]) for k, v in stored.items()
             if k in answered and not same(v, answered[k])]
    check(not wrong, f"{mode}: every stored value is the answer's "
          f"({len(stored)} compared; wrong: {wrong[:3]})")


def run_prometheus(work, relay, feature, want_type, certs=None):
    mode = (feature or "text") + (" over TLS" if certs else "")
    relay.forget()
    prometheus = start_prometheus(work, feature, certs=certs)
    try:
        target = wait_for("the target to be up", scraped_target, 60)
        check(target["lastError"] == "",
              f"{mode}: target up, no scrape error ({target['lastError']!r})")
        compare_with_answer(mode, relay, want_type)
    finally:
        prometheus.terminate()
        prometheus.wait(30)


def run_prometheus_direct(work, certs):
    """Prometheus's own TLS client, client certificate and basic auth
    against the service itself: the target is up and its families stored."""
    prometheus = start_prometheus(work, None, port=AGENT_PORT, certs=certs)
    try:
        target = wait_for("the HTTPS target to be up", scraped_target, 60)
        check(target["lastError"] == "",
              f"direct over TLS: target up, no scrape error "
              f"({target['lastError']!r})")
        stored = wait_for("a stored scrape",
                          lambda: stored_at(time.time()), 15)
        check(any(name == "node_processes_pids" for name, _ in stored),
              f"direct over TLS: the service's families are stored "
              f"({len(stored)} series)")
    finally:
        prometheus.terminate()
        prometheus.wait(30)


def start_agent(binary, work, env, web_config=None, extra=""):
    config = os.path.join(work, "quillmark.yaml")
    with open(config, "w") as f:
        f.write(f"port: {AGENT_PORT}\naddress: 127.0.0.1\n"
                f"log:\n  log_path: {work}/quillmark.log\n{extra}")
        if web_config:
            f.write(f"web_config_file: {web_config}\n")
    # Standard error holds the collectors' log.
    stderr = open(os.path.join(work, "agent-stderr.log"), "w")
    agent = subprocess.Popen([binary, "-c", config],
                             env=env,
                             stdout=subprocess.DEVNULL,
                             stderr=stderr)
    if web_config:
        wait_for("the service to listen", lambda: socket.create_connection(
            ("127.0.0.1", AGENT_PORT), timeout=1), 10)
    else:
        wait_for("the service to listen",
                 lambda: get(f"http://127.0.0.1:{AGENT_PORT}/healthz"), 10)
    return agent


# process_groups for the service: every process of the tests' own named
# below, in a group of that name, and the families each group has.
PROCESS_GROUPS = ('process_groups:\n  rules:\n    - name: "{{.Comm}}"\n'
                  "      comm: [qm-grouped, qm-stuck]\n")
GROUP_FAMILIES = [
    f"node_process_group_{family}"
    for family in ("processes", "threads", "threads_state",
                   "cpu_seconds_total", "memory_bytes",
                   "major_page_faults_total", "oldest_start_time_seconds")
]


def start_named(comm, code="import time; time.sleep(600)"):
    """A Python process named `comm` (its /proc/<pid>/comm, which the
    process groups' rules match) running `code`, in a session of its own so
    that stop_named ends its children with it."""
    return subprocess.Popen([
        sys.executable, "-c",
        f"with open('/proc/self/comm', 'w') as f: f.write({comm!r})\n" + code
    ],
                            start_new_session=True)


def stop_named(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def bus_daemon_pid(sandbox):
    """The sandbox's system dbus-daemon, as this namespace numbers it."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read()
        except OSError:
            continue
        comm = stat[stat.find("(") + 1:stat.rfind(")")]
        parent = stat[stat.rfind(")") + 2:].split()[1]
        if comm == "dbus-daemon" and parent == sandbox and b"--system" in args:
            return int(entry)
    return None


def value_now(query):
    """The value of an instant query now, or None when it has none."""
    result = api("query", query=query)["result"]
    return float(result[0]["value"][1]) if result else None


def run_stalled_bus(binary, work, env, sandbox):
    """scrape_deadline against a stopped dbus-daemon: Prometheus (timeout
    2 s) keeps the target up and the other collectors' series, and systemd
    and logind report their errors."""
    agent = start_agent(binary, work, env, extra="scrape_deadline: true\n")
    prometheus = start_prometheus(work, None, port=AGENT_PORT, period="3s",
                                  timeout="2s")
    bus = bus_daemon_pid(sandbox)
    try:
        check(bus is not None, "the sandbox's dbus-daemon is found")
        wait_for("the target to be up", scraped_target, 60)
        os.kill(bus, signal.SIGSTOP)
        stopped_at = time.time()
        # Three scrapes or so with the bus stopped.
        time.sleep(10)
        check(value_now('min_over_time(up{job="quillmark"}[9s])') == 1,
              "stalled bus: every scrape since the stop is up")
        duration = value_now(
            'max_over_time(scrape_duration_seconds{job="quillmark"}[9s])')
        check(duration is not None and duration < 2,
              f"stalled bus: every scrape answered within the 2 s timeout "
              f"(slowest {duration} s)")
        fresh = value_now("timestamp(node_processes_threads)")
        check(fresh is not None and fresh > stopped_at,
              "stalled bus: the processes collector's series keep arriving")
        for collector in ("systemd", "logind"):
            check(value_now(f"node_{collector}_collect_errors_total") == 1,
                  f"stalled bus: node_{collector}_collect_errors_total is 1")
        with open(os.path.join(work, "agent-stderr.log")) as f:
            log = f.read()
        check("scrape deadline reached" in log,
              "stalled bus: the errors say the scrape deadline was reached")
    finally:
        if bus:
            os.kill(bus, signal.SIGCONT)
        prometheus.terminate()
        prometheus.wait(30)
        agent.terminate()
        agent.wait(10)


def secure_setup(work, source_dir):
    """Certificates, the service's web configuration requiring a verified
    client certificate and basic auth, and the relay's two TLS contexts."""
    certs = os.path.join(work, "certs")
    os.mkdir(certs)
    subprocess.run(
        [os.path.join(source_dir, "tests", "peers", "make-test-certs.sh"),
         certs], check=True)
    web = os.path.join(work, "web.yml")
    with open(web, "w") as f:
        f.write("tls_server_config:\n"
                f"  cert_file: {certs}/server.pem\n"
                f"  key_file: {certs}/server.key\n"
                "  client_auth_type: RequireAndVerifyClientCert\n"
                f"  client_ca_file: {certs}/ca.pem\n"
                f"basic_auth_users:\n  prometheus: '{PASSWORD_HASH}'\n")
    server = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH,
                                        cafile=f"{certs}/ca.pem")
    server.load_cert_chain(f"{certs}/server.pem", f"{certs}/server.key")
    server.verify_mode = ssl.CERT_REQUIRED
    client = ssl.create_default_context(cafile=f"{certs}/ca.pem")
    client.load_cert_chain(f"{certs}/client.pem", f"{certs}/client.key")
    return certs, web, (server, client)


def allowed_lint_notes(readme):
    """The lint notes listed in the README, between its markers."""
    block = re.search(
        r"<!-- promtool lint notes -->\s*```\n(.*?)```", readme, re.S)
    if not block:
        raise RuntimeError("README.md has no promtool lint notes block")
    return {line.strip() for line in block.group(1).splitlines() if line.strip()}


def documented_families(readme):
    """{name: (type, label names)} from the README's table of families."""
    families = {}
    for m in re.finditer(r"^\| `([a-z_]+)` \| (counter|gauge) \| ([^|]*) \|",
                         readme, re.M):
        labels = set(re.findall(r"`([a-zA-Z_]+)(?:=[^`]*)?`", m.group(3)))
        families[m.group(1)] = (m.group(2), labels)
    return families


def check_documented(exposition, readme):
    samples, types = parse_exposition(exposition)
    documented = documented_families(readme)
    wrong = [(name, kind) for name, kind in types.items()
             if documented.get(name, (None,))[0] != kind]
    wrong += [(name, labels) for name, labels in samples
              if name in documented and
              not {k for k, _ in labels} <= documented[name][1]]
    check(not wrong, f"every live family is in the README's table with its "
          f"type and labels ({len(types)} families; wrong: {wrong[:3]})")


def check_lint(exposition, readme):
    lint = subprocess.run(["promtool", "check", "metrics"],
                          input=exposition,
                          capture_output=True,
                          text=True)
    notes = {
        line.strip()
        for line in (lint.stdout + lint.stderr).splitlines()
        if line.strip()
    }
    check(lint.returncode in (0, 3),
          f"promtool parses the live exposition (status {lint.returncode})")
    extra = sorted(notes - allowed_lint_notes(readme))
    check(not extra, f"promtool: only the README's lint notes ({extra})")


def main():
    binary, source_dir = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="quillmark-prometheus-")
    sandbox = None
    agent = None
    relay = None
    grouped = []
    env = dict(os.environ)
    try:
        if os.geteuid() == 0:
            script = os.path.join(source_dir, "scripts", "systemd-sandbox")
            pid = subprocess.run([script, "start", "qm-prometheus"],
                                 check=True,
                                 capture_output=True,
                                 text=True).stdout.strip()
            sandbox = pid
            for step in (["units", pid, "basic"], ["units", pid, "resources"],
                         ["sessions", pid]):
                subprocess.run([script] + step,
                               check=True,
                               stdout=subprocess.DEVNULL)
            env["DBUS_SYSTEM_BUS_ADDRESS"] = (
                f"unix:path=/proc/{pid}/root/run/dbus/system_bus_socket")
        agent = start_agent(binary, work, env)
        relay = Relay(RELAY_PORT, AGENT_PORT)

        run_prometheus(work, relay, None, TEXT)
        run_prometheus(work, relay, "native-histograms", PROTOBUF)
        exposition = get(f"http://127.0.0.1:{AGENT_PORT}/metrics")

        # The same service over HTTPS with client certificates and basic
        # auth.
        relay.close()
        agent.terminate()
        agent.wait(10)
        certs, web, contexts = secure_setup(work, source_dir)
        agent = start_agent(binary, work, env, web)
        run_prometheus_direct(work, certs)
        relay = Relay(RELAY_PORT, AGENT_PORT, contexts)
        run_prometheus(work, relay, None, TEXT, certs)
        if sandbox:
            check("node_systemd_unit_state" in exposition and
                  "node_logind_sessions" in exposition,
                  "systemd and logind families are live")
        with open(os.path.join(source_dir, "README.md")) as f:
            readme = f.read()
        check_documented(exposition, readme)
        check_lint(exposition, readme)
        if sandbox:
            # Again with what each unit uses (the sandbox's resources units
            # use some) and with process groups (a group of two processes
            # of this test's): those families through Prometheus in both
            # formats, the README's table and promtool's lint too.
            relay.close()
            relay = None
            agent.terminate()
            agent.wait(10)
            grouped = [start_named("qm-grouped") for _ in range(2)]
            agent = start_agent(binary, work, env,
                                extra="systemd_unit_resources: true\n" +
                                PROCESS_GROUPS)
            relay = Relay(RELAY_PORT, AGENT_PORT)
            run_prometheus(work, relay, None, TEXT)
            run_prometheus(work, relay, "native-histograms", PROTOBUF)
            exposition = get(f"http://127.0.0.1:{AGENT_PORT}/metrics")
            check(all(f"node_systemd_{family}{{" in exposition
                      for family in ("unit_cpu_seconds_total",
                                     "unit_memory_current_bytes",
                                     "unit_ip_ingress_bytes_total",
                                     "timer_next_trigger_seconds")),
                  "with systemd_unit_resources: the units' CPU time, memory "
                  "and IP traffic and the timers' next trigger are live")
            samples, _ = parse_exposition(exposition)
            families = {name for name, labels in samples
                        if ("groupname", "qm-grouped") in labels}
            processes = samples.get(("node_process_group_processes",
                                     (("groupname", "qm-grouped"),)))
            check(families == set(GROUP_FAMILIES) and processes == 2,
                  f"with process_groups: every family of the group of two "
                  f"is live ({processes} processes; missing: "
                  f"{sorted(set(GROUP_FAMILIES) - families)})")
            check_documented(exposition, readme)
            check_lint(exposition, readme)
        if sandbox:
            relay.close()
            relay = None
            agent.terminate()
            agent.wait(10)
            agent = None
            run_stalled_bus(binary, work, env, sandbox)
    finally:
        if relay:
            relay.close()
        if agent:
            agent.terminate()
            agent.wait(10)
        for process in grouped:
            stop_named(process)
        if sandbox:
            subprocess.run([
                os.path.join(source_dir, "scripts", "systemd-sandbox"), "stop",
                sandbox, "qm-prometheus"
            ],
                           stdout=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
