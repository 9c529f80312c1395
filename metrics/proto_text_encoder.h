#pragma once
// The two protocol-buffer text forms of a MetricFamily: the multi-line form (two-space
// indentation, " <" and ">" around messages, an empty line after each family) and the compact
// one-line form, which is also the "%s" form of records in error texts.

#include <string>
#include <string_view>

#include "metrics/model.h"

namespace voltkeeper::metrics {

// Appends the family in the multi-line form, followed by one extra line feed.
void encodeProtoText(const MetricFamily& family, std::string& out);
// Appends the family in the compact form, followed by one line feed.
void encodeProtoCompact(const MetricFamily& family, std::string& out);

// The compact form without the final line feed, e.g. "gauge:<value:1 > " for a gauge of 1.
std::string compactText(const Metric& metric);
std::string compactText(const MetricFamily& family);

// Appends text in double quotes with the escapes \n \r \t \" \\ and a three-digit octal escape
// for every other byte outside 0x20 to 0x7E.
void appendProtoTextString(std::string& out, std::string_view text);

// "COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM", or the number in decimal for any other
// value.
std::string typeName(MetricType type);

}  // namespace voltkeeper::metrics
