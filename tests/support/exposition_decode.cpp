/*
 * Turns bytes back into text or messages for a test to compare. The two decompressors grow their
 * output a chunk at a time until the input is used up or fails, and DecodeDelimited reads
 * size-prefixed messages until no further size can be read. Bad data is reported as a non-fatal
 * test failure, so the caller still gets whatever was decoded.
 */
#include "tests/support/exposition_decode.h"

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>

namespace test_support {

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it accept only the gzip wrapper.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    out.resize(out.size() + (1 << 16));
    // Worked out anew on each pass because the resize may move the string's buffer. Input that is
    // cut short leaves inflate without progress, which ends the loop with a status other than
    // Z_STREAM_END.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = 1 << 16;
    status = inflate(&z, Z_NO_FLUSH);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string Unzstd(const std::string& in) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  // Starting at 1 makes empty input fail the check below too.
  std::size_t left = 1;  // what the last frame still needs; 0 when whole
  while (input.pos < input.size) {
    const std::size_t had = out.size();
    out.resize(had + ZSTD_DStreamOutSize());
    ZSTD_outBuffer output{out.data() + had, out.size() - had, 0};
    left = ZSTD_decompressStream(ctx, &output, &input);
    out.resize(had + output.pos);
    if (ZSTD_isError(left)) {
      ADD_FAILURE() << ZSTD_getErrorName(left);
      break;
    }
  }
  EXPECT_EQ(left, 0u) << "a zstd frame is cut short";
  ZSTD_freeDCtx(ctx);
  return out;
}

std::vector<io::prometheus::client::MetricFamily> DecodeDelimited(
    const std::string& data) {
  std::vector<io::prometheus::client::MetricFamily> out;
  google::protobuf::io::CodedInputStream in(
      reinterpret_cast<const std::uint8_t*>(data.data()),
      static_cast<int>(data.size()));
  std::uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    // The limit stops the parser at this message's last byte; without it the parser would run on
    // into the next message's size.
    const auto limit = in.PushLimit(static_cast<int>(size));
    io::prometheus::client::MetricFamily f;
    EXPECT_TRUE(f.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    out.push_back(f);
  }
  return out;
}

}  // namespace test_support
