#pragma once

#include <memory>

#include "lib/http/session.h"
#include "lib/http/web_settings.h"

namespace http {

// The TLS connections of a listener: each is made with the context of the
// moment it was accepted, so rotated certificates and changed TLS settings
// serve from the next connection on.
std::shared_ptr<TlsSessions> NewTlsSessions(
    std::shared_ptr<WebSettingsSource> settings);

}  // namespace http
