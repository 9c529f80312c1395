#include "extra_readings.h"

#include <algorithm>
#include <cstring>

#include "metrics/label_value.h"
#include "poller.h"

#ifndef VOLTKEEPER_VERSION
#define VOLTKEEPER_VERSION "unknown"
#endif
#ifndef VOLTKEEPER_REVISION
#define VOLTKEEPER_REVISION "unknown"
#endif

namespace voltkeeper {

namespace {

// The value of the first "name: value" line for name, without its line feed.
std::optional<std::string_view> variable(std::string_view output, std::string_view name) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    if (line.size() >= name.size() + 2 && line.starts_with(name) &&
        line.substr(name.size(), 2) == ": ") {
      return line.substr(name.size() + 2);
    }
    start = end + 1;
  }
  return std::nullopt;
}

metrics::Metric gaugeMetric(double value, std::vector<metrics::LabelPair> labels = {}) {
  metrics::Metric metric;
  metric.label = std::move(labels);
  metric.gauge = metrics::GaugeValue{value};
  return metric;
}

std::vector<metrics::Desc> valueDescs() {
  std::vector<metrics::Desc> descs;
  descs.reserve(kOptionalReadings.size());
  for (const OptionalReading& reading : kOptionalReadings)
    descs.emplace_back(reading.name, reading.help);
  return descs;
}

// The indexes of kStatusFlags in the byte order of the flags, the order gathering puts them in:
// emitted so, the family needs no sorting on a scrape.
std::array<size_t, kStatusFlags.size()> flagOrder() {
  std::array<size_t, kStatusFlags.size()> order;
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [](size_t a, size_t b) { return kStatusFlags[a] < kStatusFlags[b]; });
  return order;
}

}  // namespace

bool extraReadingsEnabled(const char* value) {
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::optional<ExtraReadings> parseExtraReadings(std::string_view upscOutput,
                                                std::string_view upsName) {
  ExtraReadings readings;
  if (std::optional<std::string_view> status = variable(upscOutput, "ups.status")) {
    if (*status == "WAIT") return std::nullopt;
    std::array<bool, kStatusFlags.size()> flags{};
    size_t start = 0;
    while (start <= status->size()) {
      size_t end = status->find(' ', start);
      if (end == std::string_view::npos) end = status->size();
      const std::string_view word = status->substr(start, end - start);
      for (size_t i = 0; i < kStatusFlags.size(); ++i) {
        if (word == kStatusFlags[i]) flags[i] = true;
      }
      start = end + 1;
    }
    readings.flags = flags;
  }
  for (size_t i = 0; i < kOptionalReadings.size(); ++i) {
    if (std::optional<std::string_view> text =
            variable(upscOutput, kOptionalReadings[i].variable)) {
      readings.values[i] = parseValue(*text);
    }
  }

  readings.info.emplace_back("ups_name", metrics::sanitizeLabelValue(upsName));
  // The device.* names are the current ones; older drivers give only the ups.* ones.
  const std::pair<const char*, std::array<std::string_view, 2>> labels[] = {
      {"mfr", {"device.mfr", "ups.mfr"}},          {"model", {"device.model", "ups.model"}},
      {"serial", {"device.serial", "ups.serial"}}, {"driver", {"driver.name", {}}},
      {"driver_version", {"driver.version", {}}},
  };
  for (const auto& [label, names] : labels) {
    for (std::string_view name : names) {
      if (name.empty()) continue;
      if (std::optional<std::string_view> text = variable(upscOutput, name)) {
        readings.info.emplace_back(label, metrics::sanitizeLabelValue(*text));
        break;
      }
    }
  }
  return readings;
}

ExtraReadingsCollector::ExtraReadingsCollector(std::string upsName)
    : upsName_(std::move(upsName)),
      flagDesc_("ups_status_flag", "UPS status flag, 1 while ups.status holds its word, else 0", {},
                {"flag"}),
      valueDescs_(valueDescs()),
      flagOrder_(flagOrder()),
      infoDesc_("ups_info", "Which UPS this is, as upsc reports it; the value is always 1", {},
                {"ups_name", "mfr", "model", "serial", "driver", "driver_version"}) {}

void ExtraReadingsCollector::apply(std::string_view upscOutput) {
  if (std::optional<ExtraReadings> readings = parseExtraReadings(upscOutput, upsName_)) {
    store(*readings);
  }
}

void ExtraReadingsCollector::store(const ExtraReadings& readings) {
  // Built here, on the poller's thread, so that a scrape only copies.
  std::vector<std::pair<const metrics::Desc*, metrics::Metric>> next;
  if (readings.flags) {
    for (size_t i : flagOrder_) {
      next.emplace_back(&flagDesc_,
                        gaugeMetric((*readings.flags)[i] ? 1 : 0,
                                    {metrics::LabelPair{"flag", std::string(kStatusFlags[i])}}));
    }
  }
  for (size_t i = 0; i < readings.values.size(); ++i) {
    if (readings.values[i]) next.emplace_back(&valueDescs_[i], gaugeMetric(*readings.values[i]));
  }
  if (!readings.info.empty()) {
    std::vector<metrics::LabelPair> labels;
    for (const auto& [name, value] : readings.info) {
      labels.push_back(metrics::LabelPair{name, value});
    }
    // In name order, as gathering would put them.
    std::sort(
        labels.begin(), labels.end(),
        [](const metrics::LabelPair& a, const metrics::LabelPair& b) { return *a.name < *b.name; });
    next.emplace_back(&infoDesc_, gaugeMetric(1, std::move(labels)));
  }
  std::lock_guard lock(mutex_);
  current_.swap(next);
}

void ExtraReadingsCollector::describe(std::vector<const metrics::Desc*>& out) const {
  out.push_back(&flagDesc_);
  for (const metrics::Desc& desc : valueDescs_) out.push_back(&desc);
  out.push_back(&infoDesc_);
}

void ExtraReadingsCollector::collect(std::vector<metrics::Collected>& out) const {
  std::lock_guard lock(mutex_);
  for (const auto& [desc, metric] : current_) out.push_back(metrics::Collected{desc, metric});
}

BuildInfoCollector::BuildInfoCollector(std::string version, std::string revision)
    : desc_("voltkeeper_build_info",
            "Voltkeeper's version and the commit it was built from; the value is always 1", {},
            {"version", "revision"}),
      metric_(gaugeMetric(1, {metrics::LabelPair{"revision", std::move(revision)},
                              metrics::LabelPair{"version", std::move(version)}})) {}

void BuildInfoCollector::describe(std::vector<const metrics::Desc*>& out) const {
  out.push_back(&desc_);
}

void BuildInfoCollector::collect(std::vector<metrics::Collected>& out) const {
  out.push_back(metrics::Collected{&desc_, metric_});
}

std::string_view buildVersion() { return VOLTKEEPER_VERSION; }
std::string_view buildRevision() { return VOLTKEEPER_REVISION; }

}  // namespace voltkeeper
