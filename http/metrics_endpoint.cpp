#include "http/metrics_endpoint.h"

#include <libdeflate.h>

#include <memory>
#include <utility>

#include "http/negotiation.h"

namespace voltkeeper::http {
namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};

// Allocating a level-6 compressor costs far more than compressing a scrape, so each thread
// keeps one for its lifetime; a compressor is not safe to share between threads.
libdeflate_compressor* threadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(6));
  return compressor.get();
}

}  // namespace

Result<std::string> gzipCompress(std::string_view input) {
  libdeflate_compressor* compressor = threadCompressor();
  if (compressor == nullptr) return fail("gzip: cannot allocate the compressor");
  std::string out = takeBodyBuffer();
  std::size_t written = 0;
  out.resize_and_overwrite(libdeflate_gzip_compress_bound(compressor, input.size()),
                           [&](char* data, std::size_t capacity) {
                             written = libdeflate_gzip_compress(compressor, input.data(),
                                                                input.size(), data, capacity);
                             return written;
                           });
  // The bound always suffices; zero would mean the library broke its promise.
  if (written == 0) return fail("gzip: compressed output exceeds its bound");
  return out;
}

Response serveMetrics(const Request& request, const GatherFn& gather, const EncodeFn& encode) {
  return serveMetrics(
      request, [&](metrics::Gathered& out) { out = gather(); }, encode);
}

Response serveMetrics(const Request& request, const GatherIntoFn& gather, const EncodeFn& encode) {
  thread_local metrics::Gathered gathered;
  // The size of this thread's last body, so that the next one is allocated once rather than
  // grown step by step.
  thread_local std::size_t lastSize = 0;
  gather(gathered);
  if (gathered.error) {
    return plainTextError(
        500, "An error has occurred during metrics gathering:\n\n" + gathered.error->text);
  }
  metrics::Format format = negotiateFormat(request.field("Accept"));
  std::string body = takeBodyBuffer();
  body.reserve(lastSize + lastSize / 8);
  for (const metrics::MetricFamily& family : gathered.families) {
    if (Result<void> encoded = encode(family, format, body); !encoded) {
      return plainTextError(
          500, "An error has occurred during metrics encoding:\n\n" + encoded.error().text);
    }
  }
  lastSize = body.size();
  Response response;
  response.fields.reserve(3);
  if (gzipAccepted(request.field("Accept-Encoding"))) {
    Result<std::string> compressed = gzipCompress(body);
    if (!compressed) {
      return plainTextError(
          500, "An error has occurred during metrics encoding:\n\n" + compressed.error().text);
    }
    giveBodyBuffer(std::exchange(body, std::move(*compressed)));
    response.fields.emplace_back("Content-Encoding", "gzip");
  }
  response.fields.emplace_back("Content-Length", std::to_string(body.size()));
  response.fields.emplace_back("Content-Type", std::string(metrics::contentType(format)));
  response.body = std::move(body);
  return response;
}

}  // namespace voltkeeper::http
