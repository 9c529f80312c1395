#pragma once
// Doubles spelled as the exposition formats write them, appended to a buffer without any
// allocation of their own. Locale-independent.

#include <cstddef>
#include <string>

namespace voltkeeper::metrics {

// The most bytes any double takes in the spellings below.
inline constexpr size_t kMaxNumberText = 32;

// Write the spelling of appendShortest and appendTextNumber at p, which must have room for
// kMaxNumberText bytes, and return the end of what they wrote.
char* writeShortest(char* p, double value);
char* writeTextNumber(char* p, double value);

// Appends the value as the shortest decimal digits that read back as the same double:
// plain notation for a decimal exponent from -4 to 5 ("0.0001", "123456", "-0"), otherwise one
// digit, the remaining digits after a ".", and an exponent of at least two digits
// ("1.234567e+06", "1e-05"). NaN and the infinities come out as "nan", "inf" and "-inf".
void appendShortest(std::string& out, double value);

// Appends the text format's spelling: "NaN", "+Inf", "-Inf", "0" for either zero, otherwise
// appendShortest.
void appendTextNumber(std::string& out, double value);

// Appends the protobuf text forms' spelling: "nan", "inf", "-inf", otherwise appendShortest
// (so negative zero stays "-0").
void appendProtoTextDouble(std::string& out, double value);

// Appends a signed or unsigned integer in decimal.
void appendInteger(std::string& out, long long value);
void appendUnsigned(std::string& out, unsigned long long value);

}  // namespace voltkeeper::metrics
