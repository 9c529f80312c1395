#pragma once
// The descriptor of one metric family as a collector announces it. Immutable after
// construction; safe to share between threads.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/result.h"

namespace voltkeeper::metrics {

class Desc {
 public:
  using ConstLabels = std::vector<std::pair<std::string, std::string>>;

  // Builds the descriptor. A problem (invalid metric or label name, empty help, duplicate
  // label name) does not fail construction: it is kept in error() and registration refuses
  // the descriptor.
  Desc(std::string fqName, std::string help, ConstLabels constLabels = {},
       std::vector<std::string> variableLabels = {});

  const std::string& fqName() const { return fqName_; }
  const std::string& help() const { return help_; }
  // Sorted by label name.
  const ConstLabels& constLabels() const { return constLabels_; }
  const std::vector<std::string>& variableLabels() const { return variableLabels_; }
  // Identity for registration and withdrawal: the family name and the constant label values.
  const std::string& id() const { return id_; }
  const std::optional<Error>& error() const { return error_; }

  // Desc{fqName: "x", help: "h", constLabels: {a="b"}, variableLabels: [c d]}
  std::string text() const;

 private:
  std::string fqName_;
  std::string help_;
  ConstLabels constLabels_;
  std::vector<std::string> variableLabels_;
  std::string id_;
  std::optional<Error> error_;
};

// A valid metric name: [a-zA-Z_:][a-zA-Z0-9_:]*
bool isValidMetricName(std::string_view name);
// A valid label name: [a-zA-Z_][a-zA-Z0-9_]*, not beginning with "__".
bool isValidLabelName(std::string_view name);

}  // namespace voltkeeper::metrics
