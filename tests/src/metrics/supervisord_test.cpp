/*
 * Runs the supervisord collector against a local HTTP server that returns a prepared XML-RPC
 * answer. Member, Process and Answer nest strings into the XML of a process list, and
 * CannedHttpServer serves it at a URL. Update makes a collector for that URL, runs it once and
 * returns the status with the samples as text, in the order sent. The tests compare these for
 * generated answers, a recorded one and several broken ones; isRunning is also tested on its own.
 */
#include "src/metrics/supervisord.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "lib/prom/sink.h"
#include "tests/support/canned_server.h"

namespace metrics {
namespace {

using test_support::CannedHttpServer;

// `value` goes in as raw XML without escaping, so the caller supplies the type element, and may
// supply a wrong one on purpose.
std::string Member(const std::string& name, const std::string& value) {
  return "<member><name>" + name + "</name><value>" + value +
         "</value></member>";
}

// The times are the same for each process, with `now` 100 seconds after `start`, so differences
// between samples come from the arguments. `pid` is a whole XML element rather than a number,
// which lets a test send one of the wrong type.
std::string Process(const std::string& name, const std::string& group,
                    int state, const std::string& statename, int exitstatus,
                    const std::string& pid = "<int>123</int>") {
  return "<value><struct>" + Member("name", "<string>" + name + "</string>") +
         Member("group", "<string>" + group + "</string>") +
         Member("state", "<int>" + std::to_string(state) + "</int>") +
         Member("statename", "<string>" + statename + "</string>") +
         Member("exitstatus", "<int>" + std::to_string(exitstatus) + "</int>") +
         Member("start", "<int>1700000000</int>") +
         Member("stop", "<int>0</int>") +
         Member("now", "<int>1700000100</int>") + Member("pid", pid) +
         Member("description", "<string>pid 123, uptime 0:01:40</string>") +
         "</struct></value>";
}

// Wraps the processes in the single array parameter of a successful response. An empty `values`
// gives a well-formed answer with an empty array, not a broken one.
std::string Answer(const std::string& values) {
  return CannedHttpServer::Response(
      "200 OK",
      "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value>"
      "<array><data>" +
          values +
          "</data></array></value>\n</param>\n</params>\n"
          "</methodResponse>\n");
}

struct Updated {
  errors::Status status;
  std::vector<std::string> samples;  // "family{name,group} value (type)"
};

Updated Update(const std::string& url) {
  ::testing::internal::CaptureStderr();
  // What the constructor logs is captured and dropped to keep it out of the test output.
  auto collector = NewSupervisordCollector(url);
  ::testing::internal::GetCapturedStderr();
  prom::MetricSink sink;
  // Update has to finish before the sink is closed, and the sink has to be closed before it is
  // drained, or the loop below would have no end to reach.
  Updated out{collector->Update(sink), {}};
  sink.Close();
  std::vector<prom::ConstSample> batch;
  while (sink.Receive(batch)) {
  }
  // Labels are taken by position, name then group. The text is copied into `samples`, so the
  // result does not depend on `batch` or the sink after the return.
  for (const auto& s : batch) {
    out.samples.push_back(
        s.desc->name() + "{" + std::string(s.label_values[0]) + "," +
        std::string(s.label_values[1]) + "} " + fmt::format("{}", s.value) +
        (s.type == prom::ValueType::kCounter ? " counter" : ""));
  }
  return out;
}

TEST(SupervisordTest, SamplesPerProcessInOrderWithStartTimeOnlyWhileUp) {
  // All four carry the same start time, so a missing start sample can only come from the state.
  // RUNNING and STOPPING count as up and give four samples each, BACKOFF and EXITED give three, 14
  // in all.
  CannedHttpServer server(Answer(Process("web", "web", 20, "RUNNING", 0) +
                                 Process("worker", "pool", 30, "BACKOFF", 1) +
                                 Process("slow", "pool", 40, "STOPPING", 0) +
                                 Process("done", "done", 100, "EXITED", 3)));
  const Updated got = Update(server.url());
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.samples, (std::vector<std::string>{
                             "node_supervisord_state{web,web} 20",
                             "node_supervisord_exit_status{web,web} 0",
                             "node_supervisord_up{web,web} 1",
                             "node_supervisord_start_time_seconds{web,web} "
                             "1700000000 counter",
                             "node_supervisord_state{worker,pool} 30",
                             "node_supervisord_exit_status{worker,pool} 1",
                             "node_supervisord_up{worker,pool} 0",
                             "node_supervisord_state{slow,pool} 40",
                             "node_supervisord_exit_status{slow,pool} 0",
                             "node_supervisord_up{slow,pool} 1",
                             "node_supervisord_start_time_seconds{slow,pool} "
                             "1700000000 counter",
                             "node_supervisord_state{done,done} 100",
                             "node_supervisord_exit_status{done,done} 3",
                             "node_supervisord_up{done,done} 0",
                         }));
}

TEST(SupervisordTest, ARealAnswer) {
  // One getAllProcessInfo answer of supervisord 4.2 with a program in each
  // state.
  std::ifstream in(std::string(QUILLMARK_TESTDATA) +
                   "/supervisord_getAllProcessInfo.xml");
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string body((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as an empty string, so this stops the test with a clear
  // cause instead of a parse error later.
  ASSERT_FALSE(body.empty());
  CannedHttpServer server(CannedHttpServer::Response("200 OK", body));
  const Updated got = Update(server.url());
  ASSERT_TRUE(got.status) << got.status.error().message();
  std::map<std::string, double> states;
  std::size_t starts = 0;
  for (const auto& s : got.samples) {
    if (s.starts_with("node_supervisord_state{")) {
      // 23 is the length of "node_supervisord_state{", so the key is what stands between the
      // braces, such as "member,team". The number is cut from the space onwards, and stod skips
      // that space.
      states[s.substr(23, s.find('}') - 23)] = std::stod(s.substr(s.find(' ')));
    }
    // Adds the bool as 0 or 1.
    starts += s.starts_with("node_supervisord_start_time_seconds{");
  }
  EXPECT_EQ(states, (std::map<std::string, double>{{"backoff,backoff", 30},
                                                   {"exited,exited", 100},
                                                   {"fatal,fatal", 200},
                                                   {"member,team", 20},
                                                   {"running,running", 20},
                                                   {"starting,starting", 10},
                                                   {"stopped,stopped", 0},
                                                   {"stopping,stopping", 40}}));
  EXPECT_EQ(starts, 4u);  // starting, running, team:member, stopping
  // Three samples for each of the 8 processes plus the 4 start times, 28 in all. The map above
  // would hide duplicates and other families; this count does not.
  EXPECT_EQ(got.samples.size(), 8u * 3 + 4);
}

TEST(SupervisordTest, RunningStates) {
  for (int state : {0, 10, 20, 30, 40, 100, 200, 1000}) {
    // 30 lies between running states and is not one itself, so a plain range test from 10 to 40
    // would fail here.
    EXPECT_EQ(isRunning(state), state == 10 || state == 20 || state == 40)
        << state;
  }
}

TEST(SupervisordTest, FailuresSendNothing) {
  // The cases go inwards: the HTTP status, a fault in place of params, an answer that is no array,
  // an array element that is no struct, and a member of the wrong type.
  const struct {
    std::string response;
    std::string error;
  } cases[] = {
      {CannedHttpServer::Response("401 Unauthorized", "no", "text/plain"),
       "unable to call supervisord: Bad Request"},
      {CannedHttpServer::Response(
           "200 OK", "<methodResponse><fault><value><struct>" +
                         Member("faultCode", "<int>1</int>") +
                         "</struct></value></fault></methodResponse>"),
       "unable to call supervisord: invalid response: missing params"},
      {CannedHttpServer::Response(
           "200 OK",
           "<methodResponse><params><param><value><int>1</int></value>"
           "</param></params></methodResponse>"),
       "unexpected answer from supervisord: answer is int, want array"},
      {Answer("<value><string>x</string></value>"),
       "unexpected answer from supervisord: process 0 is string, want struct"},
      {Answer(Process("web", "web", 20, "RUNNING", 0) +
              Process("bad", "bad", 20, "RUNNING", 0, "<string>7</string>")),
       "unexpected answer from supervisord: process 1: member \"pid\" is "
       "string, want int"},
  };
  for (const auto& c : cases) {
    CannedHttpServer server(c.response);
    const Updated got = Update(server.url());
    // An ASSERT because the error is read next; an unexpected success ends the whole test, not
    // just this case.
    ASSERT_FALSE(got.status) << c.error;
    EXPECT_EQ(got.status.error().message(), c.error);
    EXPECT_TRUE(got.samples.empty()) << c.error;
  }
}

TEST(SupervisordTest, NoProcessesNoSamples) {
  // An empty list is a success, unlike the malformed answers above.
  CannedHttpServer server(Answer(""));
  const Updated got = Update(server.url());
  EXPECT_TRUE(got.status);
  EXPECT_TRUE(got.samples.empty());
}

}  // namespace
}  // namespace metrics
