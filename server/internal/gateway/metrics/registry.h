// A small Prometheus client: counters, gauges and labelled vectors of them on
// a registry that writes the text exposition format (version 0.0.4).
//
// The exposition, as dashboards and scrapers read it:
//   # HELP gateway_runs_total Total number of runs completed, by status and source.
//   # TYPE gateway_runs_total counter
//   gateway_runs_total{source="lark",status="completed"} 3
// Families are sorted by name; a series writes its labels sorted by label
// name and the series of a family are sorted by those label values (byte
// order). A vector without series writes nothing at all, not even its HELP
// and TYPE lines; a counter or gauge without labels is written from the start,
// as 0. Values are written by FormatValue: 3, 1.5, 1e+06, +Inf, NaN.
//
// Every operation is safe from any thread. A value is one atomic; a vector
// takes its own lock only to find or make a series.
//
// Registering a bad name, a name twice, or asking a vector for the wrong
// number of label values is a programming error and aborts the process with a
// message on standard error.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::metrics {

// Content type of the text exposition.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// A sample value: FormatFloat's general layout (the shortest digits that read
// back; exponent form when the decimal exponent is below -4 or at least 6),
// except that 0 and -0 both print "0".
[[nodiscard]] std::string FormatValue(double v);

// A label value in the exposition: backslash, double quote and line feed
// escaped.
[[nodiscard]] std::string EscapeLabelValue(std::string_view v);
// A HELP text in the exposition: backslash and line feed escaped.
[[nodiscard]] std::string EscapeHelp(std::string_view v);

// A value that only grows.
class Counter {
 public:
  void Inc() { Add(1); }
  // A negative or NaN amount is ignored: a counter never decreases.
  void Add(double v) {
    if (!(v >= 0)) return;
    v_.fetch_add(v, std::memory_order_relaxed);
  }
  [[nodiscard]] double Value() const { return v_.load(std::memory_order_relaxed); }
  void ResetForTest() { v_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// A value that is set, or moves both ways.
class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { v_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { v_.fetch_sub(v, std::memory_order_relaxed); }
  [[nodiscard]] double Value() const { return v_.load(std::memory_order_relaxed); }
  void ResetForTest() { v_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// One series as the exposition sees it: label pairs sorted by name.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

namespace detail {

[[noreturn]] void Fatal(std::string_view what);

// The label bookkeeping shared by every vector: names, the order in which the
// exposition writes them, and the lookup key of a list of values.
class LabelSet {
 public:
  explicit LabelSet(std::vector<std::string> names);
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
  // The key of `values` (checked against the number of names; bytes that are
  // not UTF-8 replaced by U+FFFD, which never holds the separator byte).
  [[nodiscard]] std::string Key(std::span<const std::string_view> values, std::string_view metric) const;
  // The label pairs of a key, sorted by label name.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Pairs(std::string_view key) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::size_t> order_;  // indexes of names_ in name order
};

}  // namespace detail

// Series of one metric told apart by label values. Series are made on first
// use and live until Reset; a reference from WithLabelValues stays valid
// until then.
template <class M>
class Vec {
 public:
  Vec(std::string name, std::vector<std::string> label_names)
      : name_(std::move(name)), labels_(std::move(label_names)) {}

  // The series of `values`, given in the order of the label names.
  M& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  M& WithLabelValues(std::span<const std::string_view> values) {
    std::string key = labels_.Key(values, name_);
    {
      std::shared_lock lock(mu_);
      auto it = series_.find(key);
      if (it != series_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto& slot = series_[std::move(key)];
    if (!slot) slot = std::make_unique<M>();
    return *slot;
  }

  // The value of a series, or nullopt when it does not exist yet; makes none.
  [[nodiscard]] std::optional<double> Value(std::initializer_list<std::string_view> values) const {
    std::string key = labels_.Key(std::span<const std::string_view>(values.begin(), values.size()), name_);
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    if (it == series_.end()) return std::nullopt;
    return it->second->Value();
  }

  [[nodiscard]] std::size_t Size() const {
    std::shared_lock lock(mu_);
    return series_.size();
  }
  [[nodiscard]] const std::vector<std::string>& LabelNames() const { return labels_.names(); }

  // Drops every series (tests; no reference into the vector may be in use).
  void Reset() {
    std::unique_lock lock(mu_);
    series_.clear();
  }

  // The series as the exposition writes them, in exposition order.
  [[nodiscard]] std::vector<Sample> Collect() const;

 private:
  std::string name_;
  detail::LabelSet labels_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<M>, std::less<>> series_;  // guarded by mu_
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;

extern template class Vec<Counter>;
extern template class Vec<Gauge>;

// Owns metrics and writes their exposition. Metrics are never unregistered;
// references returned by the New* functions live as long as the registry.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& NewCounter(std::string name, std::string help);
  Gauge& NewGauge(std::string name, std::string help);
  CounterVec& NewCounterVec(std::string name, std::string help, std::vector<std::string> label_names);
  GaugeVec& NewGaugeVec(std::string name, std::string help, std::vector<std::string> label_names);

  // The text exposition of every metric (format version 0.0.4).
  [[nodiscard]] std::string WriteText() const;

  // The value of a metric without labels, or of one series of a vector (label
  // values in the order of the label names); nullopt when there is no such
  // metric or series. Makes no series.
  [[nodiscard]] std::optional<double> Value(std::string_view name,
                                            std::initializer_list<std::string_view> label_values = {}) const;

  // Every counter and gauge back to 0 and every vector without series
  // (tests; no reference into a vector may be in use).
  void ResetForTest();

 private:
  struct Family;
  Family& add(std::unique_ptr<Family> f);
  [[nodiscard]] const Family* find(std::string_view name) const;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;  // guarded by mu_; registration order
};

}  // namespace corvane::metrics
