#include "lib/prom/handler.h"

#include "lib/prom/compress.h"
#include "lib/prom/encode.h"
#include "lib/prom/negotiate.h"

namespace prom {

void ServeMetrics(const ScrapeRegistry& registry, const http::Request& req,
                  http::Response& res) {
  const auto accept = req[http::bhttp::field::accept];
  const Negotiated negotiated =
      NegotiateFormat(std::string_view(accept.data(), accept.size()));
  std::vector<std::string_view> accept_encoding;
  for (auto [it, end] = req.equal_range(http::bhttp::field::accept_encoding);
       it != end; ++it) {
    accept_encoding.emplace_back(it->value().data(), it->value().size());
  }
  const Encoding encoding = NegotiateEncoding(accept_encoding);

  // Families are encoded one at a time, as the registry puts each in order,
  // through a reused buffer into the (compressing) body writer.
  const auto body = NewBodyWriter(encoding, res.body());
  std::string chunk;
  bool writing = true;
  const std::optional<errors::Error> failed =
      registry.GatherTo([&](const MetricFamily& family) {
        if (!writing) return;
        chunk.clear();
        Encode(negotiated.format, family, chunk);
        writing = body->Write(chunk).has_value();
      });
  if (failed) {
    res.body().clear();
    http::WriteError(
        res, http::Status::internal_server_error,
        "An error has occurred while serving metrics:\n\n" + failed->message());
    return;
  }
  if (writing) (void)body->Finish();
  res.result(http::Status::ok);
  res.set(http::bhttp::field::content_type, negotiated.content_type);
  if (encoding != Encoding::kIdentity) {
    res.set(http::bhttp::field::content_encoding, EncodingName(encoding));
  }
}

http::Handler HandlerFor(const ScrapeRegistry& registry) {
  return http::Handler{
      .serve = [&registry](
                   const http::Request& req,
                   http::Response& res) { ServeMetrics(registry, req, res); },
      .dispatch = http::Dispatch::kOwnThread};
}

}  // namespace prom
