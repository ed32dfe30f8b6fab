/*
 * Tests an XML-RPC client in two layers: DecodeResponse on texts held in memory, and Client over
 * real HTTP against a canned server that gives a fixed answer, stalls or is gone. A call posts the
 * method name to the server's URL, waits within its limits and decodes the body of the answer. The
 * failures tested come back as error values with a message. The time checks catch a call that
 * fails with the right message but hangs first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/xmlrpc/client.h"
#include "lib/xmlrpc/decode.h"
#include "tests/support/canned_server.h"

namespace xmlrpc {
namespace {

using test_support::CannedHttpServer;

// Wraps one value in the envelope the decoder expects, so a case gives just the inside of the
// value element. The text is not escaped, which lets a case pass markup.
std::string Response(const std::string& value) {
  return "<?xml version=\"1.0\"?>\n<methodResponse>\n<params>\n<param>\n"
         "<value>" +
         value + "</value>\n</param>\n</params>\n</methodResponse>\n";
}

TEST(DecodeTest, EveryTypeOfValue) {
  using namespace std::chrono;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a decoder that went through
  // floating point would return another number. Text without a type element is a string, and
  // blanks around an integer are dropped.
  const std::pair<std::string, Value> cases[] = {
      {"<int> 42 </int>", Value{std::int64_t{42}}},
      {"<i4>-7</i4>", Value{std::int64_t{-7}}},
      {"<i8>9007199254740993</i8>", Value{std::int64_t{9007199254740993}}},
      {"<string>a &amp; b</string>", Value{std::string("a & b")}},
      {"untyped text", Value{std::string("untyped text")}},
      {"<boolean>1</boolean>", Value{true}},
      {"<boolean>false</boolean>", Value{false}},
      {"<double>-1.5</double>", Value{-1.5}},
      {"<base64>aGk=</base64>", Value{Bytes{"hi"}}},
      {"<dateTime.iso8601>20240301T14:05:09</dateTime.iso8601>",
       Value{Time(sys_days(2024y / 3 / 1) + 14h + 5min + 9s)}},
      {"<nil/>", Value{}},
      {"<array><data><value><int>1</int></value><value>x</value></data>"
       "</array>",
       Value{Array{Value{std::int64_t{1}}, Value{std::string("x")}}}},
      {"<struct><member><name>pid</name><value><int>3</int></value></member>"
       "</struct>",
       Value{Struct{{"pid", Value{std::int64_t{3}}}}}},
  };
  for (const auto& [xml, want] : cases) {
    const auto got = DecodeResponse(Response(xml));
    ASSERT_TRUE(got) << xml << ": " << got.error().message();
    EXPECT_EQ(*got, want) << xml;
  }
}

TEST(DecodeTest, ShapeAndValueErrors) {
  // Several cases walk down the envelope, each lacking the next level, and the error names the
  // level that is missing. A fault answer has no params element, so it fails at that step.
  const std::pair<std::string, std::string> cases[] = {
      {"<methodResponse><params><param><value><int>x</int></value></param>"
       "</params></methodResponse>",
       "invalid response: bad int \"x\""},
      {"<html>Unauthorized</html>", "invalid response: missing methodResponse"},
      {"<methodResponse><fault><value><struct/></value></fault>"
       "</methodResponse>",
       "invalid response: missing params"},
      {"<methodResponse><params/></methodResponse>",
       "invalid response: missing param"},
      {"<methodResponse><params><param/></params></methodResponse>",
       "invalid response: missing value"},
      {"<methodResponse><params><param><value><float>1</float></value></param>"
       "</params></methodResponse>",
       "invalid response: unknown type \"float\""},
      {"", "invalid response: No document element found"},
  };
  for (const auto& [body, text] : cases) {
    const auto got = DecodeResponse(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message(), text) << body;
  }
}

TEST(DecodeTest, HostileAnswersEndInErrorsNotInBlownStacksOrMemory) {
  // Arrays nested far deeper than any real answer.
  std::string deep;
  // Only opening tags are added, so the decoder meets the full depth before any missing end tag;
  // unlimited recursion could run out of stack here.
  for (int i = 0; i < 100000; ++i) deep += "<array><data><value>";
  const auto nested = DecodeResponse(Response(deep));
  ASSERT_FALSE(nested);
  // Entities declared in a DTD are never expanded.
  const auto laughs = DecodeResponse(
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]>" +
      Response("<string>&lol2;</string>"));
  ASSERT_TRUE(laughs) << laughs.error().message();
  // The declarations are no error in themselves: the answer decodes, with the reference left as
  // plain text.
  EXPECT_EQ(std::get<std::string>(laughs->v), "&lol2;");
}

TEST(ClientTest, PostsTheCallAndDecodesTheAnswer) {
  CannedHttpServer server(CannedHttpServer::Response(
      "200 OK", Response("<array><data></data></array>")));
  const Client client(server.url());
  const auto got = client.Call("supervisor.getAllProcessInfo");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Value{Array{}});
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  EXPECT_TRUE(request.starts_with("POST /RPC2 HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nContent-Type: text/xml\r\n"), std::string::npos);
  // The body must follow the blank line at once and end the request, with an empty params element
  // for a call without arguments.
  EXPECT_TRUE(request.ends_with(
      "\r\n\r\n<?xml version=\"1.0\"?><methodCall><methodName>supervisor."
      "getAllProcessInfo</methodName><params></params></methodCall>"))
      << request;
}

TEST(ClientTest, OneClientServesConcurrentCalls) {
  CannedHttpServer server(CannedHttpServer::Response(
      "200 OK", Response("<array><data><value><int>1</int></value></data>"
                         "</array>")));
  // All threads share this one const client, so a call must not keep state in it that another call
  // could disturb.
  const Client client(server.url());
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (client.Call("supervisor.getAllProcessInfo")) ++good;
      }
    });
  }
  // Joining first makes the count final: 8 threads with 5 calls each give 40.
  for (auto& t : callers) t.join();
  EXPECT_EQ(good, 40);
  EXPECT_EQ(server.requests().size(), 40u);
}

TEST(ClientTest, FailuresOfThePeer) {
  const std::string unauthorized = CannedHttpServer::Response(
      "401 Unauthorized", "Unauthorized", "text/plain");
  // The string alone has kMaxBody characters, so the tags around it push the body over the limit.
  const std::string huge = CannedHttpServer::Response(
      "200 OK",
      Response("<string>" + std::string(kMaxBody, 'x') + "</string>"));
  // A status of 500 fails even though its body is a valid response. The last answer promises 10
  // bytes and sends 5.
  const struct {
    std::string response;
    bool stall;
    std::string error;
  } cases[] = {
      {unauthorized, false, "Bad Request"},
      {CannedHttpServer::Response("500 Internal Server Error", Response("1")),
       false, "Bad Request"},
      {huge, false, "body limit exceeded"},
      {"", true, "timeout"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", false,
       "partial message"},
  };
  for (const auto& c : cases) {
    CannedHttpServer server(c.response, c.stall);
    const Client client(server.url(), std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    const auto got = client.Call("supervisor.getAllProcessInfo");
    ASSERT_FALSE(got) << c.error;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos)
        << got.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(3));
  }
}

// A stalled peer: the call ends at the scrape's deadline when that comes
// before the client's limit, and says so; a later deadline changes nothing.
TEST(ClientTest, AScrapeDeadlineCutsAStalledCall) {
  CannedHttpServer server("", true);
  const Client client(server.url(), std::chrono::seconds(2));
  const auto start = std::chrono::steady_clock::now();
  // The deadline is a point in time, not a duration, so it is counted from start. Ending within 1
  // second shows that the deadline cut the call, since the client's own limit is 2 seconds.
  const auto cut = client.Call("supervisor.getAllProcessInfo",
                               start + std::chrono::milliseconds(200));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            "Post \"" + server.url() + "\": scrape deadline reached");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Here the client's 200 ms come long before the deadline at 60 seconds, so the message speaks of
  // a timeout instead.
  const auto limited = Client(server.url(), std::chrono::milliseconds(200))
                           .Call("supervisor.getAllProcessInfo",
                                 start + std::chrono::seconds(60));
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().message().find("timeout"), std::string::npos);
}

TEST(ClientTest, NothingListening) {
  unsigned short port = 0;
  {
    // Started only to obtain a port number; leaving the block destroys the server, so nothing
    // answers there.
    CannedHttpServer gone("");
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/RPC2";
  const auto got = Client(url).Call("supervisor.getAllProcessInfo");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Post \"" + url + "\": Connection refused");
}

// The name is looked up on a worker thread: its failure reaches the call,
// and the call's limit holds whatever the lookup does (.invalid never
// resolves; without a network the lookup may also just fail or wait).
TEST(ClientTest, AHostThatDoesNotResolve) {
  const std::string url = "http://quillmark-test.invalid:9001/RPC2";
  const auto start = std::chrono::steady_clock::now();
  const auto got = Client(url, std::chrono::milliseconds(500))
                       .Call("supervisor.getAllProcessInfo");
  ASSERT_FALSE(got);
  // Only the start is compared, because the rest depends on how the lookup fails or whether the
  // limit comes first.
  EXPECT_TRUE(got.error().message().starts_with("Post \"" + url + "\": "))
      << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace xmlrpc
