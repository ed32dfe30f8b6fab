/*
 * Answers a metrics request: its headers settle deadline, format and compression, then the
 * registry hands over one family at a time, which is encoded into a scratch string and passed
 * through the body writer into the response. Success status and headers are set only after
 * gathering, because a gathering error replaces whatever was written by then.
 */
#include "lib/prom/handler.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "lib/prom/compress.h"
#include "lib/prom/encode.h"
#include "lib/prom/negotiate.h"

namespace prom {

MetricSink::Deadline ScrapeDeadline(std::string_view timeout,
                                    std::chrono::steady_clock::time_point now) {
  double seconds = 0;
  const auto [end, ec] =
      std::from_chars(timeout.data(), timeout.data() + timeout.size(), seconds);
  // The whole value must parse, so "10s" is refused for the text left over. from_chars also
  // accepts "inf" and "nan", hence the isfinite check.
  if (timeout.empty() || ec != std::errc() ||
      end != timeout.data() + timeout.size() || !std::isfinite(seconds) ||
      seconds <= 0) {
    return std::nullopt;
  }
  const auto whole =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds));
  // A timeout of 10 s gives up 500 ms and ends at now + 9.5 s; one of 1 s gives up a quarter and
  // ends at now + 750 ms. The two rules meet at 2 s.
  const auto margin = std::min<std::chrono::steady_clock::duration>(
      kScrapeDeadlineMargin, whole / 4);
  return now + whole - margin;
}

void ServeMetrics(const ScrapeRegistry& registry, const http::Request& req,
                  http::Response& res, const HandlerOptions& options) {
  MetricSink::Deadline deadline;
  if (options.scrape_deadline) {
    const auto header = req["X-Prometheus-Scrape-Timeout-Seconds"];
    deadline = ScrapeDeadline(std::string_view(header.data(), header.size()),
                              std::chrono::steady_clock::now());
  }
  const auto accept = req[http::bhttp::field::accept];
  const Negotiated negotiated =
      NegotiateFormat(std::string_view(accept.data(), accept.size()));
  std::vector<std::string_view> accept_encoding;
  // The header may be repeated, so every field of that name is collected. The views point into the
  // request's own storage.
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
  const std::optional<errors::Error> failed = registry.GatherTo(
      [&](const MetricFamily& family) {
        if (!writing) return;
        chunk.clear();
        Encode(negotiated.format, family, chunk);
        writing = body->Write(chunk).has_value();
      },
      deadline);
  if (failed) {
    // Drops the families already written, perhaps compressed. No content encoding has been set
    // yet, so the error goes out as plain text.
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

http::Handler HandlerFor(const ScrapeRegistry& registry,
                         HandlerOptions options) {
  // The registry is captured by reference and must outlive the handler; the options are copied.
  return http::Handler{
      .serve =
          [&registry, options](const http::Request& req, http::Response& res) {
            ServeMetrics(registry, req, res, options);
          },
      .dispatch = http::Dispatch::kOwnThread};
}

}  // namespace prom
