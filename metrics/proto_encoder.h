#pragma once
// The delimited protocol-buffer form of a MetricFamily: the message's length as a varint, then
// the message in the wire format. Every set field is written, also when zero or empty, in
// ascending field-number order at every level; unset fields are left out.

#include <string>

#include "metrics/model.h"

namespace voltkeeper::metrics {

// Appends the length-prefixed message. Writes straight into out: nested lengths are computed
// before their messages, so no temporary buffer is built.
void encodeDelimited(const MetricFamily& family, std::string& out);

}  // namespace voltkeeper::metrics
