// Gathering: collect every collector, check each metric against its family and the metrics
// accepted before it, group into families and put everything in a fixed order.
#include "metrics/registry.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "log/quote.h"
#include "metrics/metric_order.h"
#include "metrics/proto_text_encoder.h"

namespace voltkeeper::metrics {

namespace {

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t low = 0x80, high = 0xbf;  // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;   // no overlong forms
      if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;   // no overlong forms
      if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xbf)) return false;
    }
    i += length;
  }
  return true;
}

const std::string& orEmpty(const std::optional<std::string>& s) {
  static const std::string empty;
  return s ? *s : empty;
}

bool hasValueOf(const Metric& m, MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return m.counter.has_value();
    case MetricType::kGauge:
      return m.gauge.has_value();
    case MetricType::kSummary:
      return m.summary.has_value();
    case MetricType::kUntyped:
      return m.untyped.has_value();
    case MetricType::kHistogram:
      return m.histogram.has_value();
  }
  return false;
}

std::string_view shouldBe(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return " should be a Counter";
    case MetricType::kGauge:
      return " should be a Gauge";
    case MetricType::kSummary:
      return " should be a Summary";
    case MetricType::kUntyped:
      return " should be Untyped";
    case MetricType::kHistogram:
      return " should be a Histogram";
  }
  return "";
}

// The type a new family takes from its first metric, tested in this order.
std::optional<MetricType> valueType(const Metric& m) {
  if (m.gauge) return MetricType::kGauge;
  if (m.counter) return MetricType::kCounter;
  if (m.summary) return MetricType::kSummary;
  if (m.untyped) return MetricType::kUntyped;
  if (m.histogram) return MetricType::kHistogram;
  return std::nullopt;
}

// The family name and the label values, each preceded by its length so that no two different
// lists give the same key.
std::string identity(std::string_view name, const Metric& m) {
  std::string key;
  auto add = [&key](std::string_view part) {
    const auto size = static_cast<uint64_t>(part.size());
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(part);
  };
  add(name);
  for (const LabelPair& label : m.label) add(orEmpty(label.value));
  return key;
}

struct FamilyEntry {
  MetricFamily family;
  std::optional<std::vector<std::string>> dimensions;
};

class Gathering {
 public:
  void add(Collected& item) {
    if (!item.metric) {
      addError("error collecting metric " + item.desc->text() + ": " + item.metric.error().text);
      return;
    }
    Metric metric = std::move(*item.metric);
    const std::string& name = item.desc->fqName();

    auto found = families_.find(name);
    if (found != families_.end()) {
      const MetricFamily& family = found->second.family;
      const std::string& familyHelp = orEmpty(family.help);
      if (familyHelp != item.desc->help()) {
        addError("collected metric " + name + " " + compactText(metric) + " has help " +
                 quote(item.desc->help()) + " but should have " + quote(familyHelp));
        return;
      }
      const MetricType type = family.type.value_or(MetricType::kCounter);
      if (!hasValueOf(metric, type)) {
        addError("collected metric " + name + " " + compactText(metric) +
                 std::string(shouldBe(type)));
        return;
      }
    } else {
      const std::optional<MetricType> type = valueType(metric);
      if (!type) {
        addError("empty metric collected: " + compactText(metric));
        return;
      }
      FamilyEntry entry;
      entry.family.name = name;
      entry.family.help = item.desc->help();
      entry.family.type = *type;
      found = families_.emplace(name, std::move(entry)).first;
    }

    FamilyEntry& entry = found->second;
    if (auto error = check(name, entry, metric)) {
      addError(std::move(*error));
      return;
    }
    entry.family.metric.push_back(std::move(metric));
  }

  Gathered finish() {
    Gathered result;
    result.families.reserve(families_.size());
    // The map is ordered by name in byte order already.
    for (auto& [name, entry] : families_) {
      if (entry.family.metric.empty()) continue;
      sortMetrics(entry.family.metric);
      result.families.push_back(std::move(entry.family));
    }
    if (errors_.size() == 1) {
      result.error = Error{std::move(errors_.front())};
    } else if (errors_.size() > 1) {
      std::string text = std::to_string(errors_.size()) + " error(s) occurred:";
      for (const std::string& error : errors_) {
        text.append("\n* ");
        text.append(error);
      }
      result.error = Error{std::move(text)};
    }
    return result;
  }

 private:
  // Checks the metric against its family and the metrics accepted so far; sorts its labels by
  // name in place. Records its identity and, for the family's first metric, its dimensions.
  std::optional<std::string> check(const std::string& name, FamilyEntry& entry, Metric& metric) {
    const MetricType type = entry.family.type.value_or(MetricType::kCounter);
    if (!hasValueOf(metric, type)) {
      return "collected metric " + name + " " + compactText(metric) + " is not a " + typeName(type);
    }
    for (const LabelPair& label : metric.label) {
      if (!isValidUtf8(orEmpty(label.value))) {
        return "collected metric's label " + orEmpty(label.name) +
               " is not utf8: " + quote(orEmpty(label.value));
      }
    }
    std::stable_sort(
        metric.label.begin(), metric.label.end(),
        [](const LabelPair& a, const LabelPair& b) { return orEmpty(a.name) < orEmpty(b.name); });

    std::string key = identity(name, metric);
    if (accepted_.contains(key)) {
      return "collected metric " + name + " " + compactText(metric) +
             " was collected before with the same name and label values";
    }

    std::vector<std::string> dimensions;
    dimensions.reserve(metric.label.size());
    for (const LabelPair& label : metric.label) dimensions.push_back(orEmpty(label.name));
    if (!entry.dimensions) {
      entry.dimensions = std::move(dimensions);
    } else if (*entry.dimensions != dimensions) {
      return "collected metric " + name + " " + compactText(metric) +
             " has label dimensions inconsistent with previously collected metrics in the same "
             "metric family";
    }

    accepted_.insert(std::move(key));
    return std::nullopt;
  }

  void addError(std::string text) { errors_.push_back(std::move(text)); }

  std::map<std::string, FamilyEntry, std::less<>> families_;
  std::set<std::string, std::less<>> accepted_;
  std::vector<std::string> errors_;
};

}  // namespace

Gathered gatherFrom(const std::vector<std::shared_ptr<Collector>>& collectors) {
  std::vector<Collected> items;
  for (const auto& collector : collectors) collector->collect(items);

  Gathering gathering;
  for (Collected& item : items) gathering.add(item);
  return gathering.finish();
}

}  // namespace voltkeeper::metrics
