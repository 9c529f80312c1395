#pragma once
// The /metrics handler: gather, negotiate the format, encode every family into one buffer,
// gzip it when the client offers gzip, and answer with the exact Content-Length.

#include <functional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "metrics/format.h"
#include "metrics/model.h"
#include "metrics/registry.h"
#include "metrics/result.h"

namespace voltkeeper::http {

using GatherFn = std::function<metrics::Gathered()>;
// Gathers into the record given, reusing the storage it holds from an earlier scrape.
using GatherIntoFn = std::function<void(metrics::Gathered&)>;
using EncodeFn =
    std::function<Result<void>(const metrics::MetricFamily&, metrics::Format, std::string&)>;

// The response to one scrape. Gathering or encoding errors become the 500 plain-text answer
// with the error's text; nothing of the families is sent then.
Response serveMetrics(const Request& request, const GatherFn& gather,
                      const EncodeFn& encode = metrics::encode);
// The same, gathering into a record that this thread keeps from scrape to scrape: its storage
// is reused, its content gathered afresh every time.
Response serveMetrics(const Request& request, const GatherIntoFn& gather,
                      const EncodeFn& encode = metrics::encode);

// One gzip member of the input at deflate level 6, through this thread's compressor. Fails
// only when the compressor cannot be allocated.
[[nodiscard]] Result<std::string> gzipCompress(std::string_view input);

}  // namespace voltkeeper::http
