#include "lib/prom/handler.h"

#include "lib/prom/compress.h"
#include "lib/prom/encode.h"
#include "lib/prom/negotiate.h"

namespace prom {

void ServeMetrics(const ScrapeRegistry& registry, const http::Request& req,
                  http::Response& res) {
  GatherResult gathered = registry.Gather();
  if (gathered.error) {
    http::WriteError(res, http::Status::internal_server_error,
                     "An error has occurred while serving metrics:\n\n" +
                         gathered.error->message());
    return;
  }
  const auto accept = req[http::bhttp::field::accept];
  const Negotiated negotiated =
      NegotiateFormat(std::string_view(accept.data(), accept.size()));
  std::vector<std::string_view> accept_encoding;
  for (auto [it, end] = req.equal_range(http::bhttp::field::accept_encoding);
       it != end; ++it) {
    accept_encoding.emplace_back(it->value().data(), it->value().size());
  }
  const Encoding encoding = NegotiateEncoding(accept_encoding);

  res.result(http::Status::ok);
  res.set(http::bhttp::field::content_type, negotiated.content_type);
  if (encoding != Encoding::kIdentity) {
    res.set(http::bhttp::field::content_encoding, EncodingName(encoding));
  }
  const auto body = NewBodyWriter(encoding, res.body());
  // One family at a time through a reused buffer: the uncompressed
  // exposition is never held whole.
  std::string chunk;
  for (const MetricFamily& family : gathered.families) {
    chunk.clear();
    Encode(negotiated.format, family, chunk);
    if (!body->Write(chunk)) return;
  }
  (void)body->Finish();
}

http::Handler HandlerFor(const ScrapeRegistry& registry) {
  return http::Handler{
      .serve = [&registry](
                   const http::Request& req,
                   http::Response& res) { ServeMetrics(registry, req, res); },
      .dispatch = http::Dispatch::kOwnThread};
}

}  // namespace prom
