// The secure endpoint against the real tools: certificates made by the
// openssl command, web configuration files judged by promtool and by the
// agent alike, and the built binary served over TLS to curl and
// openssl s_client, with client certificates, basic auth and rotation.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/web_options.h"
#include "lib/web_config/web_config.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/systemd_sandbox.h"
#include "tests/support/temp_dir.h"

extern char** environ;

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

// Whether something listens on `port` of IPv4, read from /proc/net/tcp: a
// readiness check that makes no connection, so the agent logs no handshake
// that failed for the check's sake.
bool Listening(int port) {
  std::ifstream in("/proc/net/tcp");
  char local[8];
  std::snprintf(local, sizeof local, ":%04X", port);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address.ends_with(local) && state == "0A") return true;
  }
  return false;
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
    WriteFile(Path("empty.pem"), "");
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
        test_support::Program(),
        std::vector<std::string>{"-c", Path("quillmark.yaml")});
    EXPECT_TRUE(p->WaitForStdout([](const std::string& out) {
      return out.find("[https://127.0.0.1:9443]") != std::string::npos;
    })) << p->Stderr();
    for (int i = 0; i < 500 && !Listening(kPort); ++i) {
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
// loading (which also opens the files it names). The agent is stricter
// where a file would secure nothing or could never serve a handshake;
// client_allowed_sans is newer than this promtool, which refuses the key.
TEST_F(SecureEndpointTest, WebConfigFilesAreJudgedLikePromtool) {
  const std::string tls = TlsServer();
  enum Promtool { kSame, kAccepts, kRefuses };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Promtool promtool = kSame;  // promtool's verdict where it differs
  };
  const Case cases[] = {
      {"empty", "", false, kAccepts},
      {"only a document start", "---\n", false, kAccepts},
      {"only null", "null\n", false, kAccepts},
      {"only headers",
       "http_server_config:\n  headers:\n    X-Frame-Options: deny\n", false,
       kAccepts},
      {"empty certificate and key",
       "tls_server_config:\n  cert_file: \"\"\n  key_file: \"\"\n", false,
       kAccepts},
      {"users without TLS",
       std::string("basic_auth_users:\n  alice: ") + kSecretHash + "\n", true},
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
      {"null TLS section", "tls_server_config:\n", false, kAccepts},
      {"allowed SANs",
       tls + "  client_auth_type: RequireAndVerifyClientCert\n"
             "  client_ca_file: ca.pem\n  client_allowed_sans: [a.test]\n",
       true, kRefuses},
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
      {"CA file without a certificate",
       tls + "  client_auth_type: RequireAndVerifyClientCert\n"
             "  client_ca_file: empty.pem\n",
       false, kAccepts},
      {"allowed SANs nobody verifies",
       tls + "  client_auth_type: RequireAnyClientCert\n"
             "  client_allowed_sans: [scraper.test]\n",
       false, kRefuses},
      {"encrypted key",
       "tls_server_config:\n  cert_file: server2.pem\n  key_file: "
       "server2-encrypted.key\n",
       false},
      {"min_version above max_version",
       tls + "  min_version: TLS13\n  max_version: TLS12\n", false, kAccepts},
      // Debian 12's OpenSSL, at its security level 2, does no TLS below 1.2.
      {"TLS 1.0 and 1.1 only",
       tls + "  min_version: TLS10\n  max_version: TLS11\n  cipher_suites: "
             "[TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA]\n",
       false, kAccepts},
      {"TLS 1.0 to 1.2", tls + "  min_version: TLS10\n", true},
      {"suites the key cannot sign",
       "tls_server_config:\n  cert_file: rsa-server.pem\n  key_file: "
       "rsa-server.key\n  max_version: TLS12\n  cipher_suites: "
       "[TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n",
       false, kAccepts},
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
    const auto judged = RunCommand(
        {"sh", "-c",
         "cd " + dir_->path().string() +
             " && promtool check web-config judged.yml >/dev/null 2>&1"});
    EXPECT_EQ(judged.status == 0,
              c.promtool == kSame ? c.ok : c.promtool == kAccepts)
        << "promtool";
    auto loaded = web_config::Load(file);
    errors::Status ours = errors::Ok();
    if (!loaded) {
      ours = std::unexpected(loaded.error());
    } else if (auto options = http::NewServerOptions(*loaded, {}, {}, {});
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
      {"", "the web configuration secures nothing"},
      {"tls_server_config:\n  cert_file: server2.pem\n  key_file: "
       "server2-encrypted.key\n",
       "private key " + Path("server2-encrypted.key") +
           " is encrypted with a passphrase; store it decrypted, readable by "
           "the agent's user only"},
      {"tls_server_config:\n  cert_file: server.pem\n  key_file: "
       "server.key\n  min_version: TLS10\n  max_version: TLS11\n",
       "max_version TLS11: this OpenSSL, at its security level "},
      {"tls_server_config:\n  cert_file: server.pem\n  key_file: "
       "server.key\n  client_auth_type: VerifyClientCertIfGiven\n"
       "  client_ca_file: empty.pem\n",
       "client_ca_file: " + Path("empty.pem") + " holds no PEM certificate"},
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

// What a program run on a terminal of its own printed, with its standard
// input a pipe that stays open and silent, so a prompt there waits forever;
// nullopt when it had not exited within `limit` (it is killed then).
struct TerminalRun {
  int status = -1;
  std::string output;
};
std::optional<TerminalRun> RunOnSilentTerminal(const std::string& command,
                                               const fs::path& output,
                                               std::chrono::seconds limit) {
  int silent[2];
  if (::pipe2(silent, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, silent[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // util-linux script: a pseudo-terminal for the command, its exit status.
  std::vector<std::string> argv = {"script", "-qec", command, "/dev/null"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, "script", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(silent[0]);
  std::optional<TerminalRun> run;
  if (rc == 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (status != -1 && WIFEXITED(status)) {
      std::ifstream in(output);
      run = TerminalRun{WEXITSTATUS(status),
                        std::string((std::istreambuf_iterator<char>(in)), {})};
    }
  }
  ::close(silent[1]);
  return run;
}

// A key under a passphrase is refused at start, by name, also when the
// agent runs on a terminal: nothing ever asks for the passphrase there.
TEST_F(SecureEndpointTest, AnEncryptedKeyIsRefusedWithoutAPrompt) {
  WriteFile(Path("web.yml"),
            "tls_server_config:\n  cert_file: server2.pem\n  key_file: "
            "server2-encrypted.key\n");
  WriteFile(Path("quillmark.yaml"),
            "port: " + std::to_string(kPort) +
                "\nweb_config_file: " + Path("web.yml") +
                "\nlog:\n  log_path: " + Path("quillmark.log") + "\n");
  const auto run = RunOnSilentTerminal(
      std::string(QUILLMARK_BINARY) + " -c " + Path("quillmark.yaml"),
      Path("terminal.out"), 20s);
  ASSERT_TRUE(run) << "the agent did not exit: it waits for a passphrase";
  EXPECT_EQ(run->status, 1);
  EXPECT_THAT(run->output, Not(HasSubstr("pass phrase")));
  EXPECT_THAT(run->output,
              HasSubstr("private key " + Path("server2-encrypted.key") +
                        " is encrypted with a passphrase; store it "
                        "decrypted, readable by the agent's user only"));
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

// client_allowed_sans are checked inside the handshake, so a client
// without one of them gets a TLS alert, and the refusal is logged.
TEST_F(SecureEndpointTest, OnlyAllowedSubjectAlternativeNamesPass) {
  struct Case {
    const char* policy;
    const char* sans;
    const char* client;             // empty: no certificate
    std::vector<std::string> curl;  // more arguments
    const char* want;               // status, "000": refused with an alert
    const char* log = "";           // the refusal's WARN line
  };
  const Case cases[] = {
      {"RequireAndVerifyClientCert", "[scraper.test]", "client", {}, "200"},
      {"RequireAndVerifyClientCert",
       "[other.test, prometheus@scraper.test]",
       "client",
       {},
       "200"},
      // DNS names compare without regard to case; e-mail addresses exactly.
      {"RequireAndVerifyClientCert", "[SCRAPER.Test]", "client", {}, "200"},
      {"RequireAndVerifyClientCert",
       "[Prometheus@scraper.test]",
       "client",
       {},
       "000",
       "client certificate has none of client_allowed_sans"},
      {"RequireAndVerifyClientCert",
       "[other.test]",
       "client",
       {},
       "000",
       "client certificate has none of client_allowed_sans"},
      {"RequireAndVerifyClientCert",
       "[other.test]",
       "client",
       {"--tls-max", "1.2"},
       "000"},
      {"VerifyClientCertIfGiven", "[scraper.test]", "client", {}, "200"},
      {"VerifyClientCertIfGiven", "[scraper.test]", "", {}, "000"},
      // The right name, but nobody vouches for it.
      {"VerifyClientCertIfGiven",
       "[scraper.test]",
       "self-signed",
       {},
       "000",
       "certificate verify failed (SSL routines): self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + c.sans + " " + c.client);
    auto agent = Start(
        TlsServer() + "  client_auth_type: " + c.policy +
        "\n  client_ca_file: ca.pem\n  client_allowed_sans: " + c.sans + "\n");
    std::string command =
        "curl -sS -o /dev/null -w '%{http_code}' "
        "--max-time 5 --cacert " +
        Path("ca.pem");
    if (*c.client != '\0') {
      command += " --cert " + Path(std::string(c.client) + ".pem") + " --key " +
                 Path(std::string(c.client) + ".key");
    }
    for (const std::string& a : c.curl) command += " " + a;
    const std::string out =
        RunCommand({"sh", "-c", command + " " + kUrl + "/healthz 2>&1"}).out;
    EXPECT_THAT(out, ::testing::EndsWith(c.want));
    if (std::string_view(c.want) == "000") {
      EXPECT_THAT(out, HasSubstr("alert"));
    }
    EXPECT_THAT(StopAndReadLog(*agent), HasSubstr(c.log));
  }
}

// Without cipher_suites, TLS 1.2 offers only ECDHE key exchanges with
// AEAD ciphers, with an ECDSA and an RSA certificate alike; cipher_suites
// still chooses others.
TEST_F(SecureEndpointTest, DefaultSuitesHaveForwardSecrecyAndAead) {
  struct Case {
    const char* cert;
    const char* suites;  // cipher_suites, or empty
    const char* cipher;  // what openssl s_client offers, TLS 1.2
    bool accepted;
  };
  const Case cases[] = {
      {"server", "", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"server", "", "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"server", "", "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"server", "", "ECDHE-ECDSA-AES128-SHA", false},
      {"server", "", "ECDHE-ECDSA-AES256-SHA384", false},
      {"rsa-server", "", "ECDHE-RSA-AES128-GCM-SHA256", true},
      {"rsa-server", "", "ECDHE-RSA-AES256-GCM-SHA384", true},
      {"rsa-server", "", "ECDHE-RSA-CHACHA20-POLY1305", true},
      {"rsa-server", "", "ECDHE-RSA-AES128-SHA256", false},
      {"rsa-server", "", "AES128-GCM-SHA256", false},
      {"rsa-server", "", "AES256-SHA", false},
      {"rsa-server", "", "DHE-RSA-AES128-GCM-SHA256", false},
      {"rsa-server", "[TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA]",
       "ECDHE-RSA-AES128-SHA", true},
      {"rsa-server", "[TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA]",
       "ECDHE-RSA-AES128-GCM-SHA256", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.suites + " " + c.cipher);
    std::string web = std::string("tls_server_config:\n  cert_file: ") +
                      c.cert + ".pem\n  key_file: " + c.cert + ".key\n";
    if (*c.suites != '\0') web += std::string("  cipher_suites: ") + c.suites;
    auto agent = Start(web + "\n");
    const auto tls12 = RunCommand(
        {"sh", "-c",
         std::string("openssl s_client -connect 127.0.0.1:9443 -tls1_2 "
                     "-cipher ") +
             c.cipher + " </dev/null >/dev/null 2>&1"});
    EXPECT_EQ(tls12.status == 0, c.accepted);
    // TLS 1.3 as OpenSSL has it, whatever the TLS 1.2 suites.
    const auto tls13 = RunCommand(
        {"sh", "-c",
         "openssl s_client -connect 127.0.0.1:9443 -tls1_3 </dev/null "
         ">/dev/null 2>&1"});
    EXPECT_EQ(tls13.status, 0);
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

// testssl.sh scans the agent serving the default tls_server_config, with
// an ECDSA and with an RSA certificate: protocols, cipher categories,
// forward secrecy, the server's cipher order and defaults, and the known
// vulnerabilities. Nothing may be rated LOW or worse, but for the test CA's
// want of revocation data; and TLS 1.2 must offer ECDHE with AEAD ciphers
// only, which this testssl rates OK either way. Registered in CTest as
// testssl_peer_test, apart from the quick cases.
TEST_F(SecureEndpointTest, TestsslFindsNothingWeakInTheDefaults) {
  const auto found =
      RunCommand({"sh", "-c", "command -v testssl || command -v testssl.sh"});
  std::string testssl = found.out.substr(0, found.out.find('\n'));
  if (testssl.empty()) {
    GTEST_SKIP() << "testssl.sh is not installed (scripts/install-deps test "
                    "installs it)";
  }
  // The CA's certificate carries neither a CRL nor an OCSP address.
  const std::set<std::string> allowed = {"cert_revocation"};
  // What must have been checked, each without a WARN that it could not be.
  const std::string checked =
      "SSLv2 SSLv3 TLS1 TLS1_1 TLS1_2 TLS1_3 cipherlist_NULL cipherlist_aNULL "
      "cipherlist_EXPORT cipherlist_LOW cipherlist_3DES_IDEA "
      "cipherlist_AVERAGE cipherlist_STRONG PFS cipherorder_TLSv1_2 "
      "cert_chain_of_trust heartbleed CCS ROBOT secure_renego "
      "secure_client_renego CRIME_TLS POODLE_SSL SWEET32 FREAK DROWN LOGJAM "
      "BEAST LUCKY13 RC4";
  for (const std::string cert : {"server", "rsa-server"}) {
    SCOPED_TRACE(cert);
    auto agent = Start("tls_server_config:\n  cert_file: " + cert +
                       ".pem\n  key_file: " + cert + ".key\n");
    const std::string json = Path("testssl-" + cert + ".json");
    fs::remove(json);
    const auto began = std::chrono::steady_clock::now();
    // No DNS look-ups; the chain judged against the test CA; protocols,
    // cipher categories, forward secrecy, server defaults, the server's
    // cipher order, vulnerabilities.
    const std::string command =
        testssl + " --quiet --color 0 --warnings off -n none --add-ca " +
        Path("ca.pem") + " -p -s -f -S -P -U --jsonfile " + json +
        " 127.0.0.1:" + std::to_string(kPort);
    const auto scan = RunCommand({"sh", "-c", command});
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - began);
    std::printf("testssl.sh against the %s certificate took %lld s\n",
                cert.c_str(), static_cast<long long>(took.count()));
    // From 242 up: testssl.sh could not scan at all.
    EXPECT_LT(scan.status, 242) << scan.out;
    const std::string findings =
        RunCommand(
            {"jq", "-r", ".[] | [.id, .severity, .finding] | @tsv", json})
            .out;
    ASSERT_FALSE(findings.empty()) << scan.out;
    std::map<std::string, std::pair<std::string, std::string>> by_id;
    std::istringstream lines(findings);
    for (std::string line; std::getline(lines, line);) {
      const auto tab1 = line.find('\t');
      const auto tab2 = line.find('\t', tab1 + 1);
      if (tab2 == std::string::npos) continue;
      const std::string id = line.substr(0, tab1);
      const std::string severity = line.substr(tab1 + 1, tab2 - tab1 - 1);
      const std::string finding = line.substr(tab2 + 1);
      by_id[id] = {severity, finding};
      if (severity == "LOW" || severity == "MEDIUM" || severity == "HIGH" ||
          severity == "CRITICAL") {
        EXPECT_TRUE(allowed.contains(id))
            << severity << " " << id << ": " << finding;
      }
    }
    std::istringstream ids(checked);
    for (std::string id; ids >> id;) {
      ASSERT_TRUE(by_id.contains(id)) << id << " was not checked";
      EXPECT_NE(by_id[id].first, "WARN") << id << ": " << by_id[id].second;
    }
    std::istringstream suites(by_id["cipherorder_TLSv1_2"].second);
    for (std::string suite; suites >> suite;) {
      EXPECT_TRUE(suite.starts_with("ECDHE-") &&
                  (suite.find("-GCM-") != std::string::npos ||
                   suite.ends_with("-CHACHA20-POLY1305")))
          << suite;
    }
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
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
  // one kept, as is the new key under a passphrase (never asked for); the
  // whole set takes over from the next connection.
  fs::copy_file(Path("server2.pem"), Path("live.pem"),
                fs::copy_options::overwrite_existing);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(ServedSerial(), first);
  EXPECT_EQ(Curl({"--cacert", Path("ca.pem"), kUrl + "/healthz"}), "200");
  fs::copy_file(Path("server2-encrypted.key"), Path("live.key"),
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
  EXPECT_THAT(log, HasSubstr("private key " + Path("live.key") +
                             " is encrypted with a passphrase"));
}

// The web configuration file read again while serving, by the service's
// own loading: a user added logs in, a client certificate policy serves the
// next connections, and a file that would turn TLS off keeps the last good
// one in force, logged once.
TEST_F(SecureEndpointTest, TheWebConfigurationIsReadAgainAsItChanges) {
  const std::string users = std::string("basic_auth_users:\n  alice: ") +
                            kSecretHash + "\n  bob: " + kSecretHash + "\n";
  auto agent =
      Start(TlsServer() + "basic_auth_users:\n  alice: " + kSecretHash + "\n");
  const auto healthz = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--cacert", Path("ca.pem"), kUrl + "/healthz"});
    return Curl(args);
  };
  // Replaced whole, as configuration tools do, so no check reads it half
  // written; then a check is due.
  const auto change = [&](const std::string& web) {
    WriteFile(Path("web.yml.new"), web);
    fs::rename(Path("web.yml.new"), Path("web.yml"));
    std::this_thread::sleep_for(1100ms);
  };
  std::vector<std::string> bob = ClientCert("client");
  bob.insert(bob.end(), {"-u", "bob:secret"});
  EXPECT_EQ(healthz({"-u", "alice:secret"}), "200");
  EXPECT_EQ(healthz({"-u", "bob:secret"}), "401");

  change(TlsServer() +
         "  client_auth_type: RequireAndVerifyClientCert\n"
         "  client_ca_file: ca.pem\n" +
         users);
  EXPECT_EQ(healthz(bob), "200");
  EXPECT_EQ(healthz({"-u", "bob:secret"}), "000");  // no certificate

  change(users);
  EXPECT_EQ(healthz(bob), "200");
  // Still TLS: plain HTTP is told it came to an HTTPS server.
  EXPECT_EQ(Curl({"-u", "bob:secret",
                  "http://127.0.0.1:" + std::to_string(kPort) + "/healthz"}),
            "400");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(healthz(bob), "200");

  const std::string log = StopAndReadLog(*agent);
  const std::string failed =
      "Failed to reload the web configuration, keeping the last good one: "
      "web configuration file " +
      Path("web.yml") +
      ": without tls_server_config TLS would be turned off, but the listener "
      "serves TLS until a restart";
  EXPECT_THAT(log, HasSubstr(failed));
  EXPECT_EQ(log.find(failed), log.rfind(failed)) << log;
  EXPECT_EQ(log.find("[ERROR]"), log.rfind("[ERROR]")) << log;
}

}  // namespace
