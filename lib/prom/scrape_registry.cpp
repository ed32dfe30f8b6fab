#include "lib/prom/scrape_registry.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <system_error>
#include <unordered_map>

#include "lib/text/quote.h"
#include "lib/text/utf8.h"
#include "lib/workers/workers.h"

namespace prom {
namespace {

std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

constexpr std::uint64_t kHashPrime = 0x9E3779B97F4A7C15ull;

// Folds a text into `h` eight bytes at a time, with its length first so
// that "ab","c" and "a","bc" differ.
std::uint64_t HashAdd(std::uint64_t h, std::string_view s) {
  h = (h ^ s.size()) * kHashPrime;
  while (s.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data(), 8);
    h = std::rotl((h ^ word) * kHashPrime, 29);
    s.remove_prefix(8);
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    tail |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
  }
  return std::rotl((h ^ tail) * kHashPrime, 29);
}

// The label names of a descriptor in name order: the seed of its samples'
// hashes, worked out once per descriptor and scrape.
std::uint64_t NamesHash(const MetricDesc& d) {
  std::uint64_t h = d.label_count();
  for (std::size_t k = 0; k < d.label_count(); ++k) {
    h = HashAdd(h, d.LabelName(d.SortedIndex(k)));
  }
  return h;
}

// Label names and values in name order identify a sample within a family.
std::uint64_t LabelHash(const ConstSample& s, std::uint64_t names_hash) {
  std::uint64_t h = names_hash;
  for (std::size_t k = 0; k < s.desc->label_count(); ++k) {
    h = HashAdd(h, s.SortedLabelValue(k));
  }
  return Mix(h);
}

bool SameLabels(const ConstSample& a, const ConstSample& b) {
  if (a.desc->label_count() != b.desc->label_count()) return false;
  for (std::size_t k = 0; k < a.desc->label_count(); ++k) {
    if (a.desc->LabelName(a.desc->SortedIndex(k)) !=
            b.desc->LabelName(b.desc->SortedIndex(k)) ||
        a.SortedLabelValue(k) != b.SortedLabelValue(k)) {
      return false;
    }
  }
  return true;
}

// Fewer labels first, then label values compared one by one in label-name
// order.
bool SampleLess(const ConstSample& a, const ConstSample& b) {
  const std::size_t na = a.desc->label_count();
  const std::size_t nb = b.desc->label_count();
  if (na != nb) return na < nb;
  for (std::size_t k = 0; k < na; ++k) {
    const std::string_view va = a.SortedLabelValue(k);
    const std::string_view vb = b.SortedLabelValue(k);
    if (va != vb) return va < vb;
  }
  return false;
}

// Remembers which samples a family holds, by label hash, in an open
// addressing table: no allocation per sample, and small enough per family to
// stay in cache while its samples arrive. Equal hashes are told apart by the
// caller's comparison.
class SampleIndex {
 public:
  // Inserts the sample unless the family already holds one that `same`
  // says is equal; false in that case.
  template <typename Same>
  bool Insert(std::uint64_t hash, std::uint32_t sample, Same same) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    std::size_t i = Start(hash);
    while (true) {
      Slot& slot = slots_[i];
      if (slot.sample == kEmpty) {
        slot = Slot{hash, sample};
        ++used_;
        return true;
      }
      if (slot.hash == hash && same(slot.sample)) {
        return false;
      }
      i = (i + 1) & (slots_.size() - 1);
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t sample = kEmpty;
  };

  std::size_t Start(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash * 0xBF58476D1CE4E5B9ull) >> 20) &
           (slots_.size() - 1);
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.sample == kEmpty) continue;
      std::size_t i = Start(s.hash);
      while (slots_[i].sample != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};

// Room made for a new family's samples, saving the first few regrowths.
constexpr std::size_t kInitialSamples = 16;

// Orders a family's samples. Already ordered families are left alone.
// Otherwise each sample gets a sort key in one buffer (its label count, then
// its values in label-name order, each ended by a NUL byte), so comparing
// two samples is one memcmp over memory that stays in cache; the samples
// themselves are moved once. Values holding NUL bytes would confuse the
// keys, so such families are sorted by the plain comparison.
void SortSamples(std::vector<ConstSample>& samples) {
  if (std::is_sorted(samples.begin(), samples.end(), SampleLess)) return;
  std::vector<std::uint32_t> order(samples.size());
  std::iota(order.begin(), order.end(), 0);
  std::string keys;
  keys.reserve(samples.size() * 64);
  std::vector<std::uint32_t> key_end(samples.size());
  std::size_t separators = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const ConstSample& s = samples[i];
    keys.push_back(static_cast<char>(s.desc->label_count() + 1));
    for (std::size_t k = 0; k < s.desc->label_count(); ++k) {
      keys.append(s.SortedLabelValue(k));
      keys.push_back('\0');
    }
    separators += s.desc->label_count();
    key_end[i] = static_cast<std::uint32_t>(keys.size());
  }
  // Any NUL beyond the separators came from a value.
  const bool nul_free = static_cast<std::size_t>(std::count(
                            keys.begin(), keys.end(), '\0')) == separators;
  if (nul_free) {
    const auto key = [&](std::uint32_t i) {
      const std::uint32_t begin = i == 0 ? 0 : key_end[i - 1];
      return std::string_view(keys).substr(begin, key_end[i] - begin);
    };
    std::stable_sort(
        order.begin(), order.end(),
        [&key](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  } else {
    std::stable_sort(order.begin(), order.end(),
                     [&samples](std::uint32_t a, std::uint32_t b) {
                       return SampleLess(samples[a], samples[b]);
                     });
  }
  // Apply the order in place, cycle by cycle: each sample moves once.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    ConstSample held = std::move(samples[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      samples[at] = std::move(samples[from]);
      order[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    samples[at] = std::move(held);
    order[at] = static_cast<std::uint32_t>(at);
  }
}

}  // namespace

// Checks the samples of one scrape and files them into families.
class Gatherer {
 public:
  void Add(ConstSample s);
  // Every family, sorted, and the error if any sample failed a check.
  GatherResult Finish();
  // Without errors, hands each family to `visit` in name order, sorting its
  // samples just before, while they are still in cache for the encoder.
  std::optional<errors::Error> Visit(const FamilyVisitor& visit);

 private:
  struct Family {
    MetricFamily family;
    SampleIndex seen;
  };
  struct DescState {
    std::uint32_t family;
    bool help_matches;
    std::uint64_t names_hash;
  };

  DescState StateOf(const MetricDesc& d, ValueType type);
  std::optional<errors::Error> Error();
  std::vector<MetricFamily*> InNameOrder();
  void Fail(errors::Error e) { errors_.push_back(std::move(e)); }

  std::vector<Family> families_;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>
      by_name_;
  std::unordered_map<const MetricDesc*, DescState> by_desc_;
  // Samples of one descriptor tend to come in a row.
  const MetricDesc* last_desc_ = nullptr;
  DescState last_state_{};
  std::vector<errors::Error> errors_;
};

Gatherer::DescState Gatherer::StateOf(const MetricDesc& d, ValueType type) {
  if (&d == last_desc_) return last_state_;
  last_desc_ = &d;
  if (const auto it = by_desc_.find(&d); it != by_desc_.end()) {
    return last_state_ = it->second;
  }
  auto [named, created] = by_name_.try_emplace(
      d.name(), static_cast<std::uint32_t>(families_.size()));
  if (created) {
    families_.push_back(Family{MetricFamily{d.name(), d.help(), type, {}}, {}});
    families_.back().family.samples.reserve(kInitialSamples);
  }
  const Family& f = families_[named->second];
  return last_state_ = by_desc_
                           .emplace(&d, DescState{named->second,
                                                  f.family.help == d.help(),
                                                  NamesHash(d)})
                           .first->second;
}

void Gatherer::Add(ConstSample s) {
  if (s.desc == nullptr) return;
  const MetricDesc& d = *s.desc;
  if (s.label_values.size() != d.variable_labels().size()) {
    return Fail(errors::Errorf(
        "collected metric {} has {} label values but its descriptor has {} "
        "variable labels",
        text::Quote(d.name()), s.label_values.size(),
        d.variable_labels().size()));
  }
  const DescState state = StateOf(d, s.type);
  Family& f = families_[state.family];
  if (!state.help_matches) {
    return Fail(errors::Errorf(
        "collected metric {} {} has help {} but should have {}", d.name(),
        SampleText(s), text::Quote(d.help()), text::Quote(f.family.help)));
  }
  if (s.type != f.family.type) {
    return Fail(errors::Errorf(
        "collected metric {} {} should be a {}", d.name(), SampleText(s),
        f.family.type == ValueType::kCounter ? "Counter" : "Gauge"));
  }
  for (std::size_t k = 0; k < d.label_count(); ++k) {
    if (d.label_problem() != MetricDesc::LabelProblem::kNone &&
        k == d.problem_rank()) {
      const bool dup =
          d.label_problem() == MetricDesc::LabelProblem::kDuplicate;
      return Fail(errors::Errorf("collected metric {} {{ {}}} has {}: {}",
                                 text::Quote(d.name()), SampleText(s),
                                 dup ? "two or more labels with the same name"
                                     : "a label with an invalid name",
                                 d.problem_label()));
    }
    const std::string_view value = s.SortedLabelValue(k);
    if (!text::ValidUtf8(value)) {
      return Fail(errors::Errorf(
          "collected metric {} {{ {}}} has a label named {} whose value is "
          "not utf8: {}",
          text::Quote(d.name()), SampleText(s),
          text::Quote(d.LabelName(d.SortedIndex(k))), text::Quote(value)));
    }
  }

  auto& samples = f.family.samples;
  const bool fresh = f.seen.Insert(
      LabelHash(s, state.names_hash),
      static_cast<std::uint32_t>(samples.size()),
      [&](std::uint32_t other) { return SameLabels(samples[other], s); });
  if (!fresh) {
    return Fail(errors::Errorf(
        "collected metric {} {{ {}}} was collected before with the same name "
        "and label values",
        text::Quote(d.name()), SampleText(s)));
  }
  f.family.samples.push_back(std::move(s));
}

std::optional<errors::Error> Gatherer::Error() {
  if (errors_.empty()) return std::nullopt;
  if (errors_.size() == 1) return errors_.front();
  std::string text = fmt::format("{} error(s) occurred:", errors_.size());
  for (const auto& e : errors_) {
    text += "\n* ";
    text += e.message();
  }
  return errors::Error(std::move(text));
}

std::vector<MetricFamily*> Gatherer::InNameOrder() {
  std::vector<MetricFamily*> order;
  order.reserve(families_.size());
  for (Family& f : families_) {
    if (!f.family.samples.empty()) order.push_back(&f.family);
  }
  std::sort(order.begin(), order.end(),
            [](const MetricFamily* a, const MetricFamily* b) {
              return a->name < b->name;
            });
  return order;
}

GatherResult Gatherer::Finish() {
  GatherResult result;
  for (MetricFamily* f : InNameOrder()) {
    SortSamples(f->samples);
    result.families.push_back(std::move(*f));
  }
  result.error = Error();
  return result;
}

std::optional<errors::Error> Gatherer::Visit(const FamilyVisitor& visit) {
  if (auto error = Error()) return error;
  for (MetricFamily* f : InNameOrder()) {
    SortSamples(f->samples);
    visit(*f);
  }
  return std::nullopt;
}

void ScrapeRegistry::Register(std::shared_ptr<Collector> collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

bool ScrapeRegistry::Collect(Gatherer& gatherer,
                             std::optional<errors::Error>& failure,
                             MetricSink::Deadline deadline) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  MetricSink sink;
  sink.set_deadline(deadline);
  // The collectors run on a worker while this thread gathers; `finished`
  // is set under the lock, so once this thread has seen it the worker
  // touches nothing here again.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  try {
    workers::Run([&] {
      for (const auto& c : collectors) c->Collect(sink);
      sink.Close();
      std::lock_guard lock(mu);
      finished = true;
      cv.notify_one();
    });
  } catch (const std::system_error& e) {
    failure = errors::Errorf("cannot start collecting: {}", e.what());
    return false;
  }
  while (sink.Receive(
      [&gatherer](ConstSample&& s) { gatherer.Add(std::move(s)); })) {
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&finished] { return finished; });
  return true;
}

GatherResult ScrapeRegistry::Gather() const {
  Gatherer gatherer;
  GatherResult failed;
  if (!Collect(gatherer, failed.error, std::nullopt)) return failed;
  return gatherer.Finish();
}

std::optional<errors::Error> ScrapeRegistry::GatherTo(
    const FamilyVisitor& visit, MetricSink::Deadline deadline) const {
  Gatherer gatherer;
  std::optional<errors::Error> failure;
  if (!Collect(gatherer, failure, deadline)) return failure;
  return gatherer.Visit(visit);
}

}  // namespace prom
