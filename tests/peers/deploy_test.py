#!/usr/bin/python3
"""The Kubernetes manifests in deploy/kubernetes as an operator uses them:

- the DaemonSet, the ConfigMap and the example Secret validate against
  Kubernetes' own API schema (the kubernetes-models package from the npm
  registry, which carries it);
- the agent runs with the ConfigMap's configuration file: it serves, and its
  service log goes to standard error;
- the scrape job's relabelling, in a real Prometheus, keeps the agent's
  metrics port only, names the target by its node and stores what the agent
  answers. Debian's Prometheus is built without Kubernetes discovery, so the
  job's discovery is replaced by file discovery of targets that carry the
  labels Kubernetes' pod discovery sets; promtool checks the job so changed;
- the README's `podman run` line is what deploy/podman-run-args makes of the
  DaemonSet, so the two cannot drift apart.

    deploy_test.py <quillmark binary> <source dir>
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

import yaml

from peer_checks import check, exit_status, get, wait_for

KUBERNETES_MODELS = "kubernetes-models@5.1.0"
AGENT_PORT = 19141
DECOY_PORT = 19142
PROMETHEUS_PORT = 19143

def manifests(source):
    folder = os.path.join(source, "deploy", "kubernetes")
    docs = []
    for name in ("daemonset.yaml", "configmap.yaml",
                 "secret-web-config.yaml.example"):
        with open(os.path.join(folder, name)) as f:
            docs += [d for d in yaml.safe_load_all(f) if d]
    return {d["kind"]: d for d in docs}


VALIDATE = """
import { readFileSync } from "node:fs";
import { DaemonSet } from "kubernetes-models/apps/v1";
import { ConfigMap, Secret } from "kubernetes-models/v1";
const kinds = { DaemonSet, ConfigMap, Secret };
let failed = 0;
for (const doc of JSON.parse(readFileSync(0, "utf8"))) {
  try {
    new kinds[doc.kind](doc).validate();
    console.log(`${doc.kind}: valid`);
  } catch (e) {
    failed = 1;
    console.log(`${doc.kind}: ${e.message}`);
  }
}
process.exit(failed);
"""


def validate(docs, work):
    """Each manifest through Kubernetes' schema; a broken copy must fail."""
    models = os.path.join(work, "models")
    if not shutil.which("npm") or subprocess.run(
            ["npm", "install", "--prefix", models, "--no-audit", "--no-fund",
             "--silent", KUBERNETES_MODELS],
            stdout=subprocess.DEVNULL).returncode != 0:
        print("skip  the schema check: npm cannot install "
              f"{KUBERNETES_MODELS} here")
        return
    script = os.path.join(models, "validate.mjs")
    with open(script, "w") as f:
        f.write(VALIDATE)

    def run(objects):
        return subprocess.run(["node", script], input=json.dumps(objects),
                              capture_output=True, text=True)

    valid = run(list(docs.values()))
    check(valid.returncode == 0,
          "the manifests validate against the API schema: " +
          valid.stdout.strip().replace("\n", "; "))
    broken = json.loads(json.dumps(docs["DaemonSet"]))
    broken["spec"]["template"]["spec"]["securityContext"]["runAsUser"] = "x"
    check(run([broken]).returncode != 0,
          "the schema check refuses a DaemonSet with a wrong type")


def check_daemonset(docs):
    pod = docs["DaemonSet"]["spec"]["template"]["spec"]
    (container,) = pod["containers"]
    security = container["securityContext"]
    check(pod["hostPID"] and pod["hostNetwork"], "host pid and network")
    check(pod["securityContext"]["runAsNonRoot"] and
          pod["securityContext"]["runAsUser"] == 65534,
          "runs as 65534, never as root")
    check(security["readOnlyRootFilesystem"] and
          security["capabilities"]["drop"] == ["ALL"] and
          not security["allowPrivilegeEscalation"],
          "read-only root, no capabilities, no privilege escalation")
    check(pod["automountServiceAccountToken"] is False, "no API token")
    check(all(m.get("readOnly") for m in container["volumeMounts"]),
          "every mount read-only")
    check(docs["DaemonSet"]["spec"]["updateStrategy"]["rollingUpdate"]
          ["maxUnavailable"] == 1, "rolling update, one node at a time")
    probes = [container[p]["httpGet"]["path"]
              for p in ("livenessProbe", "readinessProbe")]
    check(probes == ["/healthz", "/healthz"], "probes on /healthz")


def run_agent(binary, docs, work):
    """The agent with the ConfigMap's file, on a port of the test's own."""
    config = yaml.safe_load(docs["ConfigMap"]["data"]["quillmark.yaml"])
    check(config["log"]["log_path"] == "/dev/stderr" and
          config["scrape_deadline"] and config["self_metrics"],
          "the ConfigMap logs to standard error, with scrape_deadline and "
          "self_metrics on")
    config["port"] = AGENT_PORT
    config["address"] = "127.0.0.1"
    path = os.path.join(work, "quillmark.yaml")
    with open(path, "w") as f:
        yaml.safe_dump(config, f)
    stderr = open(os.path.join(work, "agent-stderr.log"), "w+")
    agent = subprocess.Popen([binary, "-c", path], stdout=subprocess.DEVNULL,
                             stderr=stderr)
    wait_for("the agent", lambda: get(
        f"http://127.0.0.1:{AGENT_PORT}/healthz"), 10)
    return agent, stderr


def scrape_job(source, work):
    """The shipped job, its discovery replaced by files of targets labelled
    as Kubernetes' pod discovery labels them: the agent's metrics port, and
    a port of another container of the same pod, which must be dropped."""
    with open(os.path.join(source, "deploy", "kubernetes", "prometheus",
                           "scrape-job.yml")) as f:
        shipped = yaml.safe_load(f)
    (job,) = shipped["scrape_configs"]
    check(job["kubernetes_sd_configs"] == [{"role": "pod"}],
          "the job discovers pods")
    del job["kubernetes_sd_configs"]
    targets = os.path.join(work, "targets.json")
    pod = {"__meta_kubernetes_pod_label_app_kubernetes_io_name": "quillmark",
           "__meta_kubernetes_pod_node_name": "node-a",
           "__meta_kubernetes_namespace": "monitoring"}
    with open(targets, "w") as f:
        json.dump([
            {"targets": [f"127.0.0.1:{AGENT_PORT}"],
             "labels": {**pod,
                        "__meta_kubernetes_pod_container_port_name":
                        "metrics"}},
            {"targets": [f"127.0.0.1:{DECOY_PORT}"],
             "labels": {**pod,
                        "__meta_kubernetes_pod_container_port_name": "debug"}},
            {"targets": [f"127.0.0.1:{DECOY_PORT}"],
             "labels": {**pod,
                        "__meta_kubernetes_pod_label_app_kubernetes_io_name":
                        "other",
                        "__meta_kubernetes_pod_container_port_name":
                        "metrics"}},
        ], f)
    job["file_sd_configs"] = [{"files": [targets], "refresh_interval": "1s"}]
    job["scrape_interval"] = "1s"
    job["scrape_timeout"] = "1s"
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        yaml.safe_dump({"scrape_configs": [job]}, f)
    checked = subprocess.run(["promtool", "check", "config", config],
                             capture_output=True, text=True)
    check(checked.returncode == 0,
          "promtool check config: " + (checked.stdout + checked.stderr)
          .strip().replace("\n", "; "))
    return config


def api(path, **params):
    url = f"http://127.0.0.1:{PROMETHEUS_PORT}/api/v1/{path}"
    if params:
        url += "?" + urllib.parse.urlencode(params)
    answer = json.loads(get(url))
    return answer["data"]


def run_prometheus(config, work):
    log = open(os.path.join(work, "prometheus.log"), "w")
    prometheus = subprocess.Popen(
        ["prometheus", f"--config.file={config}",
         f"--storage.tsdb.path={work}/data",
         f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
        stdout=log, stderr=subprocess.STDOUT)
    try:
        up = wait_for("the agent scraped", lambda: [
            t for t in api("targets")["activeTargets"]
            if t["health"] == "up"], 30)
        targets = api("targets")["activeTargets"]
        check(len(targets) == 1 and
              targets[0]["labels"] == {"instance": "node-a", "node": "node-a",
                                       "job": "quillmark"},
              f"one target, the agent's metrics port, named by its node: "
              f"{[t['labels'] for t in targets]}")
        check(bool(up), "the target is up")
        stored = wait_for("a stored sample", lambda: api(
            "query", query='node_processes_pids{instance="node-a"}')
            ["result"], 15)
        check(float(stored[0]["value"][1]) > 0,
              "Prometheus stores what the agent answers")
        built = api("query", query="quillmark_build_info")["result"]
        check(len(built) == 1, "self_metrics reach Prometheus")
    finally:
        prometheus.terminate()
        prometheus.wait(timeout=10)


def check_podman_line(source):
    """The README's podman run line against the script's arguments."""
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    m = re.search(r"^    podman run (.*)$", readme.replace("\\\n", " "), re.M)
    if not m:
        check(False, "the README has a `podman run` line")
        return
    # What a host adds that a pod has no word for: in the background, and
    # started again after a reboot.
    line = [a for a in shlex.split(m.group(1))
            if a not in ("--detach", "--restart=always")]
    made = subprocess.run(
        [os.path.join(source, "deploy", "podman-run-args")],
        capture_output=True, text=True, check=True).stdout.split()
    check(line == made, f"the README's podman run line is the DaemonSet's: "
          f"{' '.join(line)} against {' '.join(made)}")


def main():
    binary, source = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="quillmark-deploy-")
    agent = None
    try:
        docs = manifests(source)
        validate(docs, work)
        check_daemonset(docs)
        check_podman_line(source)
        agent, stderr = run_agent(binary, docs, work)
        run_prometheus(scrape_job(source, work), work)
        agent.terminate()
        check(agent.wait(timeout=10) == 0, "the agent stops with status 0")
        stderr.seek(0)
        log = stderr.read()
        check("Server is running on 127.0.0.1:" in log and
              "Failed to write to log" not in log,
              "the service log is on standard error")
    finally:
        if agent and agent.poll() is None:
            agent.kill()
        shutil.rmtree(work, ignore_errors=True)
    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
