// The Debian package on a real systemd: installed with dpkg in a sandbox,
// run as the packaged (hardened) unit with every collector's peer present,
// scraped, stopped and purged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/systemd_sandbox.h"

namespace {

using test_support::SystemdSandbox;
using ::testing::HasSubstr;
using ::testing::Not;

// The sample lines of an exposition that contain `needle`; a failed check
// shows those rather than the whole scrape.
std::string SamplesWith(const std::string& body, const std::string& needle) {
  std::istringstream in(body);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#") && line.find(needle) != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// The package under test: this build's, or the one QUILLMARK_DEB_PACKAGE
// names (another release's, installed in that release's sandbox).
std::string Package() {
  const char* named = std::getenv("QUILLMARK_DEB_PACKAGE");
  return named != nullptr && *named != '\0' ? named : QUILLMARK_DEB;
}

class DebPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SystemdSandbox::Available()) {
      GTEST_SKIP() << "this machine cannot boot a systemd sandbox";
    }
    sandbox_.emplace();
  }

  // Runs a command line inside; its output without the trailing newline. A
  // non-zero exit fails the test.
  std::string Run(const std::string& command) const {
    auto r = sandbox_->Run(command);
    EXPECT_EQ(r.status, 0) << command;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  std::string Property(const std::string& name) const {
    return Run("systemctl show -P " + name + " quillmark.service");
  }
  bool ExistsInside(const std::string& path) const {
    return std::filesystem::exists(std::filesystem::symlink_status(
        "/proc/" + std::to_string(sandbox_->pid()) + "/root" + path));
  }

  // Installs the package, which starts the service. runit's service
  // directory exists, and the host's policy-rc.d (a container image's, say)
  // must not keep the maintainer scripts from starting and stopping it.
  void Install() const {
    Run("[ -e /etc/service ] || mkdir /etc/service");
    Run("rm -f /usr/sbin/policy-rc.d");
#ifdef __SANITIZE_ADDRESS__
    // This test is built like the packaged binary, so that is an ASan build
    // too: LeakSanitizer's check at exit stops the world with ptrace, which
    // the units' system call filters refuse, and the exit status would be 1.
    for (const std::string unit : {"quillmark", "quillmark-bpf-pin"}) {
      const std::string dir = "/run/systemd/system/" + unit + ".service.d";
      Run("mkdir -p " + dir +
          " && printf "
          "'[Service]\\nEnvironment=ASAN_OPTIONS=detect_leaks=0\\n' >" +
          dir + "/asan.conf");
    }
#endif
    Run("dpkg -i " + sandbox_->CopyIn(Package()));
  }

  std::optional<SystemdSandbox> sandbox_;
};

TEST_F(DebPackageTest, InstalledServiceRunsAsItsUserAndStopsCleanly) {
  // supervisord answers on 127.0.0.1:9001 of the sandbox's own network, and
  // runit's service directory exists, so no collector lacks its peer.
  Run(sandbox_->CopyIn(QUILLMARK_SOURCE_DIR "/scripts/supervisord-fixture") +
      " start /run/qm-supervisord");
  Install();
  EXPECT_THAT(Run("dpkg-query -W -f '${Conffiles}' quillmark"),
              HasSubstr("/etc/zorvik-exporter/quillmark.yaml "));
  EXPECT_EQ(Run("systemctl is-enabled quillmark.service"), "enabled");

  // The program uses Debian's shared C++ libraries, so their security
  // updates reach it, and the package depends on the packages that hold them.
  const std::string depends = Run("dpkg-query -W -f '${Depends}' quillmark");
  for (const char* library :
       {"libprotobuf.so.", "libyaml-cpp.so.", "libre2.so.", "libpugixml.so."}) {
    const std::string owner =
        Run(std::string("f=$(ldd /usr/bin/quillmark | awk '$1 ~ /^") + library +
            "/ {print $1}'); [ -n \"$f\" ] && dpkg -S \"*/$f\" | sed -n "
            "'1s/:.*//p'");
    EXPECT_THAT(depends, HasSubstr(owner + " ")) << library << " " << owner;
  }
  EXPECT_EQ(Property("ActiveState"), "active");
  EXPECT_EQ(Property("SubState"), "running");

  // The process: the service user, no capabilities, no way to gain any, and
  // a system call filter.
  const std::string pid = Property("MainPID");
  EXPECT_EQ(Run("stat -c %U /proc/" + pid), "quillmark");
  const std::string status = Run("cat /proc/" + pid + "/status");
  for (const char* line :
       {"\nCapEff:\t0000000000000000\n", "\nCapBnd:\t0000000000000000\n",
        "\nNoNewPrivs:\t1\n", "\nSeccomp:\t2\n"}) {
    EXPECT_THAT(status, HasSubstr(line));
  }

  // The service binds a moment after systemd calls it started.
  const std::string metrics =
      Run("for i in $(seq 100); do "
          "curl -fsS http://127.0.0.1:9123/metrics && exit 0; sleep 0.1; "
          "done; exit 1");
  EXPECT_EQ(
      SamplesWith(metrics, "{name=\"quillmark.service\",state=\"active\""),
      "node_systemd_unit_state{name=\"quillmark.service\",state="
      "\"active\",type=\"service\"} 1\n");
  // Other users' processes are seen: systemd, journald, dbus-daemon, logind
  // and supervisord at least, besides the service itself.
  const std::string pids = SamplesWith(metrics, "node_processes_pids ");
  EXPECT_GT(std::stod(pids.substr(pids.find(' ') + 1)), 5) << pids;
  for (const char* sample :
       {"node_logind_sessions{", "node_interrupts_total{",
        "node_softirqs_functions_total{", "node_processes_max_threads ",
        "node_supervisord_up{group=\"running\",name=\"running\"} 1"}) {
    EXPECT_NE(SamplesWith(metrics, sample), "") << sample;
  }
  EXPECT_EQ(SamplesWith(metrics, "_collect_errors_total"), "");
  EXPECT_THAT(Run("curl -fsS http://127.0.0.1:9123/healthz"),
              HasSubstr("\"status\":\"ok\""));

  // The manual pages come with it.
  EXPECT_THAT(Run("MANWIDTH=80 man quillmark 2>&1"),
              HasSubstr("quillmark - Prometheus agent for Linux host"));
  EXPECT_THAT(Run("MANWIDTH=80 man 5 quillmark.yaml 2>&1"),
              HasSubstr("scrape_deadline"));

  // The packaged program finds its TLS module: with users in a web
  // configuration (bcrypt of "secret"), a request without them gets 401.
  Run("printf 'basic_auth_users:\\n  alice: "
      "$2b$04$NzfWWaOFUgED1Znzs/6kFeN2TIpiwn7b0MyZUmlqLc1yLi4/C7p7m\\n' "
      ">/tmp/web.yml && printf 'port: 9124\\nweb_config_file: "
      "/tmp/web.yml\\nlog:\\n  log_path: /tmp/auth.log\\n' >/tmp/auth.yaml");
  EXPECT_EQ(Run("/usr/bin/quillmark -c /tmp/auth.yaml >/tmp/auth.out 2>&1 & "
                "for i in $(seq 100); do code=$(curl -s -o /dev/null -w "
                "'%{http_code}' http://127.0.0.1:9124/healthz) && break; "
                "sleep 0.1; done; kill $!; echo $code"),
            "401")
      << Run("cat /tmp/auth.out");

  // The shipped configuration was read (said on standard error, before the
  // log file is set up); the log file is the service user's, kept from
  // other users, and has no error.
  EXPECT_THAT(Run("journalctl -o cat -u quillmark.service"),
              HasSubstr("Loaded config file from: "
                        "/etc/zorvik-exporter/quillmark.yaml"));
  const std::string log = "/var/log/zorvik-exporter/quillmark.log";
  EXPECT_EQ(Run("stat -c '%U %a' /var/log/zorvik-exporter " + log),
            "quillmark 750\nquillmark 640");
  const std::string written = Run("cat " + log);
  EXPECT_THAT(written, HasSubstr("Server is running on 0.0.0.0:9123"));
  EXPECT_THAT(written, Not(HasSubstr("[ERROR]")));

  // SIGTERM: a graceful exit with status 0, not a death by the signal
  // (which systemd would call a success as well).
  Run("systemctl stop quillmark.service");
  EXPECT_EQ(Property("ActiveState"), "inactive");
  EXPECT_EQ(Property("Result"), "success");
  EXPECT_EQ(Property("ExecMainCode"), "1");  // CLD_EXITED
  EXPECT_EQ(Property("ExecMainStatus"), "0");

  // A purge stops a running service and leaves nothing of the package.
  Run("systemctl start quillmark.service");
  EXPECT_EQ(Property("ActiveState"), "active");
  Run("dpkg --purge quillmark");
  EXPECT_EQ(sandbox_->Run("systemctl is-active quillmark.service").out,
            "inactive\n");
  for (const char* path :
       {"/usr/bin/quillmark", "/usr/lib/quillmark",
        "/usr/share/man/man8/quillmark.8.gz",
        "/usr/lib/systemd/system/quillmark.service",
        "/etc/systemd/system/multi-user.target.wants/quillmark.service",
        "/etc/systemd/system/quillmark.service", "/etc/zorvik-exporter",
        "/var/log/zorvik-exporter"}) {
    EXPECT_FALSE(ExistsInside(path)) << path;
  }
}

// An operator's path through what the package ships: every installed file
// the documents send them to is there, errors are found in the journal by
// their priority, and the log file names source files, not the tree the
// package was built in.
TEST_F(DebPackageTest, ShipsWhatItsDocumentsNameAndLogsForTheJournal) {
  Install();
  std::set<std::string> named;
  static const std::regex kInstalled(
      R"(/usr/(?:share|lib|bin)/[A-Za-z0-9_./-]*[A-Za-z0-9])");
  for (const char* doc :
       {"README.md", "docs/man/quillmark.8.scd",
        "docs/man/quillmark.yaml.5.scd", "packaging/quillmark.yaml",
        "packaging/web-config.yml", "packaging/quillmark.service",
        "packaging/quillmark-bpf-pin.service",
        "packaging/require-web-config.conf",
        "monitoring/quillmark.alerts.yml"}) {
    std::ifstream in(std::string(QUILLMARK_SOURCE_DIR "/") + doc);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(text.empty()) << doc;
    for (std::sregex_iterator m(text.begin(), text.end(), kInstalled), end;
         m != end; ++m) {
      named.insert(m->str());
    }
  }
#ifndef QUILLMARK_HAS_BPF_PIN
  std::erase_if(named, [](const std::string& path) {
    return path.find("bpf-pin") != std::string::npos;
  });
#endif
  EXPECT_GT(named.size(), 8u);
  for (const std::string& path : named) EXPECT_TRUE(ExistsInside(path)) << path;
  for (const char* file : {"quillmark.rules.yml", "quillmark.alerts.yml",
                           "quillmark-dashboard.json"}) {
    EXPECT_TRUE(
        ExistsInside(std::string("/usr/share/quillmark/monitoring/") + file))
        << file;
  }
  // The installed example is the one in the tree, and promtool takes it.
  EXPECT_EQ(
      Run("cmp /usr/share/doc/quillmark/examples/web-config.yml " +
          sandbox_->CopyIn(QUILLMARK_SOURCE_DIR "/packaging/web-config.yml") +
          " && echo same"),
      "same");

  // No supervisord here: its collector fails every scrape, with an ERROR
  // line that the journal files as an error, apart from the information.
  Run("for i in $(seq 100); do "
      "curl -fsS -o /dev/null http://127.0.0.1:9123/metrics && exit 0; "
      "sleep 0.1; done; exit 1");
  const std::string errors =
      Run("for i in $(seq 50); do out=$(journalctl -o cat -p err -u "
          "quillmark.service); [ -n \"$out\" ] && break; sleep 0.1; done; "
          "echo \"$out\"");
  EXPECT_THAT(errors, HasSubstr(" ERROR "));
  EXPECT_THAT(errors, HasSubstr("supervisord"));
  EXPECT_THAT(errors, Not(HasSubstr("Loaded config file from")));
  EXPECT_THAT(errors, Not(HasSubstr("<3>")));
  const std::string warnings =
      Run("journalctl -o cat -p warning -u quillmark.service");
  EXPECT_THAT(warnings, HasSubstr("WARN This collector is deprecated"));
  EXPECT_THAT(warnings, Not(HasSubstr("Loaded config file from")));
  EXPECT_THAT(Run("journalctl -o cat -p info -u quillmark.service"),
              HasSubstr("Loaded config file from"));

  // The caller field: "[src/server/server.cpp:140]".
  const std::string log = Run("cat /var/log/zorvik-exporter/quillmark.log");
  EXPECT_THAT(log, HasSubstr("  [src/server/"));
  EXPECT_THAT(log, Not(HasSubstr(QUILLMARK_SOURCE_DIR)));
#ifndef __SANITIZE_ADDRESS__
  // (A sanitized build keeps the sanitizers' own source locations, which
  // GCC 12 does not map.)
  EXPECT_THAT(Run("strings /usr/bin/quillmark | grep -c '" QUILLMARK_SOURCE_DIR
                  "' || true"),
              "0");
#endif
}

// The packaged unit is of Type=notify: started means listening, a service
// that cannot listen fails its start, and one whose I/O loop stops is
// killed by the watchdog and started again.
TEST_F(DebPackageTest, TheUnitIsReadyWhenItListensAndWatchedWhileItRuns) {
  Install();
  // No waiting: once start returns, the port answers.
  for (int i = 0; i < 3; ++i) {
    Run("systemctl restart quillmark.service");
    EXPECT_EQ(sandbox_
                  ->Run("curl -fsS -o /dev/null "
                        "http://127.0.0.1:9123/healthz")
                  .status,
              0);
  }
  EXPECT_EQ(Property("StatusText"), "Serving metrics on 0.0.0.0:9123");

  // Another listener holds the port: the start fails, and (not restarted,
  // for the test) the unit ends failed.
  Run("mkdir -p /run/systemd/system/quillmark.service.d && printf "
      "'[Service]\\nRestart=no\\n' "
      ">/run/systemd/system/quillmark.service.d/no-restart.conf && "
      "systemctl daemon-reload && systemctl stop quillmark.service");
  // With SO_REUSEADDR, as the agent's own listener has it: the port may
  // still be in TIME_WAIT from the agent's last connections, which keeps out
  // a listener without it. The start waits until the holder listens.
  Run("rm -f /run/holder.ready; python3 -c 'import socket, time; "
      "s = socket.socket(); "
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
      "s.bind((\"0.0.0.0\", 9123)); s.listen(); "
      "open(\"/run/holder.ready\", \"w\").close(); time.sleep(60)' "
      ">/dev/null 2>&1 & echo $! >/run/holder.pid; "
      "for i in $(seq 100); do [ -e /run/holder.ready ] && exit 0; "
      "sleep 0.1; done; exit 1");
  EXPECT_NE(sandbox_->Run("systemctl start quillmark.service").status, 0);
  EXPECT_EQ(Property("ActiveState"), "failed");
  EXPECT_EQ(Property("Result"), "exit-code");
  Run("kill $(cat /run/holder.pid); "
      "rm /run/systemd/system/quillmark.service.d/no-restart.conf; "
      "systemctl daemon-reload; systemctl reset-failed quillmark.service");

  // A stopped process stops the loop: the watchdog (2 s here) kills it and
  // systemd starts it again (after RestartSec).
  Run("printf '[Service]\\nWatchdogSec=2s\\n' "
      ">/run/systemd/system/quillmark.service.d/watchdog.conf && "
      "systemctl daemon-reload && systemctl restart quillmark.service");
  const std::string stopped = Property("MainPID");
  Run("kill -STOP " + stopped);
  Run("for i in $(seq 200); do "
      "pid=$(systemctl show -P MainPID quillmark.service); "
      "[ \"$pid\" != 0 ] && [ \"$pid\" != " +
      stopped +
      " ] && curl -fsS -o /dev/null http://127.0.0.1:9123/healthz && "
      "exit 0; sleep 0.1; done; exit 1");
  EXPECT_EQ(Property("NRestarts"), "1");
  EXPECT_THAT(Run("journalctl -o cat -u quillmark.service"),
              HasSubstr("Watchdog timeout"));
}

// "TLS or nothing" as the package documents it for a configuration file
// the agent cannot read: with the shipped drop-in, the service starts only
// when its user can read the file and the file names a web configuration.
TEST_F(DebPackageTest, TheRequireWebConfigDropInRefusesWhatItCannotRead) {
  Install();
  const std::string config = "/etc/zorvik-exporter/quillmark.yaml";
  Run("mkdir -p /etc/systemd/system/quillmark.service.d && cp "
      "/usr/share/doc/quillmark/examples/require-web-config.conf "
      "/etc/systemd/system/quillmark.service.d/ && "
      "mkdir -p /run/systemd/system/quillmark.service.d && "
      "printf '[Service]\\nRestart=no\\n' "
      ">/run/systemd/system/quillmark.service.d/no-restart.conf && "
      "systemctl daemon-reload");
  const auto starts = [&] {
    const bool started =
        sandbox_->Run("systemctl restart quillmark.service").status == 0;
    // Plain HTTP on the port would answer this; TLS answers 400.
    const bool plain =
        sandbox_
            ->Run(
                "curl -s http://127.0.0.1:9123/healthz | grep -q "
                "'\"status\":\"ok\"'")
            .status == 0;
    EXPECT_FALSE(plain) << "plain HTTP served";
    return started;
  };
  // The packaged file asks for plain HTTP.
  EXPECT_FALSE(starts());

  const std::string tls = "/etc/zorvik-exporter/tls";
  Run("mkdir -p " + tls + " && " +
      sandbox_->CopyIn(QUILLMARK_SOURCE_DIR "/tests/peers/make-test-certs.sh") +
      " " + tls + " && chgrp quillmark " + tls + "/server.key && chmod 640 " +
      tls + "/server.key && printf 'tls_server_config:\\n  cert_file: " + tls +
      "/server.pem\\n  key_file: " + tls +
      "/server.key\\n' >/etc/zorvik-exporter/web.yml && "
      "printf 'web_config_file: /etc/zorvik-exporter/web.yml\\n' >" +
      config);
  // Readable by root alone: the agent would see no file and serve plain.
  Run("chmod 600 " + config);
  EXPECT_FALSE(starts());
  Run("chmod 644 " + config);
  EXPECT_TRUE(starts());
  EXPECT_EQ(Run("curl -sS -o /dev/null -w '%{http_code}' --cacert " + tls +
                "/ca.pem https://localhost:9123/healthz"),
            "200");
}

#ifdef QUILLMARK_HAS_BPF_PIN
// The opt-in task iterator as an operator turns it on: the package's
// one-shot unit pins it, and the agent's unit, as hardened as ever, counts
// processes with it.
TEST_F(DebPackageTest, TheAgentCountsWithTheTaskIteratorThePinUnitPins) {
  Install();
  // A host's systemd mounts the bpf file system at boot (mode 0700); the
  // sandbox's, as a container's, does not, and the unit says so when it is
  // started without it.
  if (sandbox_->Run("findmnt /sys/fs/bpf").status != 0) {
    EXPECT_NE(sandbox_->Run("systemctl start quillmark-bpf-pin.service").status,
              0);
    EXPECT_THAT(Run("systemctl status quillmark-bpf-pin.service || true"),
                HasSubstr("Assertion failed"));
    Run("systemctl reset-failed quillmark-bpf-pin.service; "
        "mount -t bpf -o mode=0700 bpf /sys/fs/bpf");
  }
  if (const auto probe = sandbox_->Run(
          "/usr/lib/quillmark/quillmark-bpf-pin /sys/fs/bpf/probe 2>&1 && "
          "/usr/lib/quillmark/quillmark-bpf-pin --unpin /sys/fs/bpf/probe");
      probe.status != 0) {
    GTEST_SKIP() << "this kernel does not load the task iterator: "
                 << probe.out;
  }
  EXPECT_EQ(sandbox_->Run("systemctl is-enabled quillmark-bpf-pin.service").out,
            "disabled\n");
  // Root's alone before; the agent's group may pass through while it is
  // pinned, and no one else.
  // (The kernel adds the sticky bit: 1700.)
  const std::string root_dir = Run("stat -c '%U %G %a' /sys/fs/bpf");
  const std::string opened =
      root_dir.starts_with("root root ") && root_dir.ends_with("700")
          ? "root quillmark " + root_dir.substr(10, root_dir.size() - 13) +
                "710"
          : root_dir;
  Run("systemctl enable --now quillmark-bpf-pin.service");
  EXPECT_EQ(Run("stat -c '%U %G %a' /sys/fs/bpf /sys/fs/bpf/quillmark "
                "/sys/fs/bpf/quillmark/tasks"),
            opened + "\nroot quillmark 750\nroot quillmark 440");

  // 2,000 sleeping threads, so that the collector's duration shows what
  // each way of counting costs.
  Run("python3 -c 'import threading, time; "
      "[threading.Thread(target=time.sleep, args=(600,), daemon=True)"
      ".start() for _ in range(2000)]; "
      "open(\"/run/threads.ready\", \"w\").close(); time.sleep(600)' "
      ">/dev/null 2>&1 & echo $! >/run/threads.pid; "
      "for i in $(seq 100); do [ -e /run/threads.ready ] && exit 0; "
      "sleep 0.1; done; exit 1");
  const std::string config = "/etc/zorvik-exporter/quillmark.yaml";
  const auto processesDuration = [&] {
    const std::string body =
        Run("curl -fsS http://127.0.0.1:9123/metrics | grep "
            "'^quillmark_collector_[a-z_]*{collector=\"processes\"}'");
    EXPECT_THAT(body, HasSubstr("quillmark_collector_success{collector="
                                "\"processes\"} 1"));
    const std::string name =
        "quillmark_collector_duration_seconds{collector=\"processes\"} ";
    const auto at = body.find(name);
    return at == std::string::npos ? -1.0
                                   : std::stod(body.substr(at + name.size()));
  };
  Run("sed -i 's/^self_metrics: false/self_metrics: true/' " + config +
      " && systemctl restart quillmark.service");
  processesDuration();
  const double walking = processesDuration();

  // The opt-in: the key, and a restart. The agent says so at start-up.
  Run("echo 'processes_task_iterator: /sys/fs/bpf/quillmark/tasks' >>" +
      config + " && systemctl restart quillmark.service");
  const std::string line =
      "INFO Counting processes with the task iterator "
      "path=/sys/fs/bpf/quillmark/tasks";
  Run("for i in $(seq 50); do journalctl -o cat -u quillmark.service "
      "| grep -qF '" +
      line + "' && exit 0; sleep 0.1; done; exit 1");
  processesDuration();
  const double iterating = processesDuration();
  std::cout << "processes collector with 2,000 extra threads: walking "
            << walking << " s, with the task iterator " << iterating << " s\n";
  const std::string pid = Property("MainPID");
  const std::string status = Run("cat /proc/" + pid + "/status");
  EXPECT_THAT(status, HasSubstr("\nCapEff:\t0000000000000000\n"));
  EXPECT_THAT(status, HasSubstr("\nSeccomp:\t2\n"));
  EXPECT_THAT(Run("journalctl -o cat -u quillmark.service"),
              Not(HasSubstr("task iterator, walking")));

  // Unpinned under it: the next scrape walks /proc and says why, once.
  Run("systemctl stop quillmark-bpf-pin.service");
  EXPECT_FALSE(ExistsInside("/sys/fs/bpf/quillmark"));
  EXPECT_EQ(Run("stat -c '%U %G %a' /sys/fs/bpf"), root_dir);
  processesDuration();
  processesDuration();
  Run("kill $(cat /run/threads.pid)");
  const std::string journal = Run("journalctl -o cat -u quillmark.service");
  EXPECT_THAT(journal,
              HasSubstr("ERROR Task iterator failed, walking /proc from now "
                        "on path=/sys/fs/bpf/quillmark/tasks"));
  EXPECT_EQ(journal.find("Task iterator failed"),
            journal.rfind("Task iterator failed"));

  // An upgrade pins the new program's iterator before it restarts the
  // agent; a purge unpins it and forgets that it was enabled.
  Run("systemctl start quillmark-bpf-pin.service");
  Install();
  Run("for i in $(seq 50); do [ \"$(journalctl -o cat -u quillmark.service "
      "| grep -cF '" +
      line + "')\" = 2 ] && exit 0; sleep 0.1; done; exit 1");
  Run("dpkg --purge quillmark");
  for (const char* path : {"/sys/fs/bpf/quillmark",
                           "/etc/systemd/system/multi-user.target.wants/"
                           "quillmark-bpf-pin.service"}) {
    EXPECT_FALSE(ExistsInside(path)) << path;
  }
}
#endif

}  // namespace
