#pragma once
// Label values taken from outside text (a UPS's model, its serial): made valid UTF-8 and cut to
// a bounded length, so that gathering, which refuses a whole body for one invalid value, always
// accepts them.

#include <cstddef>
#include <string>
#include <string_view>

namespace voltkeeper::metrics {

// The longest label value kept, in bytes. A UPS's strings are a few dozen bytes; the bound only
// keeps a misbehaving driver from growing every scrape.
inline constexpr std::size_t kMaxLabelValueBytes = 256;

// Returns text with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD,
// then cut to at most kMaxLabelValueBytes bytes at a character boundary.
std::string sanitizeLabelValue(std::string_view text);

}  // namespace voltkeeper::metrics
