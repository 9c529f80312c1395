#include "log/quote.h"

#include "log/utf8.h"

namespace voltkeeper {

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  logdetail::appendEscaped(out, text, /*delAsHex=*/true);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

}  // namespace voltkeeper
