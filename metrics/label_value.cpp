#include "metrics/label_value.h"

#include "log/utf8.h"

namespace voltkeeper::metrics {

std::string sanitizeLabelValue(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() < kMaxLabelValueBytes ? text.size() : kMaxLabelValueBytes);
  size_t pos = 0;
  while (pos < text.size()) {
    const logdetail::Decoded decoded = logdetail::decodeUtf8(text, pos);
    const bool invalid = decoded.codePoint == logdetail::kInvalid;
    const std::string_view piece = invalid ? kReplacement : text.substr(pos, decoded.length);
    // Whole characters only: a cut inside one would make the value invalid again.
    if (out.size() + piece.size() > kMaxLabelValueBytes) break;
    out.append(piece);
    pos += decoded.length;
  }
  return out;
}

}  // namespace voltkeeper::metrics
