// The secure endpoint against the real tools: certificates made by the
// openssl command, web configuration files judged by promtool and by the
// agent alike, and the built binary served over TLS to curl and
// openssl s_client, with client certificates, basic auth and rotation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/web_options.h"
#include "lib/web_config/web_config.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/systemd_sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::RunCommand;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr int kPort = 9443;
const std::string kUrl = "https://127.0.0.1:9443";

// bcrypt of "secret" at cost 4 (quick for tests; the cost is the file's).
constexpr const char* kSecretHash =
    "$2b$04$NzfWWaOFUgED1Znzs/6kFeN2TIpiwn7b0MyZUmlqLc1yLi4/C7p7m";

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The certificates of tests/peers/make-test-certs.sh, made once.
class SecureEndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("quillmark-tls");
    const auto made =
        RunCommand({QUILLMARK_SOURCE_DIR "/tests/peers/make-test-certs.sh",
                    dir_->path().string()});
    ASSERT_EQ(made.status, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Path(const std::string& name) { return *dir_ / name; }

  // The web configuration `web` served by the binary on kPort.
  std::unique_ptr<Process> Start(const std::string& web) {
    fs::remove(Path("quillmark.log"));
    WriteFile(Path("web.yml"), web);
    WriteFile(Path("quillmark.yaml"),
              "address: 127.0.0.1\nport: " + std::to_string(kPort) +
                  "\nweb_config_file: " + Path("web.yml") +
                  "\nlog:\n  log_path: " + Path("quillmark.log") + "\n");
    auto p = std::make_unique<Process>(
        QUILLMARK_BINARY,
        std::vector<std::string>{"-c", Path("quillmark.yaml")});
    EXPECT_TRUE(p->WaitForStdout([](const std::string& out) {
      return out.find("[https://127.0.0.1:9443]") != std::string::npos;
    })) << p->Stderr();
    for (int i = 0; i < 500; ++i) {
      if (test_support::Connection(kPort).connected()) break;
      std::this_thread::sleep_for(10ms);
    }
    return p;
  }

  // Stops the agent as an operator does and returns its log file.
  static std::string StopAndReadLog(Process& agent) {
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    std::ifstream in(Path("quillmark.log"));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // curl's status code for a request ("000" when no answer came).
  static std::string Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl",       "-s", "-o",
                                     "/dev/null",  "-w", "%{http_code}",
                                     "--max-time", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv).out;
  }

  static std::vector<std::string> ClientCert(const std::string& name) {
    return {"--cert", Path(name + ".pem"), "--key", Path(name + ".key")};
  }

  std::string TlsServer() const {
    return "tls_server_config:\n  cert_file: server.pem\n  key_file: "
           "server.key\n";
  }

  static test_support::TempDir* dir_;
};

test_support::TempDir* SecureEndpointTest::dir_ = nullptr;

// Each file judged by promtool check web-config and by the agent's own
// loading (which also opens the files it names). client_allowed_sans is
// newer than this promtool: the agent alone judges those.
TEST_F(SecureEndpointTest, WebConfigFilesAreJudgedLikePromtool) {
  const std::string tls = TlsServer();
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    bool promtool = true;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"TLS", tls, true},
      {"every policy and option",
       tls + "  client_auth_type: RequireAndVerifyClientCert\n"
             "  client_ca_file: ca.pem\n  min_version: TLS13\n"
             "  max_version: TLS13\n  cipher_suites: "
             "[TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n"
             "  prefer_server_cipher_suites: false\n"
             "  curve_preferences: [X25519, CurveP256]\n",
       true},
      {"users and headers",
       std::string("basic_auth_users:\n  alice: ") + kSecretHash +
           "\nhttp_server_config:\n  http2: false\n  headers:\n"
           "    X-Frame-Options: deny\n    X-Content-Type-Options: nosniff\n"
           "    Strict-Transport-Security: max-age=31536000\n",
       true},
      {"null TLS section", "tls_server_config:\n", true},
      {"allowed SANs",
       tls + "  client_auth_type: RequireAndVerifyClientCert\n"
             "  client_ca_file: ca.pem\n  client_allowed_sans: [a.test]\n",
       true, false},
      {"unknown key", "colour: blue\n", false},
      {"unknown TLS key", tls + "  cert: inline\n", false},
      {"key given twice", tls + "  key_file: server.key\n", false},
      {"not YAML", "tls_server_config: [\n", false},
      {"a list", "- a\n", false},
      {"no key", "tls_server_config:\n  cert_file: server.pem\n", false},
      {"no certificate", "tls_server_config:\n  key_file: server.key\n", false},
      {"missing certificate",
       "tls_server_config:\n  cert_file: none.pem\n  key_file: server.key\n",
       false},
      {"missing key",
       "tls_server_config:\n  cert_file: server.pem\n  key_file: none.key\n",
       false},
      {"key of another certificate",
       "tls_server_config:\n  cert_file: server.pem\n  key_file: "
       "server2.key\n",
       false},
      {"a directory as certificate",
       "tls_server_config:\n  cert_file: /tmp\n  key_file: server.key\n",
       false},
      {"unknown policy", tls + "  client_auth_type: Maybe\n", false},
      {"CA without policy", tls + "  client_ca_file: ca.pem\n", false},
      {"CA with NoClientCert",
       tls + "  client_auth_type: NoClientCert\n  client_ca_file: ca.pem\n",
       false},
      {"missing CA",
       tls + "  client_auth_type: RequireAndVerifyClientCert\n"
             "  client_ca_file: none.pem\n",
       false},
      {"unknown version", tls + "  min_version: TLS14\n", false},
      {"version in lower case", tls + "  min_version: tls12\n", false},
      {"unknown cipher", tls + "  cipher_suites: [FOO]\n", false},
      {"unknown curve", tls + "  curve_preferences: [CurveP224]\n", false},
      {"not a boolean", tls + "  prefer_server_cipher_suites: 1\n", false},
      {"plain-text password", "basic_auth_users:\n  alice: secret\n", false},
      {"bcrypt cost too low",
       "basic_auth_users:\n  alice: "
       "$2b$03$NzfWWaOFUgED1Znzs/6kFeN2TIpiwn7b0MyZUmlqLc1yLi4/C7p7m\n",
       false},
      {"header not allowed",
       "http_server_config:\n  headers:\n    X-Powered-By: quillmark\n", false},
      {"header in another case",
       "http_server_config:\n  headers:\n    x-frame-options: deny\n", false},
      {"header value not allowed",
       "http_server_config:\n  headers:\n    X-Frame-Options: DENY\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path("judged.yml");
    WriteFile(file, c.text);
    if (c.promtool) {
      const auto judged = RunCommand(
          {"sh", "-c",
           "cd " + dir_->path().string() +
               " && promtool check web-config judged.yml >/dev/null 2>&1"});
      EXPECT_EQ(judged.status == 0, c.ok) << "promtool";
    }
    auto loaded = web_config::Load(file);
    errors::Status ours = errors::Ok();
    if (!loaded) {
      ours = std::unexpected(loaded.error());
    } else if (auto options = http::NewServerOptions(*loaded, {}, {});
               !options) {
      ours = std::unexpected(options.error());
    }
    EXPECT_EQ(ours.has_value(), c.ok)
        << (ours ? std::string("accepted") : ours.error().message());
  }
}

// A web configuration that does not load ends start-up, naming the file
// and the problem; no port is opened and nothing is served in plain HTTP.
TEST_F(SecureEndpointTest, ABadWebConfigurationFailsClosed) {
  const std::string web = Path("web.yml");
  const std::pair<std::string, std::string> cases[] = {
      {"tls_server_config:\n  cert_file: server.pem\n",
       "tls_server_config: missing key_file"},
      {"tls_server_config:\n  cert_file: server.pem\n  key_file: "
       "server2.key\n",
       "does not match certificate"},
      {"tls_server_config:\n  cert_file: none.pem\n  key_file: server.key\n",
       "no such file or directory"},
      {"basic_auth_users: [alice]\n", "basic_auth_users must be a mapping"},
  };
  for (const auto& [text, problem] : cases) {
    SCOPED_TRACE(text);
    WriteFile(web, text);
    WriteFile(Path("quillmark.yaml"),
              "port: " + std::to_string(kPort) + "\nweb_config_file: " + web +
                  "\nlog:\n  log_path: " + Path("quillmark.log") + "\n");
    Process p(QUILLMARK_BINARY, {"-c", Path("quillmark.yaml")});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stdout(), "");  // no banner
    EXPECT_THAT(p.Stderr(), HasSubstr("web configuration file " + web + ": "));
    EXPECT_THAT(p.Stderr(), HasSubstr(problem));
    EXPECT_EQ(Curl({"-k", kUrl + "/healthz"}), "000");
  }
  // A web configuration file that is not there at all.
  WriteFile(Path("quillmark.yaml"),
            "web_config_file: " + Path("none.yml") +
                "\nlog:\n  log_path: " + Path("quillmark.log") + "\n");
  Process missing(QUILLMARK_BINARY, {"-c", Path("quillmark.yaml")});
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_THAT(
      missing.Stderr(),
      HasSubstr("web configuration file " + Path("none.yml") + ": open " +
                Path("none.yml") + ": no such file or directory"));
}

// TLS and passwords live in a module loaded for a web configuration only:
// a service without one maps neither OpenSSL nor libcrypt, and one whose
// module is missing refuses to start rather than serve plain HTTP.
TEST_F(SecureEndpointTest, TheTlsModuleLoadsOnlyForAWebConfiguration) {
  const auto maps = [](const Process& p) {
    std::ifstream in("/proc/" + std::to_string(p.pid()) + "/maps");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  WriteFile(Path("plain.yaml"),
            "address: 127.0.0.1\nport: " + std::to_string(kPort) +
                "\nlog:\n  log_path: " + Path("quillmark.log") + "\n");
  {
    Process plain(QUILLMARK_BINARY, {"-c", Path("plain.yaml")});
    ASSERT_TRUE(plain.WaitForStdout([](const std::string& out) {
      return out.find("[http://127.0.0.1:9443]") != std::string::npos;
    })) << plain.Stderr();
    // Serving, so its signal handling is in place for the stop below.
    for (int i = 0; i < 500; ++i) {
      if (test_support::Connection(kPort).connected()) break;
      std::this_thread::sleep_for(10ms);
    }
    const std::string mapped = maps(plain);
    std::vector<std::string> absent = {"quillmark-tls.so", "libssl.so",
                                       "libcrypto.so"};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitized program loads libcrypt at start for the sanitizers' sake.
    absent.push_back("libcrypt.so");
#endif
    for (const std::string& library : absent) {
      EXPECT_THAT(mapped, Not(HasSubstr(library)));
    }
    StopAndReadLog(plain);
  }
  {
    auto agent = Start(TlsServer());
    EXPECT_THAT(maps(*agent), HasSubstr("/lib/quillmark/quillmark-tls.so"));
    EXPECT_EQ(Curl({"--cacert", Path("ca.pem"), kUrl + "/healthz"}), "200");
    StopAndReadLog(*agent);
  }
  // The program alone, without the module beside it.
  const fs::path solo = fs::path(Path("solo")) / "bin" / "quillmark";
  fs::create_directories(solo.parent_path());
  fs::copy_file(QUILLMARK_BINARY, solo, fs::copy_options::overwrite_existing);
  Process missing(solo.string(), {"-c", Path("quillmark.yaml")});
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_EQ(missing.Stdout(), "");
  EXPECT_THAT(missing.Stderr(),
              HasSubstr("web configuration file " + Path("web.yml") +
                        ": load the TLS module: " + Path("solo") +
                        "/lib/quillmark/quillmark-tls.so: cannot open shared "
                        "object file"));
  EXPECT_EQ(Curl({"-k", kUrl + "/healthz"}), "000");
}

TEST_F(SecureEndpointTest, TlsTwelveAndThirteenOnlyByDefault) {
  auto agent = Start(TlsServer());
  EXPECT_EQ(Curl({"--cacert", Path("ca.pem"), "--tlsv1.2", "--tls-max", "1.2",
                  kUrl + "/healthz"}),
            "200");
  EXPECT_EQ(Curl({"--cacert", Path("ca.pem"), "--tlsv1.3", kUrl + "/healthz"}),
            "200");
  EXPECT_EQ(Curl({"--cacert", Path("ca.pem"), "--tlsv1.1", "--tls-max", "1.1",
                  kUrl + "/healthz"}),
            "000");
  // The certificate is checked for what it is: localhost and 127.0.0.1.
  EXPECT_EQ(Curl({kUrl + "/healthz"}), "000");  // unknown CA
  const auto s_client =
      RunCommand({"sh", "-c",
                  "openssl s_client -connect 127.0.0.1:9443 -tls1_1 </dev/null "
                  ">/dev/null 2>&1"});
  EXPECT_NE(s_client.status, 0);
  // Plain HTTP on the TLS port is told so and closed.
  const auto plain = RunCommand({"curl", "-s", "http://127.0.0.1:9443/"});
  EXPECT_EQ(plain.out, "Client sent an HTTP request to an HTTPS server.\n");
  // The handshakes that failed went to the log as warnings, not errors.
  const std::string log = StopAndReadLog(*agent);
  EXPECT_THAT(log, HasSubstr("[WARNING]"));
  EXPECT_THAT(log, HasSubstr("TLS handshake error from 127.0.0.1:"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("[ERROR]")));
}

TEST_F(SecureEndpointTest, EveryClientAuthTypeAgainstEveryClient) {
  // Per policy: no certificate, one of our CA, one of another CA, ours but
  // expired.
  struct Case {
    const char* policy;
    const char* none;
    const char* good;
    const char* other;
    const char* expired;
  };
  const Case cases[] = {
      {"NoClientCert", "200", "200", "200", "200"},
      {"RequestClientCert", "200", "200", "200", "200"},
      {"RequireAnyClientCert", "000", "200", "200", "200"},
      {"VerifyClientCertIfGiven", "200", "200", "000", "000"},
      {"RequireAndVerifyClientCert", "000", "200", "000", "000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    std::string web = TlsServer() + "  client_auth_type: " + c.policy + "\n";
    if (std::string_view(c.policy) != "NoClientCert") {
      web += "  client_ca_file: ca.pem\n";
    }
    auto agent = Start(web);
    const auto with = [&](const std::string& name) {
      std::vector<std::string> args = ClientCert(name);
      args.push_back("--cacert");
      args.push_back(Path("ca.pem"));
      args.push_back(kUrl + "/healthz");
      return Curl(args);
    };
    EXPECT_EQ(Curl({"--cacert", Path("ca.pem"), kUrl + "/healthz"}), c.none)
        << "no certificate";
    EXPECT_EQ(with("client"), c.good) << "our CA";
    EXPECT_EQ(with("other-client"), c.other) << "another CA";
    EXPECT_EQ(with("expired"), c.expired) << "expired";
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
}

TEST_F(SecureEndpointTest, OnlyAllowedSubjectAlternativeNamesPass) {
  const std::string verify = TlsServer() +
                             "  client_auth_type: RequireAndVerifyClientCert\n"
                             "  client_ca_file: ca.pem\n";
  std::vector<std::string> args = ClientCert("client");
  args.push_back("--cacert");
  args.push_back(Path("ca.pem"));
  args.push_back(kUrl + "/healthz");
  for (const auto& [sans, want] :
       std::vector<std::pair<std::string, std::string>>{
           {"[scraper.test]", "200"},
           {"[other.test, prometheus@scraper.test]", "200"},
           {"[other.test]", "000"},
       }) {
    SCOPED_TRACE(sans);
    auto agent = Start(verify + "  client_allowed_sans: " + sans + "\n");
    EXPECT_EQ(Curl(args), want);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
}

TEST_F(SecureEndpointTest, BasicAuthOnEveryRouteAndHeadersOnEveryAnswer) {
  // The same hash in each of the three bcrypt spellings.
  const std::string hash = kSecretHash;
  auto agent = Start(TlsServer() + "basic_auth_users:\n  alice: " + hash +
                     "\n  bob: $2y$" + hash.substr(4) + "\n  carol: $2a$" +
                     hash.substr(4) +
                     "\nhttp_server_config:\n  headers:\n"
                     "    X-Frame-Options: deny\n"
                     "    Strict-Transport-Security: max-age=31536000\n");
  for (const std::string route :
       {"/", "/metrics", "/healthz", "/favicon.ico", "/nowhere"}) {
    SCOPED_TRACE(route);
    const std::string want = route == "/nowhere" ? "404" : "200";
    EXPECT_EQ(
        Curl({"--cacert", Path("ca.pem"), "-u", "alice:secret", kUrl + route}),
        want);
    EXPECT_EQ(
        Curl({"--cacert", Path("ca.pem"), "-u", "alice:wrong", kUrl + route}),
        "401");
    EXPECT_EQ(Curl({"--cacert", Path("ca.pem"), kUrl + route}), "401");
    EXPECT_EQ(Curl({"--cacert", Path("ca.pem"), "-u", "mallory:secret",
                    kUrl + route}),
              "401");
  }
  const auto head = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "curl", "-s", "-D", "-", "-o", "/dev/null", "--cacert", Path("ca.pem")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv).out;
  };
  const std::string refused = head({kUrl + "/metrics"});
  EXPECT_THAT(refused, HasSubstr("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(refused, HasSubstr("WWW-Authenticate: Basic\r\n"));
  for (const std::string& answer :
       {refused, head({"-u", "bob:secret", kUrl + "/healthz"}),
        head({"-u", "carol:secret", kUrl + "/nowhere"})}) {
    EXPECT_THAT(answer, HasSubstr("X-Frame-Options: deny\r\n"));
    EXPECT_THAT(answer,
                HasSubstr("Strict-Transport-Security: max-age=31536000\r\n"));
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// The serial number a new connection is shown.
std::string ServedSerial() {
  return RunCommand({"sh", "-c",
                     "openssl s_client -connect 127.0.0.1:9443 "
                     "-servername localhost </dev/null 2>/dev/null | "
                     "openssl x509 -noout -serial"})
      .out;
}

TEST_F(SecureEndpointTest, RotatedCertificatesServeNewConnections) {
  fs::copy_file(Path("server.pem"), Path("live.pem"),
                fs::copy_options::overwrite_existing);
  fs::copy_file(Path("server.key"), Path("live.key"),
                fs::copy_options::overwrite_existing);
  auto agent = Start(
      "tls_server_config:\n  cert_file: live.pem\n  key_file: live.key\n");
  const std::string first = ServedSerial();
  ASSERT_THAT(first, HasSubstr("serial="));

  // A connection kept open across the rotation goes on being served.
  test_support::CommandResult kept;
  std::thread keeper([&] {
    kept = RunCommand(
        {"sh", "-c",
         "(printf 'GET /healthz HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'; sleep 4; "
         "printf 'GET /healthz HTTP/1.1\\r\\nHost: x\\r\\nConnection: "
         "close\\r\\n\\r\\n') | openssl s_client -quiet -connect "
         "127.0.0.1:9443 2>/dev/null | grep -c '^HTTP/1.1 200 OK'"});
  });
  // A half-written set (new certificate, old key) is refused and the old
  // one kept; the whole set takes over from the next connection.
  fs::copy_file(Path("server2.pem"), Path("live.pem"),
                fs::copy_options::overwrite_existing);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(ServedSerial(), first);
  EXPECT_EQ(Curl({"--cacert", Path("ca.pem"), kUrl + "/healthz"}), "200");
  fs::copy_file(Path("server2.key"), Path("live.key"),
                fs::copy_options::overwrite_existing);
  std::this_thread::sleep_for(1100ms);
  const std::string second = ServedSerial();
  EXPECT_THAT(second, HasSubstr("serial="));
  EXPECT_NE(second, first);
  EXPECT_EQ(Curl({"--cacert", Path("ca.pem"), kUrl + "/healthz"}), "200");
  keeper.join();
  EXPECT_EQ(kept.out, "2\n");
  const std::string log = StopAndReadLog(*agent);
  EXPECT_THAT(log, HasSubstr("[ERROR]"));
  EXPECT_THAT(log, HasSubstr("Failed to reload the TLS certificates, keeping "
                             "the loaded ones: "));
}

}  // namespace
