#!/usr/bin/env python3
"""The container image reports the host it runs on, as the agent does.

    image_test.py <quillmark .deb> <source dir> <work dir>

Builds the image from the package (deploy/image/build, into <work dir>) and
boots a sandboxed systemd with logind sessions (scripts/systemd-sandbox),
a runsvdir at /etc/service (scripts/runit-fixture) and a supervisord on
127.0.0.1:9001 (scripts/supervisord-fixture). Inside it, podman runs the
image with exactly the arguments deploy/podman-run-args reads from the
DaemonSet (plus the image's name and this sandbox's cgroup), so the
container's host is the sandbox: its pid namespace, network, bus and
service directories. Beside it the same package's agent runs directly.

Checks that both report the same families, label sets and stable values
(systemd units, logind sessions, runit services, supervisord programs,
build and collector success; process and thread totals within churn); that
with each of the DaemonSet's host mounts left out exactly the collectors
that read it fail, with an ERROR line in `podman logs`, and the others
stay exact; that with the optional task iterator mount taken in (where
the kernel loads the iterator) the counts stay the same; that the
container runs as 65534 with no capabilities, no new
privileges, a system call filter and a read-only root, logs to standard
error and exits 0 soon after `podman stop`.

Skips (exit status 77) without root or podman, and in a sanitizer build
(QUILLMARK_SANITIZE set).
"""

import os
import re
import shutil
import subprocess
import sys
import time

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_checks import check, exit_status  # noqa: E402
from prometheus_test import parse_exposition  # noqa: E402

SKIP = 77
SANDBOX = f"qm-image-{os.getpid()}"
CONTAINER_PORT = 9123
DIRECT_PORT = 9124
# Inside the sandbox (its /run is a tmpfs of its own).
RUN = "/run/qm-image"
RUNIT_DIR = "/etc/sv/qm-runit"
SUPERVISORD_DIR = "/run/qm-supervisord"

# Every sample's value in the container must lie between the direct
# agent's scrapes just before and after: exact for the peers' states, which
# nothing changes during the test, and a counter that moves on its own
# (qm-crashloop's restarts) is caught between them. Except:
# Processes and threads come and go (the agents' own threads, curl, podman's
# conmon): totals within this many.
CHURN = 10
CHURNING = re.compile(r"^node_processes_(pids|threads|state|threads_state)$")
# Each agent's own process and timings, and the host's ever-moving kernel
# counters: only their label sets are compared.
OWN = re.compile(r"^(process_.*|quillmark_collector_duration_seconds|"
                 r"node_(interrupts|softirqs|schedstat)_.*)$")
# A unit that the sandbox restarts every 250 ms: its task count and state
# change between any two scrapes, so only its label sets are compared.
RESTARTING = "qm-crashloop.service"
# What each of the DaemonSet's host mounts carries: the collectors that fail
# without it, and the runit services that drop out without a word (the
# collector skips a service whose status it cannot read).
MOUNTS = {
    "/run/dbus": ({"systemd", "logind"}, set()),
    "/etc/service": ({"runit"}, set()),
    # The fixture's linked service leads into /etc/sv, as Debian's do.
    "/etc/sv": (set(), {"linked"}),
    "/run/runit": (set(), set()),
}

def run(*args, **kwargs):
    return subprocess.run(args, check=True, text=True, **kwargs)


class Sandbox:
    """The systemd sandbox and what runs inside it."""

    def __init__(self, source_dir):
        self.script = os.path.join(source_dir, "scripts", "systemd-sandbox")
        self.pid = run(self.script, "start", SANDBOX,
                       capture_output=True).stdout.strip()
        self.root = f"/proc/{self.pid}/root"

    def run(self, *args, check=True, env=None, capture=True):
        """A command inside, its output captured; without `capture`, for
        commands that leave daemons behind (which would hold the pipes),
        standard output is dropped and standard error is this test's."""
        prefix = ["env"] + [f"{k}={v}" for k, v in (env or {}).items()]
        output = subprocess.PIPE if capture else subprocess.DEVNULL
        r = subprocess.run([self.script, "run", self.pid] + prefix +
                           list(args),
                           text=True,
                           stdout=output,
                           stderr=output if capture else None)
        if check and r.returncode != 0:
            raise RuntimeError(f"{' '.join(args)}: exit {r.returncode}: "
                               f"{(r.stderr or '').strip()}")
        return r

    def write(self, path, text):
        with open(self.root + path, "w") as f:
            f.write(text)

    def stop(self):
        subprocess.run([self.script, "stop", self.pid, SANDBOX],
                       stdout=subprocess.DEVNULL)


class Podman:
    """podman inside the sandbox, with the project's containers.conf and
    storage of its own in the sandbox's /run."""

    def __init__(self, sandbox, source_dir):
        self.sandbox = sandbox
        self.env = {
            "CONTAINERS_CONF": f"{RUN}/containers.conf",
            "CONTAINERS_STORAGE_CONF": f"{RUN}/storage.conf",
        }
        sandbox.write(
            f"{RUN}/storage.conf", "[storage]\ndriver = \"vfs\"\n"
            f"graphroot = \"{RUN}/storage\"\nrunroot = \"{RUN}/runroot\"\n")

    def __call__(self, *args, check=True, capture=True):
        return self.sandbox.run("podman",
                                *args,
                                check=check,
                                env=self.env,
                                capture=capture)


def scrape(sandbox, port):
    r = sandbox.run("curl", "-fsS", "--max-time", "10",
                    f"http://127.0.0.1:{port}/metrics")
    return parse_exposition(r.stdout)[0]


def wait_serving(sandbox, port, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if sandbox.run("curl", "-fsS", "-o", "/dev/null",
                       f"http://127.0.0.1:{port}/healthz",
                       check=False).returncode == 0:
            return True
        time.sleep(0.1)
    return False


def show(key):
    name, labels = key
    return name + "{" + ",".join(f'{k}="{v}"' for k, v in labels) + "}"


def compare(what, before, container, after, failing=(), dropped=()):
    """The container's scrape against the direct agent's scrapes just
    before and after it; `failing` are collectors and `dropped` runit
    services that the container is expected to lack."""
    def lost(key):
        name, labels = key
        labels = dict(labels)
        return (any(name.startswith(f"node_{c}_") for c in failing) or
                labels.get("collector") in failing or
                labels.get("supervisor") in failing or
                (labels.get("supervisor") == "runit" and
                 labels.get("service") in dropped))

    direct_keys = {k for k in set(before) & set(after) if not lost(k)}
    either = set(before) | set(after)
    for key in sorted(direct_keys - set(container)):
        if not CHURNING.match(key[0]):
            check(False, f"{what}: the container lacks {show(key)}")
    for key in sorted(set(container) - either):
        if not CHURNING.match(key[0]) and not lost(key):
            check(False, f"{what}: only the container has {show(key)}")
    for key in sorted(direct_keys & set(container)):
        name = key[0]
        if OWN.match(name) or dict(key[1]).get("name") == RESTARTING:
            continue
        low = min(before[key], after[key])
        high = max(before[key], after[key])
        slack = CHURN if CHURNING.match(name) else 0
        check(low - slack <= container[key] <= high + slack,
              f"{what}: {show(key)} is {container[key]} in the container, "
              f"{before[key]} and {after[key]} directly")


def errors_of(samples):
    """{collector: errors} of the collectors that failed."""
    suffix = "_collect_errors_total"
    return {
        name[len("node_"):-len(suffix)]: value
        for (name, _), value in samples.items()
        if name.startswith("node_") and name.endswith(suffix) and value
    }


def run_args(source_dir, image, config_dir, manifest=None):
    """deploy/podman-run-args for this image and configuration directory,
    with this test's own settings put before the image's name."""
    cmd = [
        sys.executable,
        os.path.join(source_dir, "deploy", "podman-run-args"), "--image",
        image, "--config-dir", config_dir
    ]
    if manifest:
        cmd += ["--manifest", manifest]
    return run(*cmd, capture_output=True).stdout.split()


def container_status(sandbox, podman):
    pid = podman("inspect", "--format", "{{.State.Pid}}",
                 "quillmark").stdout.strip()
    with open(f"{sandbox.root}/proc/{pid}/status") as f:
        status = f.read()
    with open(f"{sandbox.root}/proc/{pid}/mountinfo") as f:
        root_mount = next(line for line in f if line.split()[4] == "/")
    return status, root_mount


def start_container(sandbox, podman, args, cgroup_parent):
    """Whether the container started and serves."""
    image_at = len(args) - 1
    local = [f"--cgroup-parent={cgroup_parent}"]
    started = podman("run",
                     "--detach",
                     *args[:image_at],
                     *local,
                     *args[image_at:])
    return started.returncode == 0 and wait_serving(sandbox, CONTAINER_PORT)


def remove_container(podman):
    podman("rm", "--force", "--time", "0", "quillmark", check=False)


def proof(deb, source_dir, work, image, archive):
    sandbox = Sandbox(source_dir)
    scripts = os.path.join(source_dir, "scripts")
    try:
        run(sandbox.script, "units", sandbox.pid, "basic",
            stdout=subprocess.DEVNULL)
        run(sandbox.script, "sessions", sandbox.pid,
            stdout=subprocess.DEVNULL)
        # The fixtures inside: runsvdir's directory shown at /etc/service
        # (in the sandbox's mounts only), supervisord on its 127.0.0.1.
        os.makedirs(sandbox.root + RUN, exist_ok=True)
        # Copied in, as the sandbox has a /tmp (where the tree may be) of
        # its own.
        for path in (os.path.join(scripts, "runit-fixture"),
                     os.path.join(scripts, "supervisord-fixture"), archive,
                     deb, os.path.join(source_dir, "deploy", "image",
                                       "containers.conf")):
            shutil.copy(path, f"{sandbox.root}{RUN}/")
        archive = f"{RUN}/{os.path.basename(archive)}"
        deb = f"{RUN}/{os.path.basename(deb)}"
        sandbox.run(f"{RUN}/runit-fixture", "start", RUNIT_DIR, capture=False)
        # runsv makes each supervise directory root's alone (0700), which
        # keeps an agent running as nobody from every status: a node whose
        # runit services it should see lets others pass through them.
        sandbox.run("find", RUNIT_DIR, f"{RUNIT_DIR}.fixture", "-type", "d",
                    "-name", "supervise", "-exec", "chmod", "o+x", "{}", "+")
        # Where Debian's runit keeps its supervise state, as on a node.
        sandbox.run("mkdir", "-p", "/run/runit/supervise")
        service = sandbox.run("realpath", "/etc/service").stdout.strip()
        sandbox.run("mkdir", "-p", service)
        sandbox.run("mount", "--bind", RUNIT_DIR, service)
        sandbox.run(f"{RUN}/supervisord-fixture",
                    "start",
                    SUPERVISORD_DIR,
                    capture=False)

        podman = Podman(sandbox, source_dir)
        podman("load", "--quiet", "--input", archive)

        # The configuration the ConfigMap holds, for the container; the same
        # on another port, logging to a file, for the agent run directly.
        with open(os.path.join(source_dir, "deploy", "kubernetes",
                               "configmap.yaml")) as f:
            config = yaml.safe_load(f)["data"]["quillmark.yaml"]
        os.makedirs(f"{sandbox.root}{RUN}/config")
        sandbox.write(f"{RUN}/config/quillmark.yaml", config)
        sandbox.write(
            f"{RUN}/direct.yaml",
            config.replace(f"port: {CONTAINER_PORT}",
                           f"port: {DIRECT_PORT}").replace(
                               "log_path: /dev/stderr",
                               f"log_path: {RUN}/direct.log"))
        check(f"port: {CONTAINER_PORT}" in config,
              "the ConfigMap names the port")
        sandbox.run("dpkg-deb", "-x", deb, f"{RUN}/direct")
        sandbox.run("sh", "-c", f"exec setsid -f {RUN}/direct/usr/bin/quillmark "
                    f"--config {RUN}/direct.yaml >{RUN}/direct.out 2>&1",
                    capture=False)
        if not check(wait_serving(sandbox, DIRECT_PORT),
                     "the agent run directly serves"):
            return

        cgroup = f"/qm-sandbox-{SANDBOX}/qm-image"
        args = run_args(source_dir, image, f"{RUN}/config")
        check(args[-1] == image, f"the image is the last argument: {args}")
        volumes = [a for a in args if a.startswith("--volume=")]
        mounted = {v.split("=", 1)[1].split(":")[1]: v for v in volumes}
        check(set(mounted) == set(MOUNTS) | {"/etc/zorvik-exporter"},
              f"the DaemonSet mounts {sorted(mounted)}, this test knows "
              f"{sorted(MOUNTS)}")

        # --- The whole pod template: the same host, inside and out.
        if not check(start_container(sandbox, podman, args, cgroup),
                     "the container serves"):
            print(podman("logs", "quillmark", check=False).stderr)
            return
        before = scrape(sandbox, DIRECT_PORT)
        inside = scrape(sandbox, CONTAINER_PORT)
        after = scrape(sandbox, DIRECT_PORT)
        compare("all mounts", before, inside, after)
        check(not errors_of(inside),
              f"no collector fails in the container: {errors_of(inside)}")
        for family in ("node_systemd_unit_state", "node_logind_sessions",
                       "node_service_state", "node_supervisord_up",
                       "node_processes_pids", "quillmark_build_info"):
            check(any(name == family for name, _ in inside),
                  f"the container reports {family}")

        # As the pod template says: nobody, no capabilities, no way to gain
        # any, a system call filter, a read-only root.
        status, root_mount = container_status(sandbox, podman)
        for line in ("Uid:\t65534\t65534\t65534\t65534",
                     "Gid:\t65534\t65534\t65534\t65534",
                     "CapEff:\t0000000000000000",
                     "CapBnd:\t0000000000000000", "NoNewPrivs:\t1",
                     "Seccomp:\t2"):
            check(f"\n{line}\n" in status, f"the container's {line}")
        check(" ro," in root_mount or " ro " in root_mount,
              f"the root is read-only: {root_mount.strip()}")

        # Its log is standard error, which the runtime keeps.
        logs = podman("logs", "quillmark").stderr
        check("Loaded config file from: /etc/zorvik-exporter/quillmark.yaml"
              in logs, "podman logs shows the configuration read")
        check("Server is running on 0.0.0.0:9123" in logs,
              "podman logs shows the log's lines")
        check(" ERROR " not in logs and "[ERROR]" not in logs,
              f"no error logged: {logs}")

        # SIGTERM: a graceful exit, status 0, well inside the 5 s.
        started = time.monotonic()
        podman("stop", "--time", "5", "quillmark")
        took = time.monotonic() - started
        code = podman("inspect", "--format", "{{.State.ExitCode}}",
                      "quillmark").stdout.strip()
        check(code == "0", f"exit status {code} after SIGTERM")
        # Not killed when the 5 s ran out: it left on SIGTERM.
        check(took < 5, f"podman stop took {took:.1f} s")
        check("Server gracefully stopped" in podman("logs",
                                                    "quillmark").stderr,
              "the agent says it stopped")
        remove_container(podman)

        # --- Each host mount left out: exactly its collectors fail.
        for path, (collectors, dropped) in MOUNTS.items():
            what = f"without {path}"
            partial = [a for a in args if a != mounted[path]]
            if not check(start_container(sandbox, podman, partial, cgroup),
                         f"{what}: the container serves"):
                remove_container(podman)
                continue
            before = scrape(sandbox, DIRECT_PORT)
            inside = scrape(sandbox, CONTAINER_PORT)
            after = scrape(sandbox, DIRECT_PORT)
            errors = errors_of(inside)
            check(errors == {c: 1.0 for c in collectors},
                  f"{what}: failing collectors {errors}, "
                  f"want {sorted(collectors)}")
            compare(what, before, inside, after, collectors, dropped)
            for service in dropped:
                check(
                    not any(
                        dict(labels).get("service") == service
                        for _, labels in inside), f"{what}: {service} is "
                    "not reported")
            logs = podman("logs", "quillmark").stderr
            errors_logged = [
                line for line in logs.splitlines() if "ERROR" in line
            ]
            for c in collectors:
                check(any(c in line.lower() for line in errors_logged),
                      f"{what}: an ERROR line about {c}: {errors_logged}")
            if not collectors:
                check(not errors_logged, f"{what}: no ERROR line: "
                      f"{errors_logged}")
            remove_container(podman)
        task_iterator(sandbox, podman, source_dir, work, image, config,
                      cgroup)
    finally:
        sandbox.run(f"{RUN}/supervisord-fixture", "stop", SUPERVISORD_DIR,
                    check=False)
        sandbox.stop()


def with_task_iterator(manifest):
    """The DaemonSet with its commented-out task iterator mount and volume
    taken in, as the comment there says to."""
    lines, inside = [], None
    for line in manifest.splitlines():
        m = re.match(r"^(\s*)# (- name: task-iterator)$", line)
        if m:
            inside = m.group(1) + "#   "
            lines.append(m.group(1) + m.group(2))
        elif inside and line.startswith(inside):
            lines.append(line.replace("#   ", "  ", 1))
        else:
            inside = None
            lines.append(line)
    return "\n".join(lines) + "\n"


def task_iterator(sandbox, podman, source_dir, work, image, config, cgroup):
    """The optional task iterator mount, where this kernel loads the
    iterator: pinned as the package's unit pins it, for the pod's group."""
    pin = f"{RUN}/direct/usr/lib/quillmark/quillmark-bpf-pin"
    if not os.path.exists(sandbox.root + pin):
        print("task iterator: skipped, the package has no quillmark-bpf-pin")
        return
    sandbox.run("sh", "-c", "findmnt /sys/fs/bpf >/dev/null || "
                "mount -t bpf -o mode=0700 bpf /sys/fs/bpf")
    pinned = sandbox.run("setpriv", "--regid=65534", "--clear-groups", pin,
                         "/sys/fs/bpf/quillmark", check=False)
    if pinned.returncode != 0:
        print(f"task iterator: skipped, this kernel does not load it: "
              f"{pinned.stderr.strip()}")
        return
    with open(os.path.join(source_dir, "deploy", "kubernetes",
                           "daemonset.yaml")) as f:
        manifest = os.path.join(work, "daemonset-task-iterator.yaml")
        with open(manifest, "w") as out:
            out.write(with_task_iterator(f.read()))
    option = "processes_task_iterator: /run/quillmark-bpf/tasks"
    check(f"#{option}" in config, "the ConfigMap has the iterator's key")
    args = run_args(source_dir, image, f"{RUN}/config-iterator", manifest)
    source = "--volume=/sys/fs/bpf/quillmark:/run/quillmark-bpf:ro"
    if not check(source in args,
                 f"the manifest mounts the pinned iterator: {args}"):
        return
    os.makedirs(f"{sandbox.root}{RUN}/config-iterator")
    sandbox.write(f"{RUN}/config-iterator/quillmark.yaml",
                  config.replace(f"#{option}", option))
    if not check(start_container(sandbox, podman, args, cgroup),
                 "with the task iterator: the container serves"):
        print(podman("logs", "quillmark", check=False).stderr)
        remove_container(podman)
        return
    # The agent beside it walks /proc: both ways count the same.
    before = scrape(sandbox, DIRECT_PORT)
    inside = scrape(sandbox, CONTAINER_PORT)
    after = scrape(sandbox, DIRECT_PORT)
    compare("with the task iterator", before, inside, after)
    check(not errors_of(inside), f"with the task iterator: no collector "
          f"fails: {errors_of(inside)}")
    logs = podman("logs", "quillmark").stderr
    check("Counting processes with the task iterator" in logs,
          f"the container counts with the task iterator: {logs}")
    check("Task iterator failed" not in logs,
          "the container keeps the task iterator")
    remove_container(podman)
    print("task iterator: compared", flush=True)


def can_run_containers():
    """Why podman cannot be used here, or None."""
    if os.geteuid() != 0:
        return "needs root (a systemd sandbox, podman's storage)"
    if not shutil.which("podman") or not shutil.which("runc"):
        return "podman or runc is not installed (scripts/install-deps test)"
    if os.environ.get("QUILLMARK_SANITIZE"):
        return ("an image ships a plain build's agent; the plain build's "
                "run of this test covers it")
    return None


def main():
    deb, source_dir, work = (os.path.abspath(a) for a in sys.argv[1:4])
    reason = can_run_containers()
    if reason:
        print(f"skipped: {reason}")
        return SKIP
    started = time.monotonic()
    version = run("dpkg-deb", "-f", deb, "Version",
                  capture_output=True).stdout.strip()
    arch = run("dpkg-deb", "-f", deb, "Architecture",
               capture_output=True).stdout.strip()
    run(os.path.join(source_dir, "deploy", "image", "build"), deb, work)
    image = f"localhost/quillmark:{version.split('~')[0]}"
    archive = os.path.join(work, f"quillmark_{version}_{arch}.oci.tar")
    # Whether podman can start a container on this machine at all.
    # Its cgroups are its own, for removing: podman leaves them behind.
    cgroup = f"qm-image-probe-{os.getpid()}"
    probe = subprocess.run(
        [
            "podman", "run", "--rm", "--network=none",
            f"--cgroup-parent=/{cgroup}", image, "--help"
        ],
        env=dict(os.environ,
                 CONTAINERS_CONF=os.path.join(source_dir, "deploy", "image",
                                              "containers.conf"),
                 CONTAINERS_STORAGE_CONF=os.path.join(
                     work, "containers", "storage.conf")),
        capture_output=True,
        text=True)
    for hierarchy in os.scandir("/sys/fs/cgroup"):
        if os.path.isdir(os.path.join(hierarchy.path, cgroup)):
            subprocess.run(["find", os.path.join(hierarchy.path, cgroup),
                            "-depth", "-type", "d", "-delete"],
                           stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        print(f"skipped: podman cannot start a container here: "
              f"{probe.stderr.strip()}")
        return SKIP
    print(f"image built after {time.monotonic() - started:.0f} s",
          flush=True)
    proof(deb, source_dir, work, image, archive)
    print(f"took {time.monotonic() - started:.0f} s", flush=True)
    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
