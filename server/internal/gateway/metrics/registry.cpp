/*
 * Keeps named counters and gauges, with or without labels, and writes them as Prometheus text. A
 * vector stores each series under a key that LabelSet::Key joins from the label values; Collect
 * splits the keys again with Pairs and sorts the samples. Registry owns the metrics and hands out
 * references to them, and WriteText gathers and prints the families by name. Mistakes in
 * registration or in the number of label values abort the process through Fatal, while Value
 * answers a failed lookup with nullopt.
 */
#include "server/internal/gateway/metrics/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "server/pkg/base/float_format.h"
#include "server/pkg/base/utf8.h"

namespace corvane::metrics {

namespace {

// Separates label values inside a series key; never part of valid UTF-8.
constexpr char kSep = '\xff';

// A digit may not come first: "a2" is valid, "2a" is not. Colons are allowed here but not in label
// names.
bool validMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool validLabelName(std::string_view n) {
  // Prometheus reserves names that begin with two underscores for internal use.
  if (n.empty() || n.starts_with("__")) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

void appendSeries(std::string& out, std::string_view name, const Sample& s) {
  out += name;
  // Without labels the braces are left out too, as in "gateway_ws_connected 0".
  if (!s.labels.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : s.labels) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += "=\"";
      out += EscapeLabelValue(v);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(s.value);
  out += '\n';
}

}  // namespace

namespace detail {

void Fatal(std::string_view what) {
  // The precision bounds the output, because a string_view need not end in a null byte.
  std::fprintf(stderr, "metrics: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

LabelSet::LabelSet(std::vector<std::string> names) : names_(std::move(names)) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!validLabelName(names_[i])) Fatal(fmt::format("invalid label name \"{}\"", names_[i]));
    for (std::size_t j = 0; j < i; ++j) {
      if (names_[j] == names_[i]) Fatal(fmt::format("duplicate label name \"{}\"", names_[i]));
    }
    order_.push_back(i);
  }
  // Sorts indexes and leaves names_ in registration order, since callers pass values in that
  // order. For {"status", "source"} order_ becomes {1, 0}, so source is written first.
  std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return names_[a] < names_[b]; });
}

std::string LabelSet::Key(std::span<const std::string_view> values, std::string_view metric) const {
  // The count must match exactly. Too few values would also leave Pairs reading past the end of
  // its list later.
  if (values.size() != names_.size()) {
    Fatal(fmt::format("inconsistent label cardinality for {}: expected {} label values but got {}", metric,
                      names_.size(), values.size()));
  }
  std::string key;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Values ("failed", "ws") give "failed", the byte ff, then "ws". No separator stands before
    // the first value, so a single label's key is the value itself.
    if (i > 0) key += kSep;
    // A value that is not UTF-8 is repaired (each bad byte becomes U+FFFD)
    // rather than refused: a label from a peer must not bring the gateway
    // down.
    if (base::IsValidUTF8(values[i])) {
      key += values[i];
    } else {
      // The repair also keeps the key divisible: a raw ff byte inside a value would look like a
      // separator to Pairs.
      key += base::ToValidUTF8(values[i]);
    }
  }
  return key;
}

// Undoes Key, so `key` must come from the same LabelSet. The pairs come out in label-name order.
std::vector<std::pair<std::string, std::string>> LabelSet::Pairs(std::string_view key) const {
  std::vector<std::string_view> values;
  if (!names_.empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t pos = key.find(kSep, start);
      // Empty values survive the split: a key that starts with the separator gives "" as its first
      // value.
      if (pos == std::string_view::npos) {
        values.push_back(key.substr(start));
        break;
      }
      values.push_back(key.substr(start, pos - start));
      start = pos + 1;
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(order_.size());
  // `i` is the registration position, which names_ and values share; order_ only decides the
  // sequence.
  for (std::size_t i : order_) pairs.emplace_back(names_[i], std::string(values[i]));
  return pairs;
}

}  // namespace detail

// Negative zero equals 0 as well, so it is written without a sign.
std::string FormatValue(double v) { return v == 0 ? "0" : base::FormatFloat(v); }

namespace {
// Backslash and line feed are escaped in both HELP texts and label values;
// a double quote only inside the quoted label value.
std::string escapeText(std::string_view v, bool quote) {
  std::string out;
  out.reserve(v.size());
  // One pass over the input, so the backslashes added here are not escaped again.
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quote)
      out += "\\\"";
    else
      out += c;
  }
  return out;
}
}  // namespace

std::string EscapeLabelValue(std::string_view v) { return escapeText(v, true); }

std::string EscapeHelp(std::string_view v) { return escapeText(v, false); }

template <class M>
std::vector<Sample> Vec<M>::Collect() const {
  std::vector<Sample> out;
  {
    // Held just while the series are copied; sorting works on the copy and does not hold up
    // writers.
    std::shared_lock lock(mu_);
    out.reserve(series_.size());
    for (const auto& [key, m] : series_) out.push_back(Sample{labels_.Pairs(key), m->Value()});
  }
  // Label values in label-name order, compared byte by byte.
  std::sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) {
    // The samples of one vector carry the same label names in the same order, so comparing values
    // by position is enough.
    for (std::size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i) {
      if (a.labels[i].second != b.labels[i].second) return a.labels[i].second < b.labels[i].second;
    }
    return a.labels.size() < b.labels.size();
  });
  return out;
}

// Collect is defined in this source file, so the two vector types must be instantiated here for
// other files to link.
template class Vec<Counter>;
template class Vec<Gauge>;

// One registered name with its metric. The variant says which of the four kinds it is, and `type`
// gives the word for the TYPE line, which a vector shares with its scalar.
struct Registry::Family {
  std::string name;
  std::string help;
  std::string_view type;  // "counter" or "gauge"
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<CounterVec>, std::unique_ptr<GaugeVec>>
      metric;
};

Registry::Registry() = default;
// Defaulted here rather than in the header, because destroying the owned families needs the
// complete Family type.
Registry::~Registry() = default;

Registry::Family& Registry::add(std::unique_ptr<Family> f) {
  if (!validMetricName(f->name)) detail::Fatal(fmt::format("invalid metric name \"{}\"", f->name));
  // The duplicate check and the insertion run under one lock, so two threads cannot both register
  // a name.
  std::lock_guard lock(mu_);
  for (const auto& g : families_) {
    if (g->name == f->name)
      detail::Fatal(fmt::format("duplicate metrics collector registration attempted: {}", f->name));
  }
  families_.push_back(std::move(f));
  // The family sits behind a unique_ptr, so this reference stays valid when families_ grows.
  return *families_.back();
}

// Takes no lock itself; Value calls it with mu_ held.
const Registry::Family* Registry::find(std::string_view name) const {
  for (const auto& f : families_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Counter& Registry::NewCounter(std::string name, std::string help) {
  auto f = std::make_unique<Family>(Family{std::move(name), std::move(help), "counter", std::make_unique<Counter>()});
  // The variant was filled with this very type one line above, so the get cannot throw. The same
  // holds for the three functions below.
  return *std::get<std::unique_ptr<Counter>>(add(std::move(f)).metric);
}

Gauge& Registry::NewGauge(std::string name, std::string help) {
  auto f = std::make_unique<Family>(Family{std::move(name), std::move(help), "gauge", std::make_unique<Gauge>()});
  return *std::get<std::unique_ptr<Gauge>>(add(std::move(f)).metric);
}

CounterVec& Registry::NewCounterVec(std::string name, std::string help, std::vector<std::string> label_names) {
  // Built before the family because it copies `name`, which the next line moves away.
  auto vec = std::make_unique<CounterVec>(name, std::move(label_names));
  auto f = std::make_unique<Family>(Family{std::move(name), std::move(help), "counter", std::move(vec)});
  return *std::get<std::unique_ptr<CounterVec>>(add(std::move(f)).metric);
}

GaugeVec& Registry::NewGaugeVec(std::string name, std::string help, std::vector<std::string> label_names) {
  auto vec = std::make_unique<GaugeVec>(name, std::move(label_names));
  auto f = std::make_unique<Family>(Family{std::move(name), std::move(help), "gauge", std::move(vec)});
  return *std::get<std::unique_ptr<GaugeVec>>(add(std::move(f)).metric);
}

std::string Registry::WriteText() const {
  // Held until the text is complete, so a registration made meanwhile waits and appears in the
  // next output.
  std::lock_guard lock(mu_);
  std::vector<const Family*> sorted;
  sorted.reserve(families_.size());
  for (const auto& f : families_) sorted.push_back(f.get());
  // Sorts pointers, leaving families_ in registration order.
  std::sort(sorted.begin(), sorted.end(), [](const Family* a, const Family* b) { return a->name < b->name; });

  std::string out;
  for (const Family* f : sorted) {
    std::vector<Sample> samples = std::visit(
        [](const auto& m) -> std::vector<Sample> {
          using T = std::decay_t<decltype(*m)>;
          if constexpr (std::is_same_v<T, Counter> || std::is_same_v<T, Gauge>) {
            // A scalar gives one sample without labels, so it is printed even while it is 0.
            return {Sample{{}, m->Value()}};
          } else {
            return m->Collect();
          }
        },
        f->metric);
    if (samples.empty()) continue;  // an empty vector is left out whole
    out += "# HELP ";
    out += f->name;
    out += ' ';
    out += EscapeHelp(f->help);
    out += "\n# TYPE ";
    out += f->name;
    out += ' ';
    out += f->type;
    out += '\n';
    for (const Sample& s : samples) appendSeries(out, f->name, s);
  }
  return out;
}

std::optional<double> Registry::Value(std::string_view name,
                                      std::initializer_list<std::string_view> label_values) const {
  std::lock_guard lock(mu_);
  const Family* f = find(name);
  // An unknown name and a wrong number of labels both give nullopt, so a caller cannot tell them
  // apart.
  if (f == nullptr) return std::nullopt;
  return std::visit(
      [&](const auto& m) -> std::optional<double> {
        using T = std::decay_t<decltype(*m)>;
        if constexpr (std::is_same_v<T, Counter> || std::is_same_v<T, Gauge>) {
          if (label_values.size() != 0) return std::nullopt;
          return m->Value();
        } else {
          // Compared here first, since a wrong count passed to LabelSet::Key would abort instead
          // of returning nullopt.
          if (label_values.size() != m->LabelNames().size()) return std::nullopt;
          return m->Value(label_values);
        }
      },
      f->metric);
}

void Registry::ResetForTest() {
  std::lock_guard lock(mu_);
  // Families stay registered, so references handed out by the New functions remain valid after a
  // reset.
  for (const auto& f : families_) {
    std::visit(
        [](const auto& m) {
          using T = std::decay_t<decltype(*m)>;
          if constexpr (std::is_same_v<T, Counter> || std::is_same_v<T, Gauge>) {
            m->ResetForTest();
          } else {
            m->Reset();
          }
        },
        f->metric);
  }
}

}  // namespace corvane::metrics
