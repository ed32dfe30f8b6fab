#!/usr/bin/env python3
"""A real Prometheus scraping the built service.

    prometheus_test.py <quillmark binary> <source dir>

Starts the service (as root, with systemd and logind in a sandbox, so every
family is live) and a private Prometheus that scrapes it once a second through
a relay which notes the request and answer headers. For the text format and
again with --enable-feature=native-histograms (which makes Prometheus ask for
the protocol-buffer format) it checks that the target is up without a scrape
error, that the answer came in the format asked for, and that every value
Prometheus stored matches the service's own exposition, read just before and
just after that scrape. Last, `promtool check metrics` on the live exposition
may give only the lint notes the README lists.
"""

import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

AGENT_PORT = 19131
RELAY_PORT = 19132
PROMETHEUS_PORT = 19133
# Prometheus's own series about each scrape, not the service's.
SYNTHETIC = re.compile(r"^(up|scrape_[a-z_]+)$")
PROTOBUF = ("application/vnd.google.protobuf; "
            "proto=io.prometheus.client.MetricFamily; encoding=delimited")
TEXT = "text/plain; version=0.0.4; charset=utf-8"

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def api(path, **params):
    url = f"http://127.0.0.1:{PROMETHEUS_PORT}/api/v1/{path}"
    if params:
        url += "?" + urllib.parse.urlencode(params)
    answer = json.loads(get(url))
    if answer.get("status") != "success":
        raise RuntimeError(f"{path}: {answer}")
    return answer["data"]


def wait_for(what, probe, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except (OSError, RuntimeError, ValueError, KeyError, IndexError):
            pass
        time.sleep(0.2)
    raise RuntimeError(f"timed out waiting for {what}")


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


# --- relay --------------------------------------------------------------------


class Relay:
    """Passes Prometheus's connections to the service and keeps the header
    blocks of the first request and answer on each one."""

    def __init__(self, listen_port, target_port):
        self.target_port = target_port
        self.heads = []  # (request head, answer head)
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
            seen = {"request": b"", "answer": b""}
            threading.Thread(target=self._pump,
                             args=(client, upstream, seen, "request"),
                             daemon=True).start()
            threading.Thread(target=self._pump,
                             args=(upstream, client, seen, "answer"),
                             daemon=True).start()

    def _pump(self, src, dst, seen, side):
        try:
            while data := src.recv(65536):
                if b"\r\n\r\n" not in seen[side]:
                    seen[side] += data[:65536]
                    if side == "answer" and b"\r\n\r\n" in seen[side]:
                        with self.lock:
                            self.heads.append(
                                tuple(
                                    seen[s].split(b"\r\n\r\n")[0].decode(
                                        "latin-1")
                                    for s in ("request", "answer")))
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def header(self, head, name):
        for line in head.split("\r\n")[1:]:
            key, _, value = line.partition(":")
            if key.strip().lower() == name.lower():
                return value.strip()
        return None

    def close(self):
        self.server.close()


# --- the run ------------------------------------------------------------------


def start_prometheus(work, feature):
    data = os.path.join(work, "data-" + (feature or "plain"))
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: quillmark\n"
                f"    static_configs:\n      - targets: ['127.0.0.1:{RELAY_PORT}']\n")
    args = [
        "prometheus", f"--config.file={config}", f"--storage.tsdb.path={data}",
        f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"
    ]
    if feature:
        args.append(f"--enable-feature={feature}")
    log = open(os.path.join(work, f"prometheus-{feature or 'plain'}.log"), "w")
    return subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)


def scraped_target():
    targets = api("targets")["activeTargets"]
    if targets and targets[0]["health"] == "up":
        return targets[0]
    return None


def compare_with_exposition(mode):
    """Every stored value against the exposition read before and after the
    scrape that produced it."""
    before_text = get(f"http://127.0.0.1:{AGENT_PORT}/metrics")
    read_at = time.time()
    wait_for(
        "a scrape after the first read", lambda: float(
            api("query", query='timestamp(up{job="quillmark"})')["result"][0]
            ["value"][1]) > read_at, 15)
    stored = api("query", query='{job="quillmark"}')["result"]
    after_text = get(f"http://127.0.0.1:{AGENT_PORT}/metrics")
    before, types = parse_exposition(before_text)
    after, _ = parse_exposition(after_text)

    series = {}
    for s in stored:
        labels = dict(s["metric"])
        name = labels.pop("__name__")
        if SYNTHETIC.match(name):
            continue
        labels.pop("job", None)
        labels.pop("instance", None)
        series[(name, tuple(sorted(labels.items())))] = float(s["value"][1])

    unknown = [k for k in series if k not in before and k not in after]
    check(not unknown, f"{mode}: every stored series is in the exposition "
          f"({len(series)} stored; unknown: {unknown[:3]})")
    missing = [k for k in before if k in after and k not in series]
    check(not missing,
          f"{mode}: every series of both reads is stored (missing: "
          f"{missing[:3]})")
    wrong = []
    for key, value in series.items():
        if key not in before or key not in after:
            continue
        a, b = before[key], after[key]
        if same(a, b):
            if not same(value, a):
                wrong.append((key, value, a))
        elif types.get(key[0]) == "counter" and not min(a, b) <= value <= max(
                a, b):
            wrong.append((key, value, (a, b)))
    unchanged = sum(1 for k in series
                    if k in before and k in after and same(before[k], after[k]))
    check(
        not wrong, f"{mode}: stored values match the exposition ({unchanged} "
        f"unchanged between the reads compared exactly; wrong: {wrong[:3]})")
    return before_text


def run_prometheus(work, relay, feature, want_type):
    mode = feature or "text"
    prometheus = start_prometheus(work, feature)
    try:
        target = wait_for("the target to be up", scraped_target, 60)
        check(target["lastError"] == "",
              f"{mode}: target up, no scrape error ({target['lastError']!r})")
        exposition = compare_with_exposition(mode)
        with relay.lock:
            heads = list(relay.heads)
        relay.heads.clear()
        check(bool(heads), f"{mode}: the relay saw a scrape")
        for request, answer in heads[:1]:
            accept = relay.header(request, "Accept") or ""
            content_type = relay.header(answer, "Content-Type") or ""
            check(
                content_type.startswith(want_type),
                f"{mode}: Accept {accept!r} answered with "
                f"Content-Type {content_type!r}")
        return exposition
    finally:
        prometheus.terminate()
        prometheus.wait(30)


def allowed_lint_notes(source_dir):
    """The lint notes listed in the README, between its markers."""
    with open(os.path.join(source_dir, "README.md")) as f:
        readme = f.read()
    block = re.search(
        r"<!-- promtool lint notes -->\s*```\n(.*?)```", readme, re.S)
    if not block:
        raise RuntimeError("README.md has no promtool lint notes block")
    return {line.strip() for line in block.group(1).splitlines() if line.strip()}


def documented_families(source_dir):
    """{name: (type, label names)} from the README's table of families."""
    with open(os.path.join(source_dir, "README.md")) as f:
        readme = f.read()
    families = {}
    for m in re.finditer(r"^\| `([a-z_]+)` \| (counter|gauge) \| ([^|]*) \|",
                         readme, re.M):
        labels = set(re.findall(r"`([a-zA-Z_]+)(?:=[^`]*)?`", m.group(3)))
        families[m.group(1)] = (m.group(2), labels)
    return families


def check_documented(exposition, source_dir):
    samples, types = parse_exposition(exposition)
    documented = documented_families(source_dir)
    wrong = [(name, kind) for name, kind in types.items()
             if documented.get(name, (None,))[0] != kind]
    wrong += [(name, labels) for name, labels in samples
              if name in documented and
              not {k for k, _ in labels} <= documented[name][1]]
    check(not wrong, f"every live family is in the README's table with its "
          f"type and labels ({len(types)} families; wrong: {wrong[:3]})")


def check_lint(work, exposition, source_dir):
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
    extra = sorted(notes - allowed_lint_notes(source_dir))
    check(not extra, f"promtool: only the README's lint notes ({extra})")


def main():
    binary, source_dir = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="quillmark-prometheus-")
    sandbox = None
    agent = None
    relay = None
    env = dict(os.environ)
    try:
        if os.geteuid() == 0:
            script = os.path.join(source_dir, "scripts", "systemd-sandbox")
            pid = subprocess.run([script, "start", "qm-prometheus"],
                                 check=True,
                                 capture_output=True,
                                 text=True).stdout.strip()
            sandbox = pid
            for step in (["units", pid, "basic"], ["sessions", pid]):
                subprocess.run([script] + step,
                               check=True,
                               stdout=subprocess.DEVNULL)
            env["DBUS_SYSTEM_BUS_ADDRESS"] = (
                f"unix:path=/proc/{pid}/root/run/dbus/system_bus_socket")
        config = os.path.join(work, "quillmark.yaml")
        with open(config, "w") as f:
            f.write(f"port: {AGENT_PORT}\naddress: 127.0.0.1\n"
                    f"log:\n  log_path: {work}/quillmark.log\n")
        agent = subprocess.Popen([binary, "-c", config],
                                 env=env,
                                 stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        wait_for("the service to listen",
                 lambda: get(f"http://127.0.0.1:{AGENT_PORT}/healthz"), 10)
        relay = Relay(RELAY_PORT, AGENT_PORT)

        run_prometheus(work, relay, None, TEXT)
        exposition = run_prometheus(work, relay, "native-histograms", PROTOBUF)
        if sandbox:
            check("node_systemd_unit_state" in exposition and
                  "node_logind_sessions" in exposition,
                  "systemd and logind families are live")
        check_documented(exposition, source_dir)
        check_lint(work, exposition, source_dir)
    finally:
        if relay:
            relay.close()
        if agent:
            agent.terminate()
            agent.wait(10)
        if sandbox:
            subprocess.run([
                os.path.join(source_dir, "scripts", "systemd-sandbox"), "stop",
                sandbox, "qm-prometheus"
            ],
                           stdout=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
