// Metric families and their text exposition.
#include "core/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tovan {

namespace {

// Keeps a process's metric values in memory and turns them into Prometheus text. A registry owns
// the families and hands out references through which callers record values; each family maps a
// list of label values to a series. Recording reaches a series through one lookup that creates it
// on first use, while reading a value leaves the map as it is. A scrape runs the registered
// updates, then has each family append its text. The registry's mutex guards its lists and each
// family's mutex guards its series, so recording does not wait on the registry.
std::string number(double v) {
  // fmt would print "nan" and "inf", so the exposition's spellings are written by hand.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Help text escapes backslash and line feed; label values also the double quote.
std::string escaped(std::string_view text, bool quoteToo) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass over the input, so a backslash added here is not escaped again.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoteToo) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// `{a="x",b="y"}` with an optional extra label (a bucket's "le"); "" when none.
std::string labelText(const std::vector<std::string>& names, const LabelValues& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (names.empty() && extraName.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{}=\"{}\"", names[i], escaped(i < values.size() ? values[i] : "", true));
  }
  if (!extraName.empty()) {
    if (!names.empty()) out += ',';
    // The extra value goes in unescaped: callers pass only number() output or "+Inf".
    out += fmt::format("{}=\"{}\"", extraName, extraValue);
  }
  return out + "}";
}

}  // namespace

MetricFamily::MetricFamily(std::string name, std::string help, Kind kind, std::vector<std::string> labelNames,
                           std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      kind_(kind),
      labelNames_(std::move(labelNames)),
      buckets_([&] {
        // Sorted here because the member is const; the binary search in observe() and the running
        // sum in render() both need ascending bounds.
        std::sort(buckets.begin(), buckets.end());
        return buckets;
      }()) {}

// The caller must hold mu_ for as long as it uses the reference, since clear() destroys the
// series.
MetricFamily::Series& MetricFamily::series(const LabelValues& labels) {
  // A wrong number of values is a programming error; it is padded or cut so
  // that the rendering stays valid.
  LabelValues key = labels;
  key.resize(labelNames_.size());
  Series& s = series_[key];
  if (kind_ == Kind::Histogram && s.perBucket.empty()) s.perBucket.assign(buckets_.size(), 0);
  return s;
}

void MetricFamily::add(const LabelValues& labels, double by) {
  // Written as a negated comparison so that NaN is refused too; `by < 0` would let it through and
  // spoil the total for good.
  if (kind_ == Kind::Counter && !(by >= 0)) return;
  std::lock_guard lock(mu_);
  series(labels).value += by;
}

void MetricFamily::set(const LabelValues& labels, double value) {
  std::lock_guard lock(mu_);
  series(labels).value = value;
}

void MetricFamily::observe(const LabelValues& labels, double value) {
  std::lock_guard lock(mu_);
  Series& s = series(labels);
  s.value += value;
  s.count += 1;
  // Finds the first bound not below the value, as "le" is inclusive: with bounds 0.1, 0.5 and 1, a
  // value of 0.5 goes to index 1. A value of 2 passes every bound and shows only in the count and
  // the sum.
  auto it = std::lower_bound(buckets_.begin(), buckets_.end(), value);
  if (it != buckets_.end()) s.perBucket[static_cast<size_t>(it - buckets_.begin())] += 1;
}

void MetricFamily::clear() {
  std::lock_guard lock(mu_);
  series_.clear();
}

double MetricFamily::value(const LabelValues& labels) const {
  LabelValues key = labels;
  key.resize(labelNames_.size());
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? 0 : it->second.value;
}

uint64_t MetricFamily::count(const LabelValues& labels) const {
  LabelValues key = labels;
  key.resize(labelNames_.size());
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? 0 : it->second.count;
}

void MetricFamily::render(std::string& out) const {
  // Indexed by Kind, so the order must match the enum.
  static constexpr std::string_view kTypes[] = {"counter", "gauge", "histogram"};
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, escaped(help_, false), name_,
                     kTypes[static_cast<int>(kind_)]);
  std::lock_guard lock(mu_);
  // A family without labels shows its zero before anything happened.
  if (series_.empty() && labelNames_.empty()) {
    if (kind_ == Kind::Histogram) {
      for (double b : buckets_) out += fmt::format("{}_bucket{{le=\"{}\"}} 0\n", name_, number(b));
      out += fmt::format("{}_bucket{{le=\"+Inf\"}} 0\n{}_sum 0\n{}_count 0\n", name_, name_, name_);
    } else {
      out += fmt::format("{} 0\n", name_);
    }
    return;
  }
  for (const auto& [labels, s] : series_) {
    if (kind_ != Kind::Histogram) {
      out += fmt::format("{}{} {}\n", name_, labelText(labelNames_, labels), number(s.value));
      continue;
    }
    uint64_t cumulative = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      // Buckets are stored apart and summed here: 0.05, 0.5 and 2 under bounds 0.1, 0.5 and 1 are
      // kept as 1, 1, 0 and written as 1, 2, 2, with 3 for "+Inf".
      cumulative += s.perBucket[i];
      out += fmt::format("{}_bucket{} {}\n", name_, labelText(labelNames_, labels, "le", number(buckets_[i])),
                         cumulative);
    }
    out += fmt::format("{}_bucket{} {}\n", name_, labelText(labelNames_, labels, "le", "+Inf"), s.count);
    out += fmt::format("{}_sum{} {}\n", name_, labelText(labelNames_, labels), number(s.value));
    out += fmt::format("{}_count{} {}\n", name_, labelText(labelNames_, labels), s.count);
  }
}

MetricFamily& MetricRegistry::declare(std::unique_ptr<MetricFamily> family) {
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    if (f->name() == family->name()) {
      fmt::print(stderr, "metric {} declared twice\n", family->name());
      std::abort();
    }
  }
  // The vector holds pointers, so references returned earlier stay valid when it grows.
  families_.push_back(std::move(family));
  return *families_.back();
}

MetricFamily& MetricRegistry::counter(std::string name, std::string help, std::vector<std::string> labelNames) {
  return declare(std::make_unique<MetricFamily>(std::move(name), std::move(help), MetricFamily::Kind::Counter,
                                                std::move(labelNames)));
}

MetricFamily& MetricRegistry::gauge(std::string name, std::string help, std::vector<std::string> labelNames) {
  return declare(std::make_unique<MetricFamily>(std::move(name), std::move(help), MetricFamily::Kind::Gauge,
                                                std::move(labelNames)));
}

MetricFamily& MetricRegistry::histogram(std::string name, std::string help, std::vector<double> buckets,
                                        std::vector<std::string> labelNames) {
  return declare(std::make_unique<MetricFamily>(std::move(name), std::move(help), MetricFamily::Kind::Histogram,
                                                std::move(labelNames), std::move(buckets)));
}

void MetricRegistry::beforeScrape(std::function<void()> update) {
  std::lock_guard lock(mu_);
  updates_.push_back(std::move(update));
}

std::string MetricRegistry::render() const {
  std::lock_guard lock(mu_);
  // Updates run with the registry locked: they may set or clear families, but must not declare
  // metrics, add updates or render, which would lock the same mutex again.
  for (const auto& update : updates_) update();
  std::string out;
  for (const auto& f : families_) f->render(out);
  return out;
}

std::string statusClass(int status) {
  // Out-of-range codes share one value, which keeps the label to six values; 404 gives "4xx", 600
  // gives "other".
  if (status < 100 || status > 599) return "other";
  return fmt::format("{}xx", status / 100);
}

}  // namespace tovan
