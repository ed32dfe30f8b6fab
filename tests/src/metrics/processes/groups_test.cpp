/*
 * Tests how processes are put into groups by configured rules, and how a group's figures build up
 * over scrapes. The rule tests match made-up identities directly. The table tests feed readings
 * through Begin, Process, ThreadState and Send, and since the table lives as long as the fixture,
 * each scrape builds on the ones before it in the same test. The last test runs the whole
 * collector from several threads at once.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "lib/yaml_fields/yaml_fields.h"
#include "src/exporter/config_yaml.h"
#include "src/metrics/processes/collector.h"
#include "src/metrics/processes/group_rules.h"
#include "src/metrics/processes/group_table.h"
#include "tests/support/sample_key.h"

namespace metrics {
namespace {

// Goes through the same decoding as a service's settings, so the rules reach the tests parsed and
// with their patterns compiled as the decoder leaves them.
exporter::ProcessGroupSettings Rules(const std::string& yaml) {
  const auto root = yaml_fields::LoadFirstDocument(yaml);
  EXPECT_TRUE(root);
  exporter::Config config;
  const auto decoded = exporter::DecodeServiceSettings(*root, config);
  EXPECT_TRUE(decoded) << decoded.error().message();
  return config.CollectorOptions.ProcessGroups;
}

TEST(ProcessGroupRulesTest, TheFirstRuleAProcessMatchesNamesItsGroup) {
  // Order matters, as bash stands in two rules. A user list narrows a rule: bob's bash fails the
  // first and falls to the second. But comm and cmdline are alternatives: in the last rule, comm
  // alone is enough, and the capture is then empty. An exe with slashes is compared with the full
  // path, one without with the base name.
  const auto settings = Rules(R"(process_groups:
  rules:
    - name: "shell-{{.Username}}"
      comm: [bash]
      user: [alice, "2000"]
    - name: "{{.Comm}}"
      comm: [bash, sshd]
    - name: "pg"
      exe: [/usr/lib/postgresql/15/bin/postgres]
    - name: "{{.ExeBase}}"
      exe: [nginx]
    - name: "java-{{.Matches.app}}"
      cmdline: ['^java .*-jar (?:\S*/)?(?P<app>[^/ ]+)\.jar', '(?P<app>gradle)d']
    - name: kernel
      cmdline: ['^$']
    - name: "any-{{.Matches.app}}"
      comm: [app]
      cmdline: ['--app=(?P<app>\w+)']
)");
  struct Case {
    const char* what;
    ProcessIdentity p;
    // Empty when no rule matches, so the process belongs to no group.
    std::optional<std::string> group;
  };
  // Each identity gives comm, exe path, command line, user name and uid, in that order.
  const Case cases[] = {
      {"user by name",
       {"bash", "/bin/bash", "bash", "alice", 1000},
       "shell-alice"},
      {"user by id", {"bash", "/bin/bash", "bash", "2000", 2000}, "shell-2000"},
      {"another user: the next rule",
       {"bash", "/bin/bash", "-bash", "bob", 1001},
       "bash"},
      {"comm is exact",
       {"bash2", "/bin/bash2", "bash2", "root", 0},
       std::nullopt},
      {"exe by path",
       {"postgres", "/usr/lib/postgresql/15/bin/postgres",
        "postgres: checkpointer", "postgres", 110},
       "pg"},
      {"exe by path, another path",
       {"postgres", "/opt/pg/postgres", "postgres", "postgres", 110},
       std::nullopt},
      {"exe by base name",
       {"nginx", "/usr/sbin/nginx", "nginx: worker process", "www-data", 33},
       "nginx"},
      {"cmdline capture",
       {"java", "/usr/bin/java",
        "java -Xmx1g -jar /srv/shop/shop.jar --port 80", "shop", 3000},
       "java-shop"},
      {"the second pattern's capture",
       {"java", "/usr/bin/java", "/opt/gradle/bin/gradled start", "ci", 4000},
       "java-gradle"},
      {"empty cmdline: a kernel thread",
       {"kworker/0:1", "", "", "root", 0},
       "kernel"},
      {"matched by comm: the capture is empty",
       {"app", "/usr/bin/app", "app --other", "root", 0},
       "any-"},
      {"matched by both: the capture is there",
       {"app", "/usr/bin/app", "app --app=web", "root", 0},
       "any-web"},
      {"nothing matches",
       {"cron", "/usr/sbin/cron", "/usr/sbin/cron -f", "root", 0},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchProcessGroup(settings.rules, c.p), c.group) << c.what;
  }
}

// Collects a scrape's samples by series.
class ProcessGroupTableTest : public ::testing::Test {
 protected:
  // The log goes to a file in memory so that Log can read the warnings back. fd_, log_ and table_
  // are each built from the one before, so their order of declaration must stay as it is.
  ProcessGroupTableTest()
      : fd_(::memfd_create("collector-log", 0)),
        log_(fd_),
        table_(Rules(R"(process_groups:
  max_groups: 2
  rules:
    - name: "{{.Comm}}"
      comm: [web, db, cache, worker]
)"),
               log_) {}
  ~ProcessGroupTableTest() override { ::close(fd_); }

  struct Process {
    int pid;
    std::string comm;
    std::int64_t utime = 0, stime = 0, majflt = 0;
    std::string states = "S";  // one letter per thread
    std::int64_t starttime = 100;
  };

  // Runs one scrape in the order the table needs: Begin, then each process with its threads'
  // states, then Send. A process left out of `ps` counts as gone. The samples come back keyed by
  // series, with the units fixed by Send's arguments.
  std::map<std::string, double> Scrape(const std::vector<Process>& ps) {
    table_.Begin();
    for (const auto& p : ps) {
      auto* e = table_.Process(
          {.pid = p.pid,
           .starttime = p.starttime,
           .comm = p.comm,
           .utime = p.utime,
           .stime = p.stime,
           .majflt = p.majflt,
           .vsize = 1000,
           .rssPages = 2,
           .numThreads = static_cast<std::int64_t>(p.states.size())},
          [&](int, std::string&, std::string&) {
            // Counts how often the table asks for an identity, the costly part that
            // MatchingRunsOncePerProcessAndAgainAfterAnExec checks. The rule matches on comm
            // alone, so the uid is all that is filled in.
            ++identified_;
            ProcessIdentity id;
            id.uid = 0;
            return std::optional(id);
          });
      // This runs for processes outside the groups too, such as cron, so ThreadState has to accept
      // whatever Process returned for them.
      for (char s : p.states) ProcessGroupTable::ThreadState(e, s);
    }
    std::map<std::string, double> out;
    // The numbers are the boot time in seconds, the ticks per second and the page size: 300 ticks
    // come out as 3 seconds, 2 pages as 8192 bytes.
    table_.Send(
        [&](errors::Result<prom::ConstSample>&& s) {
          // A failed assertion leaves just this lambda, so the remaining samples still arrive.
          ASSERT_TRUE(s);
          out[test_support::SampleKey(*s)] = s->value;
        },
        1000, 100, 4096);
    return out;
  }

  std::string Log() const {
    std::string text(4096, '\0');
    // pread leaves the file offset alone, so lines logged later still go after the earlier ones.
    text.resize(
        static_cast<std::size_t>(::pread(fd_, text.data(), text.size(), 0)));
    return text;
  }

  static std::string Key(const char* family, const std::string& group,
                         const std::string& extra = "") {
    // Has to spell a series as SampleKey does, with groupname first; `extra` therefore begins with
    // its own comma.
    return std::string(family) + "{groupname=\"" + group + "\"" + extra + "}";
  }

  int fd_;
  CollectorLog log_;
  ProcessGroupTable table_;
  int identified_ = 0;
};

TEST_F(ProcessGroupTableTest, EachGroupsFiguresAreItsProcessesSums) {
  // Web sums pids 1 and 2: 100 + 200 user ticks are 3.0 s, 50 + 0 system ticks 0.5 s, and "SR"
  // with "D" makes 3 threads. The fifth value of pid 2 is followed by its start time, 50, the
  // older of the two. Cron matches no rule.
  const auto s = Scrape({{1, "web", 100, 50, 3, "SR"},
                         {2, "web", 200, 0, 1, "D", 50},
                         {3, "db", 10, 10, 0, "S"},
                         {4, "cron", 999, 999, 9, "S"}});
  EXPECT_EQ(s.at(Key("node_process_group_processes", "web")), 2);
  EXPECT_EQ(s.at(Key("node_process_group_threads", "web")), 3);
  EXPECT_EQ(s.at(Key("node_process_group_threads_state", "web",
                     ",thread_state=\"D\"")),
            1);
  EXPECT_EQ(s.at(Key("node_process_group_cpu_seconds_total", "web",
                     ",mode=\"user\"")),
            3.0);
  EXPECT_EQ(s.at(Key("node_process_group_cpu_seconds_total", "web",
                     ",mode=\"system\"")),
            0.5);
  EXPECT_EQ(s.at(Key("node_process_group_memory_bytes", "web",
                     ",memtype=\"resident\"")),
            2 * 2 * 4096);
  EXPECT_EQ(s.at(Key("node_process_group_memory_bytes", "web",
                     ",memtype=\"virtual\"")),
            2000);
  EXPECT_EQ(s.at(Key("node_process_group_major_page_faults_total", "web")), 4);
  // Boot at 1000 s, 100 ticks a second: started 50 ticks after boot.
  EXPECT_EQ(s.at(Key("node_process_group_oldest_start_time_seconds", "web")),
            1000.5);
  EXPECT_EQ(s.at(Key("node_process_group_processes", "db")), 1);
  for (const auto& [key, value] : s) {
    EXPECT_EQ(key.find("cron"), std::string::npos) << key;
  }
}

// What a process used stays in its group when it exits, and when it execs
// into another group; the new group counts from the last scrape on.
TEST_F(ProcessGroupTableTest, CountersNeverGoDownAcrossExitsAndExecs) {
  const auto cpu = [](const std::map<std::string, double>& s,
                      const std::string& group) {
    return s.at(
        Key("node_process_group_cpu_seconds_total", group, ",mode=\"user\""));
  };
  auto s = Scrape({{1, "web", 100}, {2, "web", 300}, {3, "db", 50}});
  EXPECT_DOUBLE_EQ(cpu(s, "web"), 4);
  // 2 exits; 1 goes on.
  s = Scrape({{1, "web", 150}, {3, "db", 60}});
  // The 300 ticks of pid 2 stay, and pid 1 adds just its growth, 150 - 100: 400 + 50 = 450 ticks.
  EXPECT_DOUBLE_EQ(cpu(s, "web"), 4.5);
  EXPECT_EQ(s.at(Key("node_process_group_processes", "web")), 1);
  // 1 execs into db: web keeps its 150 ticks, db gains what 1 used since.
  s = Scrape({{1, "db", 170}, {3, "db", 60}});
  EXPECT_DOUBLE_EQ(cpu(s, "web"), 4.5);
  // Pid 1 takes its last reading along into db, so db gains 170 - 150 = 20 ticks on top of 60, not
  // the full 170.
  EXPECT_DOUBLE_EQ(cpu(s, "db"), 0.6 + 0.2);
  // An emptied group is still reported, with 0 processes, so that its counters go on. Its oldest
  // start time is left out, as there is no process to take it from.
  EXPECT_EQ(s.at(Key("node_process_group_processes", "web")), 0);
  EXPECT_FALSE(
      s.contains(Key("node_process_group_oldest_start_time_seconds", "web")));
  // 3's pid used again by a new web process: db keeps 3's 60.
  s = Scrape({{1, "db", 170}, {3, "web", 5, 0, 0, "S", 900}});
  // The start time of 900 instead of 100 marks a new process behind the same pid, so its 5 ticks
  // count in full: 450 + 5 = 455.
  EXPECT_DOUBLE_EQ(cpu(s, "web"), 4.55);
  EXPECT_DOUBLE_EQ(cpu(s, "db"), 0.6 + 0.2);
  // A reading that went back keeps the last.
  s = Scrape({{1, "db", 160}, {3, "web", 5, 0, 0, "S", 900}});
  // 160 is below the last reading of 170; it adds nothing rather than taking 10 ticks away.
  EXPECT_DOUBLE_EQ(cpu(s, "db"), 0.6 + 0.2);
}

TEST_F(ProcessGroupTableTest, MatchingRunsOncePerProcessAndAgainAfterAnExec) {
  Scrape({{1, "web"}, {2, "cron"}});
  Scrape({{1, "web"}, {2, "cron"}});
  Scrape({{1, "web"}, {2, "cron"}});
  // The outcome is remembered for cron as well, though no rule matches it; otherwise it would be
  // identified again at each scrape.
  EXPECT_EQ(identified_, 2);
  Scrape({{1, "db"}, {2, "cron"}});
  // Pid and start time are unchanged here, so the new comm alone makes the table match pid 1
  // again.
  EXPECT_EQ(identified_, 3);
}

TEST_F(ProcessGroupTableTest,
       GroupsBeyondTheMostGoToTheOverflowGroupWithOneWarning) {
  // Web and db are seen first and take the two places. The two cache processes and worker make the
  // 3 in _overflow, which does not itself use up a place.
  auto s = Scrape(
      {{1, "web"}, {2, "db"}, {3, "cache"}, {4, "worker"}, {5, "cache"}});
  EXPECT_EQ(s.at(Key("node_process_group_processes", "web")), 1);
  EXPECT_EQ(s.at(Key("node_process_group_processes", "db")), 1);
  EXPECT_EQ(s.at(Key("node_process_group_processes", "_overflow")), 3);
  EXPECT_FALSE(s.contains(Key("node_process_group_processes", "cache")));
  // Pid 6 is a new process of a group already warned about, so it must not log another line.
  Scrape({{1, "web"}, {2, "db"}, {3, "cache"}, {4, "worker"}, {6, "cache"}});
  const std::string log = Log();
  EXPECT_NE(log.find("WARN More process groups than max_groups, counting "
                     "this one's processes in the overflow group "
                     "group=cache max_groups=2 overflow_group=_overflow\n"),
            std::string::npos)
      << log;
  std::size_t lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << log;  // cache and worker, once each
}

TEST_F(ProcessGroupTableTest, TheTableForgetsProcessesThatAreGone) {
  Scrape({{1, "web"}});
  for (int round = 0; round < 10; ++round) {
    std::vector<Process> ps = {{1, "web"}};
    for (int k = 0; k < 100; ++k) {
      // Pids do not repeat between rounds (1000 to 1099, then 1100 to 1199), so each round brings
      // 100 new processes. Odd k gives web, even k gives cron, with 1 user tick each.
      ps.push_back({1000 + round * 100 + k, k % 2 ? "web" : "cron", 1});
    }
    Scrape(ps);
    // Pid 1 and this round's 100; the cron processes are tracked too, and the round before has
    // been dropped.
    EXPECT_EQ(table_.tracked(), 101u);
  }
  const auto s = Scrape({{1, "web"}});
  EXPECT_EQ(table_.tracked(), 1u);
  // 10 rounds of 50 web processes with a tick each.
  EXPECT_DOUBLE_EQ(s.at(Key("node_process_group_cpu_seconds_total", "web",
                            ",mode=\"user\"")),
                   5.0);
}

// Scrapes overlap: each goes through the table whole, one at a time, and
// every scrape's counters are at least those of the scrape before it.
TEST(ProcessGroupsConcurrencyTest, OverlappingScrapesEachSeeCountersGrow) {
  exporter::CollectorSettings settings;
  // The two patterns cover non-empty and empty command lines, so the processes of the machine
  // running the test fall into groups whatever they are.
  settings.ProcessGroups = Rules(R"(process_groups:
  rules:
    - name: "{{.Comm}}"
      cmdline: ['.']
    - name: kernel
      cmdline: ['^$']
)");
  const auto collector = NewProcessesCollector();
  collector->Configure(settings);
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 4; ++t) {
    scrapers.emplace_back([&collector] {
      // Each thread compares with its own earlier scrapes only, since the order between threads is
      // not known.
      std::map<std::string, double> last;
      for (int round = 0; round < 10; ++round) {
        prom::MetricSink sink;
        ASSERT_TRUE(collector->Collected(sink));
        sink.Close();
        std::vector<prom::ConstSample> samples;
        while (sink.Receive(samples)) {
        }
        std::size_t groups = 0;
        for (const auto& sample : samples) {
          const std::string key = test_support::SampleKey(sample);
          if (!key.starts_with("node_process_group_")) continue;
          ++groups;
          // Gauges such as the process count may fall between scrapes; only the counters have to
          // hold.
          if (key.find("_total{") == std::string::npos) continue;
          // A series seen for the first time starts from 0, which last[key] inserts.
          EXPECT_GE(sample.value, last[key]) << key;
          last[key] = sample.value;
        }
        // Without this, a scrape that sent no group series would pass with nothing compared.
        EXPECT_GT(groups, 0u);
      }
    });
  }
  for (auto& t : scrapers) t.join();
}

}  // namespace
}  // namespace metrics
