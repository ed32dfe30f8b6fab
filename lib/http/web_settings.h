#pragma once

#include <sys/stat.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/server.h"
#include "lib/web_config/web_config.h"

namespace http {

// What a web configuration makes for serving: the users and headers of each
// request and, with TLS on, the TLS context of each new connection.
struct WebSettings final : RequestSettings {
  web_config::WebConfig config;  // what they were made from
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// The settings of a web configuration, made anew when its file or the
// certificate, key or client CA file it names changes on disk, so that
// certificates rotate and users, headers and TLS settings change without a
// restart. A change that fails keeps the settings in force and is reported
// once through `reload_failed`: a file that does not read or decode, files
// that make no TLS context, or turning TLS on or off, which a listener
// cannot follow. The next change tries again. The files watched are those
// the last file decoded names, so certificates put in place after the file
// that names them are taken up when they come.
//
// Thread safety: every method may be called from any thread. One thread at
// a time looks at the files, at most once per kCheckInterval; the others
// meanwhile take the settings in force.
class WebSettingsSource final : public RequestSettingsSource {
 public:
  using ErrorLog = std::function<void(std::string_view)>;

  // The settings of `config`, read from `file` (which is watched when it
  // has a path): an error when they cannot be made.
  static errors::Result<std::shared_ptr<WebSettingsSource>> New(
      web_config::WebConfig config, web_config::File file,
      ErrorLog reload_failed);

  // The settings in force, after a look at the files when one is due.
  std::shared_ptr<const WebSettings> Settings();
  std::shared_ptr<const RequestSettings> Current() override {
    return Settings();
  }

  static constexpr std::chrono::seconds kCheckInterval{1};

 private:
  // What tells that a file changed: device, inode, size, modification time.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const;
  };
  using Stamps = std::array<Stamp, 4>;  // the file; certificate, key, CA
  Stamps Look(const web_config::WebConfig& config) const;

  // Makes the settings anew when a file changed. REQUIRES: check_mu_ held.
  void Check();

  WebSettingsSource(web_config::File file, ErrorLog reload_failed)
      : file_(std::move(file)), reload_failed_(std::move(reload_failed)) {}

  const web_config::File file_;
  const ErrorLog reload_failed_;
  std::mutex check_mu_;
  web_config::WebConfig config_;                   // guarded by check_mu_
  Stamps stamps_;                                  // guarded by check_mu_
  std::chrono::steady_clock::time_point checked_;  // guarded by check_mu_
  std::mutex mu_;
  // Replaced only under check_mu_ too.
  std::shared_ptr<const WebSettings> current_;  // guarded by mu_
};

}  // namespace http
