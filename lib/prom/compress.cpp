/*
 * Appends response bytes to a caller's string through a writer picked by encoding: verbatim,
 * zlib's gzip or zstd. Both compressing writers send Write and Finish through one private loop
 * that grows the string by a chunk, lets the library fill it and trims it to what was produced.
 * The writers keep a reference to the string, so it must outlive them. Finish has to follow the
 * last Write, or a compressed stream lacks its end.
 */
#include "lib/prom/compress.h"

#include <zlib.h>
#include <zstd.h>

namespace prom {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

class IdentityWriter : public BodyWriter {
 public:
  explicit IdentityWriter(std::string& out) : out_(out) {}
  errors::Status Write(std::string_view data) override {
    out_.append(data);
    return errors::Ok();
  }
  errors::Status Finish() override { return errors::Ok(); }

 private:
  std::string& out_;
};

class GzipWriter : public BodyWriter {
 public:
  explicit GzipWriter(std::string& out) : out_(out) {
    // 15 window bits plus 16 asks for the gzip wrapper.
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipWriter() override {
    if (ok_) deflateEnd(&z_);
  }
  errors::Status Write(std::string_view data) override {
    return Deflate(data, Z_NO_FLUSH);
  }
  errors::Status Finish() override { return Deflate({}, Z_FINISH); }

 private:
  errors::Status Deflate(std::string_view data, int flush) {
    if (!ok_) return std::unexpected(errors::Error("gzip: cannot initialise"));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
      const std::size_t at = out_.size();
      out_.resize(at + kChunk);
      // Set afresh on each round, because the resize may have moved the string's storage.
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + at);
      z_.avail_out = static_cast<uInt>(kChunk);
      rc = deflate(&z_, flush);
      out_.resize(at + kChunk - z_.avail_out);
      // Z_BUF_ERROR is let through: it comes when the round before filled its chunk exactly and
      // nothing was left to do. The trim then takes the whole chunk back and the loop ends.
      if (rc == Z_STREAM_ERROR) {
        return std::unexpected(errors::Error("gzip: stream error"));
      }
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return errors::Ok();
  }

  std::string& out_;
  z_stream z_{};
  bool ok_ = false;
};

class ZstdWriter : public BodyWriter {
 public:
  explicit ZstdWriter(std::string& out) : out_(out), ctx_(ZSTD_createCCtx()) {
    if (ctx_ != nullptr)
      ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, 1);
  }
  ~ZstdWriter() override { ZSTD_freeCCtx(ctx_); }
  errors::Status Write(std::string_view data) override {
    return Compress(data, ZSTD_e_continue);
  }
  errors::Status Finish() override { return Compress({}, ZSTD_e_end); }

 private:
  errors::Status Compress(std::string_view data, ZSTD_EndDirective mode) {
    if (ctx_ == nullptr)
      return std::unexpected(errors::Error("zstd: cannot initialise"));
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (true) {
      const std::size_t at = out_.size();
      out_.resize(at + kChunk);
      ZSTD_outBuffer o{out_.data() + at, kChunk, 0};
      const std::size_t left = ZSTD_compressStream2(ctx_, &o, &in, mode);
      out_.resize(at + o.pos);
      if (ZSTD_isError(left)) {
        return std::unexpected(
            errors::Errorf("zstd: {}", ZSTD_getErrorName(left)));
      }
      // At the end, zstd returns how many bytes it has yet to flush, so 0 means the frame is
      // complete. Before that, a piece is done once its input is consumed; its output may stay in
      // the context until a later call.
      const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) return errors::Ok();
    }
  }

  std::string& out_;
  ZSTD_CCtx* ctx_;
};

}  // namespace

std::unique_ptr<BodyWriter> NewBodyWriter(Encoding encoding, std::string& out) {
  switch (encoding) {
    case Encoding::kGzip:
      return std::make_unique<GzipWriter>(out);
    case Encoding::kZstd:
      return std::make_unique<ZstdWriter>(out);
    case Encoding::kIdentity:
      break;
  }
  return std::make_unique<IdentityWriter>(out);
}

}  // namespace prom
