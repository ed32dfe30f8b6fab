/*
 * Keeps the settings of a web configuration in step with its files without a thread of its own: a
 * caller of Settings does the polling. Check compares stat stamps with those last tried, reloads
 * what changed and builds a new WebSettings, which replaces current_ only when all of it could be
 * made. config_ is the last configuration decoded, so it may be ahead of current_ when building
 * from it failed. check_mu_ covers the slow work, mu_ just the pointer.
 */
#include "lib/http/web_settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/http/basic_auth.h"
#include "lib/http/tls.h"

namespace http {
namespace {

// The settings of `config`. What `in_force` already holds is kept where it
// would be made the same: its TLS context when `same_tls` (its settings and
// files unchanged), its users with the logins they remember.
errors::Result<std::shared_ptr<const WebSettings>> Make(
    const web_config::WebConfig& config, const WebSettings* in_force,
    bool same_tls) {
  // At startup nothing is in force, so either choice of TLS is accepted; afterwards it is fixed.
  if (in_force != nullptr && config.tls != in_force->config.tls) {
    return std::unexpected(errors::Error(
        config.tls ? "tls_server_config would turn TLS on, but the listener "
                     "serves plain HTTP until a restart"
                   : "without tls_server_config TLS would be turned off, but "
                     "the listener serves TLS until a restart"));
  }
  auto made = std::make_shared<WebSettings>();
  // Kept so that the next reload can compare against what these settings were made from.
  made->config = config;
  if (config.tls && same_tls) {
    made->tls = in_force->tls;
  } else if (config.tls) {
    QM_ASSIGN_OR_RETURN(made->tls, NewTlsContext(config.tls_server_config));
  }
  if (in_force != nullptr &&
      config.basic_auth_users == in_force->config.basic_auth_users) {
    made->auth = in_force->auth;
  } else if (!config.basic_auth_users.empty()) {
    QM_ASSIGN_OR_RETURN(made->auth, BasicAuth::New(config.basic_auth_users));
  }
  made->headers = config.headers;
  return made;
}

}  // namespace

bool WebSettingsSource::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

WebSettingsSource::Stamps WebSettingsSource::Look(
    const web_config::WebConfig& config) const {
  Stamps stamps;
  const web_config::TlsServerConfig& tls = config.tls_server_config;
  const std::string* paths[] = {&file_.path, &tls.cert_file, &tls.key_file,
                                &tls.client_ca_file};
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    struct stat st {};
    // A path that is unset or cannot be read leaves an all-zero stamp. An unset one therefore
    // never differs, while a file that vanishes or appears counts as changed.
    if (paths[i]->empty() || ::stat(paths[i]->c_str(), &st) != 0) continue;
    stamps[i] = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  return stamps;
}

errors::Result<std::shared_ptr<WebSettingsSource>> WebSettingsSource::New(
    web_config::WebConfig config, web_config::File file,
    ErrorLog reload_failed) {
  std::shared_ptr<WebSettingsSource> source(
      new WebSettingsSource(std::move(file), std::move(reload_failed)));
  source->config_ = std::move(config);
  // Stamped before Make reads the certificate files, so a change during the loading shows up at
  // the next look.
  source->stamps_ = source->Look(source->config_);
  QM_ASSIGN_OR_RETURN(source->current_,
                      Make(source->config_, nullptr, /*same_tls=*/false));
  source->checked_ = std::chrono::steady_clock::now();
  return source;
}

std::shared_ptr<const WebSettings> WebSettingsSource::Settings() {
  // A thread that does not get the lock skips the look instead of waiting for a reload. The lock
  // ends with this if statement, before mu_ is taken below.
  if (std::unique_lock check(check_mu_, std::try_to_lock); check.owns_lock()) {
    Check();
  }
  std::lock_guard lock(mu_);
  return current_;
}

void WebSettingsSource::Check() {
  const auto now = std::chrono::steady_clock::now();
  if (now - checked_ < kCheckInterval) return;
  // Advanced before the outcome is known, so failing reloads are held to the interval too.
  checked_ = now;
  const Stamps seen = Look(config_);
  if (seen == stamps_) return;
  const bool file_changed = seen[0] != stamps_[0];
  const bool tls_files_changed =
      !std::equal(seen.begin() + 1, seen.end(), stamps_.begin() + 1);
  // Whatever the outcome, these files have been tried: a failure is
  // reported once, and the next change tries again.
  stamps_ = seen;
  std::shared_ptr<const WebSettings> in_force;
  {
    // mu_ is held just to copy the pointer, so other threads can fetch settings while Make runs.
    std::lock_guard lock(mu_);
    in_force = current_;
  }
  // The context in force serves on when the files watched were its own,
  // unchanged, and its settings stay.
  bool same_tls = !tls_files_changed && config_.tls_server_config ==
                                            in_force->config.tls_server_config;
  const auto failed = [this](std::string_view what, const errors::Error& e) {
    if (reload_failed_) {
      reload_failed_(fmt::format("Failed to reload {}: {}", what, e));
    }
  };
  constexpr std::string_view kFile =
      "the web configuration, keeping the last good one";
  bool decoded = false;
  if (file_changed) {
    auto loaded = file_.load(file_.path);
    if (!loaded) {
      failed(kFile, loaded.error());
      // The certificates may still have rotated.
      if (!tls_files_changed) return;
    } else {
      // Stored even if Make fails below: the next look then watches the files this configuration
      // names, and their arrival alone is enough to try again.
      config_ = std::move(*loaded);
      decoded = true;
      same_tls = same_tls && config_.tls_server_config ==
                                 in_force->config.tls_server_config;
      // The files the new one names, stamped before they are read.
      const Stamps named = Look(config_);
      // Element 0 keeps the stamp taken before the load, so a configuration file written again
      // since then still counts as changed.
      std::copy(named.begin() + 1, named.end(), stamps_.begin() + 1);
    }
  }
  auto made = Make(config_, in_force.get(), same_tls);
  if (!made && decoded) {
    return failed(kFile, errors::Errorf("web configuration file {}: {}",
                                        file_.path, made.error()));
  }
  if (!made) {
    return failed("the TLS certificates, keeping the loaded ones",
                  made.error());
  }
  // in_force is still the current value here, since replacing it takes check_mu_, which this
  // thread holds. Holders of the old settings keep them alive.
  std::lock_guard lock(mu_);
  current_ = std::move(*made);
}

}  // namespace http
