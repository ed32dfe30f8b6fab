#!/usr/bin/env python3
"""The shipped rules and dashboard against a real Prometheus.

    monitoring_test.py <quillmark binary> <source dir>

As root, in private mount and network namespaces of its own: a sandboxed
systemd with logind sessions (scripts/systemd-sandbox), a runsvdir shown at
/etc/service (scripts/runit-fixture) and a supervisord on 127.0.0.1:9001
(scripts/supervisord-fixture), the service scraping all of them, and a
private Prometheus scraping the service every second with monitoring/'s rule
files loaded. The service sends what each unit uses (systemd_unit_resources:
true), and a transient unit in the sandbox with IP accounting on makes
loopback traffic and burns a little CPU, so the per-unit rules and panels
have data. It also has process groups (process_groups), with a group of two
processes of this test's, one of them held in D (uninterruptible sleep), so
the process-group rules and panels have data. Checks that Prometheus loaded
every rule and evaluates each without error, that each recording rule and
each dashboard query (template variables filled in as Grafana would)
returns data unless listed below as usually empty, and that the dashboard's
variables find the job and instance.
Then a unit is made to fail in the sandbox: the failed-unit alert of the
shipped file goes pending for it, and this test's copy of that alert, the
same rule with a 10 s wait, goes pending and then firing. The alerts the
fixtures' states (and the process in D) call for are pending, and the ones
they do not are not.

Without root it reports a skip (exit status 77).
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The helpers of the plain Prometheus test: its ports are free here, as this
# test has a network namespace of its own.
from peer_checks import check, exit_status, wait_for
from prometheus_test import (AGENT_PORT, PROCESS_GROUPS, PROMETHEUS_PORT, api,
                             scraped_target, start_agent, start_named,
                             stop_named)

SANDBOX = "qm-monitoring"
INSIDE = "QM_MONITORING_TEST_INSIDE"
# The failed-unit alert's wait in this test's copy: long enough to see it
# pending first, short enough to see it fire.
COPY_FOR = "10s"
MADE_TO_FAIL = "qm-made-to-fail.service"
# A unit whose CPU time, memory and IP traffic systemd tracks: it sends
# 64 KiB to itself over 127.0.0.1 and adds up some numbers twice a second,
# for at most 10 minutes.
RESOURCES_UNIT = "qm-resources.service"
RESOURCES_LOAD = """
import socket, time
server = socket.create_server(("127.0.0.1", 0))
client = socket.create_connection(server.getsockname())
peer, _ = server.accept()
end = time.monotonic() + 600
while time.monotonic() < end:
    client.sendall(b"x" * 65536)
    left = 65536
    while left:
        left -= len(peer.recv(left))
    sum(range(200000))
    time.sleep(0.5)
"""
# A process in D for as long as it lives: clone() with CLONE_VFORK holds the
# caller until the child execs or exits, in a killable wait that ps shows as
# D (and that the kernel's hung-task detector leaves alone). Without
# CLONE_VM the child has memory of its own, as after fork(), and only
# pause()s, on a stack of its own.
STUCK = """
import ctypes
libc = ctypes.CDLL(None)
stack = ctypes.create_string_buffer(65536)
libc.clone(ctypes.cast(libc.pause, ctypes.c_void_p),
           ctypes.c_void_p(ctypes.addressof(stack) + len(stack)),
           0x4000 | 17, None)  # CLONE_VFORK | SIGCHLD
"""
# What Grafana puts in for its variables, for a 1 s scrape interval.
VARIABLES = {
    "job": "quillmark",
    "instance": f"127.0.0.1:{AGENT_PORT}",
    "__rate_interval": "4s",
    "__interval": "1s",
    "__range": "1m",
}

# Dashboard panels that show nothing on a healthy host, by title.
USUALLY_EMPTY = {
    "Units in failed state": "lists only units in the failed state",
    "Top restarting units": "lists only services restarted in the range",
    "Restart rate": "shows only services that restart at all",
    "Collector errors": "lists only collectors that failed in the last "
                        "scrape",
}
# Recording rules with no series here, by name.
RECORDING_USUALLY_EMPTY = {
    "instance_name:node_systemd_timer_last_trigger_seconds:delta1m":
        "has a value only in the minute after a timer's second or later "
        "trigger; the sandbox's timer triggers once",
}
# Empty where the kernel keeps no scheduler statistics (built without
# CONFIG_SCHEDSTATS): the schedstat collector then sends nothing.
if not os.path.exists("/proc/schedstat"):
    WHY = "this kernel has no /proc/schedstat"
    USUALLY_EMPTY["Run queue wait per CPU"] = WHY
    RECORDING_USUALLY_EMPTY.update({
        "instance_cpu:node_schedstat_running_seconds_total:rate5m": WHY,
        "instance_cpu:node_schedstat_waiting_seconds_total:rate5m": WHY,
    })
# systemd accounts block IO only on the unified cgroup hierarchy.
if subprocess.run(["stat", "-fc", "%T", "/sys/fs/cgroup"], check=True,
                  capture_output=True,
                  text=True).stdout.strip() != "cgroup2fs":
    USUALLY_EMPTY["Disk IO per unit"] = (
        "systemd tracks block IO only on cgroup v2; this host mounts v1 or "
        "hybrid")
# Alerts the peers' states must make pending, as (alert, label, value); the
# fixtures' scripts say which state each unit, program and service is in.
PENDING = [
    ("SystemdUnitFailed", "name", "qm-failed.service"),
    ("SystemdUnitFailed", "name", MADE_TO_FAIL),
    ("SystemdUnitRestarting", "name", "qm-crashloop.service"),
    ("SystemdSystemNotRunning", "instance", VARIABLES["instance"]),
    ("SupervisordProgramNotRunning", "name", "fatal"),
    ("SupervisordProgramNotRunning", "name", "backoff"),
    ("SupervisordProgramExitedWithError", "name", "exited"),
    ("RunitServiceDown", "service", "finishing"),
    ("ProcessGroupThreadsStuck", "groupname", "qm-stuck"),
]
# And those they must not: a healthy agent, and programs and services in
# the states they were told to be in.
NOT_ACTIVE = [
    ("QuillmarkTargetDown", "instance", VARIABLES["instance"]),
    ("QuillmarkCollectorFailing", "instance", VARIABLES["instance"]),
    ("SystemdUnitMemoryGrowing", "instance", VARIABLES["instance"]),
    ("SupervisordProgramNotRunning", "name", "stopped"),
    ("SupervisordProgramNotRunning", "name", "running"),
    ("SupervisordProgramNotRunning", "name", "exited"),
    ("RunitServiceDown", "service", "normally-down"),
    ("RunitServiceDown", "service", "up"),
]


def run(*args, **kwargs):
    return subprocess.run(args, check=True, text=True, **kwargs)


def substitute(expr):
    """The expression as Grafana sends it, its variables filled in."""
    # Grafana leaves what is not one of its variables alone, such as the
    # $1 of a label_replace.
    def value(m):
        return VARIABLES.get(m.group(1) or m.group(2), m.group(0))
    return re.sub(r"\$\{(\w+)\}|\$(\w+)", value, expr)


def start_prometheus(work, rule_files):
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "  evaluation_interval: 1s\n")
        f.write("rule_files:\n" +
                "".join(f"  - {json.dumps(r)}\n" for r in rule_files))
        f.write("scrape_configs:\n  - job_name: quillmark\n"
                "    static_configs:\n"
                f"      - targets: ['{VARIABLES['instance']}']\n")
    log = open(os.path.join(work, "prometheus.log"), "w")
    return subprocess.Popen([
        "prometheus", f"--config.file={config}",
        f"--storage.tsdb.path={work}/data",
        f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"
    ],
                            stdout=log,
                            stderr=subprocess.STDOUT)


def rule_names(path):
    """(kind, name) of every rule in a rule file, in file order."""
    with open(path) as f:
        return re.findall(r"^\s*- (record|alert): (\S+)", f.read(), re.M)


def loaded_rules():
    return [rule for group in api("rules")["groups"]
            for rule in group["rules"]]


def check_rules(files):
    """Every rule of the shipped files loaded, healthy and answering."""
    want = [name for path in files for _, name in rule_names(path)]
    rules = [r for r in loaded_rules() if "copy" not in r.get("labels", {})]
    check(sorted(r["name"] for r in rules) == sorted(want),
          f"Prometheus loaded the shipped rules ({len(rules)} of "
          f"{len(want)})")
    for rule in rules:
        check(rule["health"] == "ok" and not rule.get("lastError"),
              f"rule {rule['name']}: evaluated without error "
              f"({rule['health']}, {rule.get('lastError')!r})")
        try:
            result = api("query", query=rule["query"])["result"]
        except (OSError, RuntimeError) as e:
            check(False, f"rule {rule['name']}: its query runs ({e})")
            continue
        if rule["type"] == "recording":
            why = RECORDING_USUALLY_EMPTY.get(rule["name"])
            check(result or why, f"recording rule {rule['name']}: "
                  + (f"{len(result)} series" if result else
                     f"no series, usually empty: {why}"))


def panel_targets(dashboard):
    for panel in dashboard["panels"]:
        for nested in panel.get("panels", []):
            yield from panel_targets({"panels": [nested]})
        for target in panel.get("targets", []):
            yield panel, target


def check_dashboard(dashboard):
    check(dashboard.get("schemaVersion", 0) >= 39,
          f"dashboard schema {dashboard.get('schemaVersion')}")
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    check(variables.get("datasource", {}).get("type") == "datasource" and
          variables["datasource"].get("query") == "prometheus",
          "dashboard: a datasource variable of Prometheus data sources")
    # label_values(<selector>, <label>): Grafana asks Prometheus for the
    # label's values among the selector's series.
    for name in ("job", "instance"):
        query = variables.get(name, {}).get("query", {})
        m = re.fullmatch(r"label_values\((.+), (\w+)\)",
                         query.get("query", "") if query else "")
        values = []
        if m:
            values = api(f"label/{m.group(2)}/values",
                         **{"match[]": substitute(m.group(1))})
        check(VARIABLES[name] in values,
              f"dashboard variable {name}: {values} holds {VARIABLES[name]}")
    titles = set()
    for panel, target in panel_targets(dashboard):
        title = panel["title"]
        titles.add(title)
        what = f"panel {title!r} {target.get('refId')}"
        check(panel.get("datasource", {}).get("uid") == "${datasource}" and
              target.get("datasource", {}).get("uid") == "${datasource}",
              f"{what}: data source ${{datasource}}")
        expr = substitute(target["expr"])
        try:
            if target.get("instant"):
                result = api("query", query=expr)["result"]
            else:
                now = time.time()
                result = api("query_range", query=expr, start=f"{now - 30}",
                             end=f"{now}", step="1")["result"]
        except (OSError, RuntimeError) as e:
            check(False, f"{what}: {expr} runs ({e})")
            continue
        why = USUALLY_EMPTY.get(title)
        check(result or why, f"{what}: " +
              (f"{len(result)} series" if result else
               f"no data, usually empty: {why}"))
    stale = sorted(set(USUALLY_EMPTY) - titles)
    check(not stale, f"every panel declared usually empty exists ({stale})")


def alerts():
    return api("alerts")["alerts"]


def alert_state(found, alert, label, value, copy=False):
    for a in found:
        labels = a["labels"]
        if (labels.get("alertname") == alert and labels.get(label) == value
                and ("copy" in labels) == copy):
            return a["state"]
    return None


def write_copy(path):
    """The shipped failed-unit alert as Prometheus parsed it, with a short
    wait and a label that tells its alerts apart. JSON is YAML, so
    Prometheus reads it as a rule file."""
    rule = next(r for r in loaded_rules() if r["name"] == "SystemdUnitFailed")
    copy = {
        "alert": rule["name"],
        "expr": rule["query"],
        "for": COPY_FOR,
        "labels": dict(rule["labels"], copy="short-wait"),
        "annotations": rule["annotations"],
    }
    with open(path, "w") as f:
        json.dump({"groups": [{"name": "live-test-copy", "rules": [copy]}]},
                  f)


def check_alerts(prometheus, sandbox, script, copy_path):
    write_copy(copy_path)
    prometheus.send_signal(signal.SIGHUP)
    wait_for("the copied alert to load",
             lambda: any("copy" in r.get("labels", {})
                         for r in loaded_rules()), 20)
    check(alert_state(alerts(), "SystemdUnitFailed", "name", MADE_TO_FAIL,
                      True) is None,
          f"before {MADE_TO_FAIL} fails, no alert for it")
    run(script, "run", sandbox, "systemd-run", f"--unit={MADE_TO_FAIL}",
        "--quiet", "/bin/false", stdout=subprocess.DEVNULL)
    made = time.monotonic()
    pending = wait_for(
        "the copied alert to go pending", lambda: alert_state(
            alerts(), "SystemdUnitFailed", "name", MADE_TO_FAIL, True), 20)
    check(pending == "pending",
          f"the copy of SystemdUnitFailed goes pending for {MADE_TO_FAIL} "
          f"({pending}, {time.monotonic() - made:.1f} s after the failure)")
    firing = wait_for(
        "the copied alert to fire", lambda: alert_state(
            alerts(), "SystemdUnitFailed", "name", MADE_TO_FAIL, True) ==
        "firing", 40)
    check(firing, f"the copy of SystemdUnitFailed fires for {MADE_TO_FAIL} "
          f"({time.monotonic() - made:.1f} s after the failure)")
    found = alerts()
    for alert, label, value in PENDING:
        state = alert_state(found, alert, label, value)
        check(state == "pending", f"{alert} {label}={value}: {state}")
    for alert, label, value in NOT_ACTIVE:
        state = alert_state(found, alert, label, value)
        check(state is None, f"{alert} {label}={value}: not active "
              f"({state})")
    # The shipped alert keeps its own wait: pending, not firing.
    shipped = next(r for r in loaded_rules()
                   if r["name"] == "SystemdUnitFailed" and
                   "copy" not in r.get("labels", {}))
    check(shipped["duration"] == 300,
          f"the shipped SystemdUnitFailed waits 5 minutes "
          f"({shipped['duration']} s)")


def state(pid):
    """The state letter of a process, as /proc/<pid>/stat gives it."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def inside(binary, source_dir):
    scripts = os.path.join(source_dir, "scripts")
    monitoring = os.path.join(source_dir, "monitoring")
    sandbox_script = os.path.join(scripts, "systemd-sandbox")
    work = tempfile.mkdtemp(prefix="quillmark-monitoring-")
    runit_dir = os.path.join(work, "runit")
    supervisord_dir = os.path.join(work, "supervisord")
    sandbox = agent = prometheus = stuck = None
    runit_started = supervisord_started = False
    env = dict(os.environ)
    started = time.monotonic()
    try:
        run("ip", "link", "set", "lo", "up")
        sandbox = run(sandbox_script, "start", SANDBOX,
                      capture_output=True).stdout.strip()
        run(sandbox_script, "units", sandbox, "basic",
            stdout=subprocess.DEVNULL)
        run(sandbox_script, "sessions", sandbox, stdout=subprocess.DEVNULL)
        run(sandbox_script, "run", sandbox, "systemd-run", "--quiet",
            f"--unit={RESOURCES_UNIT}", "-p", "CPUAccounting=yes", "-p",
            "MemoryAccounting=yes", "-p", "IOAccounting=yes", "-p",
            "IPAccounting=yes", "python3", "-c", RESOURCES_LOAD)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = (
            f"unix:path=/proc/{sandbox}/root/run/dbus/system_bus_socket")
        runit_started = True
        run(os.path.join(scripts, "runit-fixture"), "start", runit_dir,
            stdout=subprocess.DEVNULL)
        # Seen only in this mount namespace; on Debian /etc/service is a
        # link, and the mount lands on what it leads to.
        run("mount", "--bind", runit_dir, os.path.realpath("/etc/service"))
        supervisord_started = True
        run(os.path.join(scripts, "supervisord-fixture"), "start",
            supervisord_dir, stdout=subprocess.DEVNULL)
        stuck = start_named("qm-stuck", STUCK)
        wait_for("a process in D", lambda: state(stuck.pid) == "D", 10)
        agent = start_agent(binary, work, env,
                            extra="systemd_unit_resources: true\n" +
                            PROCESS_GROUPS)

        files = [
            os.path.join(monitoring, "quillmark.rules.yml"),
            os.path.join(monitoring, "quillmark.alerts.yml")
        ]
        copy_path = os.path.join(work, "copy.rules.json")
        prometheus = start_prometheus(work, files + [copy_path])
        wait_for("the target to be up", scraped_target, 60)
        # Rates need two scrapes in their window, and the rules built on
        # recording rules one evaluation more.
        wait_for("the recording rules' rates", lambda: api(
            "query",
            query="instance_cpu:node_interrupts_total:rate5m")["result"], 30)
        time.sleep(5)
        print(f"peers, agent and Prometheus up after "
              f"{time.monotonic() - started:.0f} s", flush=True)

        check_rules(files)
        with open(os.path.join(monitoring, "quillmark-dashboard.json")) as f:
            check_dashboard(json.load(f))
        check_alerts(prometheus, sandbox, sandbox_script, copy_path)
    finally:
        for process in (prometheus, agent):
            if process:
                process.terminate()
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if stuck:
            stop_named(stuck)
        if supervisord_started:
            subprocess.run([
                os.path.join(scripts, "supervisord-fixture"), "stop",
                supervisord_dir
            ])
        if runit_started:
            subprocess.run(["umount", os.path.realpath("/etc/service")],
                           stderr=subprocess.DEVNULL)
            subprocess.run(
                [os.path.join(scripts, "runit-fixture"), "stop", runit_dir])
        if sandbox:
            subprocess.run([sandbox_script, "stop", sandbox, SANDBOX],
                           stdout=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    print(f"took {time.monotonic() - started:.0f} s", flush=True)
    return exit_status()


def main():
    binary, source_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    if os.environ.get(INSIDE) == "1":
        return inside(os.path.abspath(binary), source_dir)
    if os.geteuid() != 0:
        print("skipped: needs root (a systemd sandbox, a bind mount over "
              "/etc/service, a network namespace for supervisord)")
        return 77
    # A private /etc/service and a private 127.0.0.1:9001: the host's runit
    # services and supervisord stay out of sight and untouched.
    return subprocess.run([
        "unshare", "--mount", "--net", "--propagation", "private", "--",
        sys.executable,
        os.path.abspath(__file__), binary, source_dir
    ],
                          env=dict(os.environ, **{INSIDE: "1"})).returncode


if __name__ == "__main__":
    sys.exit(main())
