// Placeholder until descriptors land.
#include "metrics/desc.h"

namespace voltkeeper::metrics {

Desc::Desc(std::string fqName, std::string help, ConstLabels constLabels,
           std::vector<std::string> variableLabels)
    : fqName_(std::move(fqName)),
      help_(std::move(help)),
      constLabels_(std::move(constLabels)),
      variableLabels_(std::move(variableLabels)),
      id_(fqName_) {}

std::string Desc::text() const { return fqName_; }

}  // namespace voltkeeper::metrics
