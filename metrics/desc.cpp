#include "metrics/desc.h"

#include <algorithm>

#include "log/quote.h"

namespace voltkeeper::metrics {

namespace {

bool isNameStart(char c, bool colonAllowed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':');
}

bool isNameChar(char c, bool colonAllowed) {
  return isNameStart(c, colonAllowed) || (c >= '0' && c <= '9');
}

bool isValidName(std::string_view name, bool colonAllowed) {
  if (name.empty() || !isNameStart(name.front(), colonAllowed)) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return isNameChar(c, colonAllowed); });
}

// Separates the parts of an identity; it cannot occur in valid UTF-8 text.
constexpr char kIdSeparator = '\xff';

}  // namespace

bool isValidMetricName(std::string_view name) { return isValidName(name, true); }

bool isValidLabelName(std::string_view name) {
  return isValidName(name, false) && !name.starts_with("__");
}

Desc::Desc(std::string fqName, std::string help, ConstLabels constLabels,
           std::vector<std::string> variableLabels)
    : fqName_(std::move(fqName)),
      help_(std::move(help)),
      constLabels_(std::move(constLabels)),
      variableLabels_(std::move(variableLabels)) {
  std::stable_sort(constLabels_.begin(), constLabels_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  id_ = fqName_;
  for (const auto& [name, value] : constLabels_) {
    id_.push_back(kIdSeparator);
    id_.append(value);
  }

  auto setError = [this](std::string text) {
    if (!error_) error_ = Error{std::move(text)};
  };
  if (!isValidMetricName(fqName_)) setError(quote(fqName_) + " is not a valid metric name");
  if (help_.empty()) setError("empty help string for metric " + quote(fqName_));
  std::vector<std::string_view> names;
  for (const auto& [name, value] : constLabels_) names.push_back(name);
  for (const auto& name : variableLabels_) names.push_back(name);
  for (std::string_view name : names) {
    if (!isValidLabelName(name)) setError("label name " + quote(name) + " is not valid");
  }
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    setError("duplicate label names in metric " + quote(fqName_));
  }
}

std::string Desc::text() const {
  std::string out = "Desc{fqName: ";
  appendQuoted(out, fqName_);
  out.append(", help: ");
  appendQuoted(out, help_);
  out.append(", constLabels: {");
  for (size_t i = 0; i < constLabels_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(constLabels_[i].first);
    out.push_back('=');
    appendQuoted(out, constLabels_[i].second);
  }
  out.append("}, variableLabels: [");
  for (size_t i = 0; i < variableLabels_.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(variableLabels_[i]);
  }
  out.append("]}");
  return out;
}

}  // namespace voltkeeper::metrics
