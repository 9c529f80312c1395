#include "metrics/format.h"

#include "metrics/proto_encoder.h"
#include "metrics/proto_text_encoder.h"
#include "metrics/text_encoder.h"

namespace voltkeeper::metrics {

std::string_view contentType(Format format) {
  switch (format) {
    case Format::kText:
      return "text/plain; version=0.0.4; charset=utf-8";
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::kProtoCompact:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

Result<void> encode(const MetricFamily& family, Format format, std::string& out) {
  switch (format) {
    case Format::kText:
      return encodeText(family, out);
    case Format::kProtoDelimited:
      encodeDelimited(family, out);
      return {};
    case Format::kProtoText:
      encodeProtoText(family, out);
      return {};
    case Format::kProtoCompact:
      encodeProtoCompact(family, out);
      return {};
  }
  return {};
}

}  // namespace voltkeeper::metrics
