#pragma once

#include <memory>

#include "lib/http/session.h"
#include "lib/http/tls.h"

namespace http {

// The TLS connections of a listener: each is made with the context of the
// moment it was accepted, so a rotated certificate serves from the next
// connection on.
std::shared_ptr<TlsSessions> NewTlsSessions(
    std::shared_ptr<TlsContextSource> contexts);

}  // namespace http
