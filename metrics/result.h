#pragma once
// The error value every fallible operation of the service returns: a text that names what
// failed, and the Result alias over std::expected.

#include <expected>
#include <string>

namespace voltkeeper {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the failing branch: `return fail("open ", path, ": ", why);`
template <class... Parts>
[[nodiscard]] std::unexpected<Error> fail(const Parts&... parts) {
  std::string text;
  (text.append(parts), ...);
  return std::unexpected(Error{std::move(text)});
}

}  // namespace voltkeeper
