// Gathering: collect every collector, check each metric against its family and the metrics
// accepted before it, group into families and put everything in a fixed order.
#include "metrics/registry.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "log/quote.h"
#include "metrics/gathering_scope.h"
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

// A hash of a family name from its length and its first, middle and last eight bytes: names are
// short and share long prefixes ("cpp_memstats_"), and the table compares names on a hit, so this
// is enough and costs a few instructions instead of a pass over every byte.
size_t nameHash(std::string_view name) {
  uint64_t first = 0;
  uint64_t middle = 0;
  uint64_t last = 0;
  const size_t size = name.size();
  if (size >= 8) {
    std::memcpy(&first, name.data(), 8);
    std::memcpy(&middle, name.data() + (size - 8) / 2, 8);
    std::memcpy(&last, name.data() + size - 8, 8);
  } else {
    std::memcpy(&first, name.data(), size);
  }
  uint64_t h = first ^ std::rotl(middle, 21) ^ std::rotl(last, 42) ^ size;
  // The finaliser of MurmurHash3: every input bit reaches the low bits the table uses.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

// The open-addressing table from family name to the family's slot in the output, sized for at
// most half full. Keys point into descriptors, which outlive the gathering.
class FamilyIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  void reset(size_t expected) {
    size_t size = 16;
    while (size < 2 * expected) size *= 2;
    slots_.assign(size, Slot{});
    used_ = 0;
  }

  uint32_t find(std::string_view name, size_t hash) const {
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.index == kNone) return kNone;
      if (slot.hash == hash && slot.name == name) return slot.index;
    }
  }

  void insert(std::string_view name, size_t hash, uint32_t index) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    place(Slot{name, hash, index});
    ++used_;
  }

 private:
  struct Slot {
    std::string_view name;
    size_t hash = 0;
    uint32_t index = kNone;
  };

  void place(const Slot& entry) {
    for (size_t i = entry.hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].index == kNone) {
        slots_[i] = entry;
        return;
      }
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    for (const Slot& entry : old) {
      if (entry.index != kNone) place(entry);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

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

bool sameLabelValues(const Metric& a, const Metric& b) {
  if (a.label.size() != b.label.size()) return false;
  for (size_t i = 0; i < a.label.size(); ++i) {
    if (orEmpty(a.label[i].value) != orEmpty(b.label[i].value)) return false;
  }
  return true;
}

bool sameLabelNames(const Metric& a, const Metric& b) {
  if (a.label.size() != b.label.size()) return false;
  for (size_t i = 0; i < a.label.size(); ++i) {
    if (orEmpty(a.label[i].name) != orEmpty(b.label[i].name)) return false;
  }
  return true;
}

// Sorts label pairs by name, keeping the order of equal names; pairs are few, so insertion
// sort, which also allocates nothing.
void sortLabels(std::vector<LabelPair>& labels) {
  for (size_t i = 1; i < labels.size(); ++i) {
    for (size_t j = i; j > 0 && orEmpty(labels[j].name) < orEmpty(labels[j - 1].name); --j) {
      std::swap(labels[j], labels[j - 1]);
    }
  }
}

// Past this many metrics a family checks identities in a hash set instead of by comparison
// with every metric accepted before.
constexpr size_t kLinearIdentityLimit = 16;

// What one gathering keeps per family besides the family record: the identities of its
// accepted metrics once it has too many to compare one by one.
struct FamilyExtra {
  std::unique_ptr<std::unordered_set<std::string>> identities;
};

// A family's place before sorting and the first sixteen bytes of its name.
struct SortKey {
  uint64_t head;
  uint64_t next;
  uint32_t index;
};

// One gathering. It writes into out's families, reusing their storage: a caller that gathers
// again and again into the same record allocates next to nothing once the set of families is
// stable.
//
// The checks are those of the published client model, in arrival order: a family takes name,
// help and type from its first metric; every metric must match its family's help and type,
// have UTF-8 label values, an identity (family name and label values) not accepted before and
// the label names of the family's first accepted metric, which are its recorded dimensions.
// Metrics and their identities live only in their family, so every identity check is one
// within a family.
class Gathering {
 public:
  Gathering(Gathered& out, size_t expected, std::vector<FamilyExtra>& extras, FamilyIndex& index,
            std::vector<SortKey>& keys)
      : families_(out.families), extras_(extras), index_(index), keys_(keys) {
    index_.reset(expected);
    families_.reserve(expected);
  }

  void add(Collected& item) {
    if (!item.metric) {
      addError("error collecting metric " + item.desc->text() + ": " + item.metric.error().text);
      return;
    }
    Metric& metric = *item.metric;
    const std::string& name = item.desc->fqName();
    const size_t hash = nameHash(name);

    uint32_t found = index_.find(name, hash);
    if (found != FamilyIndex::kNone) {
      const MetricFamily& family = families_[found];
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
      found = static_cast<uint32_t>(used_);
      if (used_ == families_.size()) families_.emplace_back();
      MetricFamily& family = families_[used_];
      assign(family.name, name);
      assign(family.help, item.desc->help());
      family.type = *type;
      family.metric.clear();
      if (used_ == extras_.size()) extras_.emplace_back();
      ++used_;
      index_.insert(name, hash, found);
    }

    if (auto error = check(name, found, metric)) {
      addError(std::move(*error));
      return;
    }
    families_[found].metric.push_back(std::move(metric));
  }

  std::optional<Error> finish() {
    families_.resize(used_);
    // A family whose every metric failed its checks is dropped.
    std::erase_if(families_, [](const MetricFamily& family) { return family.metric.empty(); });
    sortByName();
    for (MetricFamily& family : families_) {
      if (family.metric.size() > 1) sortMetrics(family.metric);
    }
    if (errors_.empty()) return std::nullopt;
    if (errors_.size() == 1) return Error{std::move(errors_.front())};
    std::string text = std::to_string(errors_.size()) + " error(s) occurred:";
    for (const std::string& error : errors_) {
      text.append("\n* ");
      text.append(error);
    }
    return Error{std::move(text)};
  }

 private:
  // Sorts the families by name in byte order. The sort runs on keys made of the first sixteen
  // bytes of each name, which decide nearly every comparison without touching the names (the
  // service's names share at most "cpp_memstats_" and a few letters more), and then moves each
  // family once to its place.
  void sortByName() {
    std::vector<SortKey>& keys = keys_;
    keys.clear();
    for (size_t i = 0; i < families_.size(); ++i) {
      const std::string_view name = *families_[i].name;
      keys.push_back(SortKey{nameWord(name, 0), nameWord(name, 8), static_cast<uint32_t>(i)});
    }
    std::sort(keys.begin(), keys.end(), [this](const SortKey& a, const SortKey& b) {
      if (a.head != b.head) return a.head < b.head;
      if (a.next != b.next) return a.next < b.next;
      return *families_[a.index].name < *families_[b.index].name;
    });
    // Family keys[i].index goes to place i; follow each cycle of that permutation once.
    constexpr uint32_t kPlaced = UINT32_MAX;
    for (size_t start = 0; start < keys.size(); ++start) {
      if (keys[start].index == kPlaced || keys[start].index == start) continue;
      MetricFamily held = std::move(families_[start]);
      size_t at = start;
      while (keys[at].index != start) {
        const size_t from = keys[at].index;
        families_[at] = std::move(families_[from]);
        keys[at].index = kPlaced;
        at = from;
      }
      families_[at] = std::move(held);
      keys[at].index = kPlaced;
    }
  }

  // The eight bytes of name from at as a big-endian number, zeros past its end: words compare as
  // those bytes of the names do.
  static uint64_t nameWord(std::string_view name, size_t at) {
    uint64_t word = 0;
    if (name.size() >= at + 8) {
      std::memcpy(&word, name.data() + at, 8);
    } else if (name.size() > at) {
      std::memcpy(&word, name.data() + at, name.size() - at);
    }
    return std::endian::native == std::endian::little ? std::byteswap(word) : word;
  }

  // Family records move about when they are sorted, so a slot meets a different name from one
  // gathering to the next. Strings that grow take room in steps of 64 bytes, so that after a few
  // gatherings every slot's strings fit every name and help and assigning allocates nothing.
  static void assign(std::optional<std::string>& field, const std::string& value) {
    if (!field) field.emplace();
    if (field->capacity() < value.size()) field->reserve((value.size() + 63) / 64 * 64);
    field->assign(value);
  }

  // Checks the metric against its family and the metrics accepted so far; sorts its labels by
  // name in place.
  std::optional<std::string> check(const std::string& name, uint32_t at, Metric& metric) {
    MetricFamily& family = families_[at];
    const MetricType type = family.type.value_or(MetricType::kCounter);
    if (!hasValueOf(metric, type)) {
      return "collected metric " + name + " " + compactText(metric) + " is not a " + typeName(type);
    }
    for (const LabelPair& label : metric.label) {
      if (!isValidUtf8(orEmpty(label.value))) {
        return "collected metric's label " + orEmpty(label.name) +
               " is not utf8: " + quote(orEmpty(label.value));
      }
    }
    sortLabels(metric.label);

    const std::vector<Metric>& accepted = family.metric;
    FamilyExtra& extra = extras_[at];
    bool seen = false;
    if (accepted.size() < kLinearIdentityLimit) {
      for (const Metric& other : accepted) {
        if (sameLabelValues(other, metric)) {
          seen = true;
          break;
        }
      }
    } else {
      if (!extra.identities) {
        extra.identities = std::make_unique<std::unordered_set<std::string>>();
        for (const Metric& other : accepted) extra.identities->insert(identity(name, other));
      }
      seen = extra.identities->contains(identity(name, metric));
    }
    if (seen) {
      return "collected metric " + name + " " + compactText(metric) +
             " was collected before with the same name and label values";
    }
    // The first accepted metric's label names are the family's dimensions.
    if (!accepted.empty() && !sameLabelNames(accepted.front(), metric)) {
      return "collected metric " + name + " " + compactText(metric) +
             " has label dimensions inconsistent with previously collected metrics in the same "
             "metric family";
    }
    if (extra.identities) extra.identities->insert(identity(name, metric));
    return std::nullopt;
  }

  void addError(std::string text) { errors_.push_back(std::move(text)); }

  std::vector<MetricFamily>& families_;
  size_t used_ = 0;
  std::vector<FamilyExtra>& extras_;
  FamilyIndex& index_;
  std::vector<SortKey>& keys_;
  std::vector<std::string> errors_;
};

}  // namespace

void gatherFrom(const std::vector<std::shared_ptr<Collector>>& collectors, Gathered& out) {
  // The working records are kept per thread so that their storage is reused from one gathering
  // to the next; each gathering starts them empty and leaves them empty.
  struct Scratch {
    std::vector<Collected> items;
    std::vector<FamilyExtra> extras;
    FamilyIndex index;
    std::vector<SortKey> keys;
  };
  thread_local Scratch scratch;
  std::vector<Collected>& items = scratch.items;
  {
    GatheringScope scope;
    for (const auto& collector : collectors) collector->collect(items);
  }

  {
    Gathering gathering(out, items.size(), scratch.extras, scratch.index, scratch.keys);
    for (Collected& item : items) gathering.add(item);
    out.error = gathering.finish();
  }
  items.clear();
  scratch.extras.clear();
}

Gathered gatherFrom(const std::vector<std::shared_ptr<Collector>>& collectors) {
  Gathered out;
  gatherFrom(collectors, out);
  return out;
}

}  // namespace voltkeeper::metrics
