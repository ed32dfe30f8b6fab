/*
 * Finds the TLS module on disk relative to the running program, opens it and passes requests for
 * server options on to its entry point. The outcome of the one load, a function pointer or an
 * error, is shared by all calls.
 */
#include "lib/http/tls_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace http {
namespace {

errors::Result<NewServerOptionsFunction*> LoadModule() {
  std::error_code ec;
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(errors::Errorf(
        "find the TLS module: /proc/self/exe: {}", errors::Errno(ec.value())));
  }
  // The first parent step drops the file name and the second its directory: /usr/bin/quillmark
  // gives /usr/bin, then /usr.
  const std::string path =
      (program.parent_path().parent_path() / QUILLMARK_TLS_MODULE).string();
  // Never unloaded: the options it made hold its code.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    return std::unexpected(
        errors::Errorf("load the TLS module: {}", ::dlerror()));
  }
  void* entry = ::dlsym(module, kNewServerOptionsSymbol);
  if (entry == nullptr) {
    return std::unexpected(
        errors::Errorf("load the TLS module: {}", ::dlerror()));
  }
  return reinterpret_cast<NewServerOptionsFunction*>(entry);
}

}  // namespace

errors::Result<ServerOptions> LoadServerOptions(
    const web_config::WebConfig& config, web_config::File file,
    std::function<void(std::string_view)> error_log,
    std::function<void(std::string_view)> warn_log) {
  // A failed load is kept too: later calls return the same error without trying again until the
  // process restarts.
  static const errors::Result<NewServerOptionsFunction*> entry = LoadModule();
  if (!entry) return std::unexpected(entry.error());
  return (*entry)(config, std::move(file), std::move(error_log),
                  std::move(warn_log));
}

}  // namespace http
