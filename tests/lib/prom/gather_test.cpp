/*
 * Checks how samples get from collectors through a MetricSink into sorted and validated families.
 * A FuncCollector wraps a lambda that sends to the sink it is given, and Gather returns the
 * accepted samples together with an optional error, so both can be present at once. The sink tests
 * drive MetricSink directly: producers send and may block, while one thread receives until Receive
 * returns false. Where a sink is closed, Close has to follow the last Send.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lib/prom/scrape_registry.h"
#include "tests/lib/prom/test_collector.h"

namespace prom {
namespace {

using testing::FuncCollector;
using testing::Sample;
constexpr ValueType kCounter = ValueType::kCounter;
constexpr ValueType kGauge = ValueType::kGauge;

// Uses a registry of its own, so nothing is left over from another case. The lambda keeps a copy
// of the samples, because the collector runs later, inside Gather.
GatherResult GatherSamples(std::vector<ConstSample> samples) {
  ScrapeRegistry r;
  r.Register(std::make_shared<FuncCollector>([samples](MetricSink& sink) {
    for (const auto& s : samples) sink.Send(s);
  }));
  return r.Gather();
}

TEST(GatherTest, EachCheckRecordsItsError) {
  const auto plain = NewDesc("m", "help", {"a"});
  const auto other_help = NewDesc("m", "other help", {"a"});
  // The names are out of order and b comes twice. Sorted with their values 1, 2, 3 they become
  // a=2, b=1, b=3, the order in which the message shows them.
  const auto dup_names = std::make_shared<const MetricDesc>(
      "d", "h", std::vector<std::string>{"b", "a", "b"});
  // The digit sorts before letters, so 1x comes ahead of a in the message although it was declared
  // second.
  const auto bad_name = NewDesc("i", "h", {"a", "1x"});
  const auto reserved = NewDesc("r", "h", {"__x"});
  struct Case {
    const char* name;
    std::vector<ConstSample> samples;
    std::string want;
  };
  // The first sample of a name fixes the help and type of its family and later ones are measured
  // against it, so in the cases with two samples the second is the one reported. A case breaks one
  // rule and so expects a bare message, without the heading that several errors get.
  const Case cases[] = {
      {"help mismatch",
       {Sample(plain, kGauge, 1, {"x"}), Sample(other_help, kGauge, 2, {"y"})},
       "collected metric m label:<name:\"a\" value:\"y\" > gauge:<value:2 >  "
       "has "
       "help \"other help\" but should have \"help\""},
      {"gauge in a counter family",
       {Sample(plain, kCounter, 1, {"x"}), Sample(plain, kGauge, 2, {"y"})},
       "collected metric m label:<name:\"a\" value:\"y\" > gauge:<value:2 >  "
       "should be a Counter"},
      {"counter in a gauge family",
       {Sample(plain, kGauge, 1, {"x"}), Sample(plain, kCounter, 0.5, {"y"})},
       "collected metric m label:<name:\"a\" value:\"y\" > counter:<value:0.5 "
       ">  "
       "should be a Gauge"},
      {"duplicate label names",
       {Sample(dup_names, kGauge, 1, {"1", "2", "3"})},
       "collected metric \"d\" { label:<name:\"a\" value:\"2\" > "
       "label:<name:\"b\" "
       "value:\"1\" > label:<name:\"b\" value:\"3\" > gauge:<value:1 > } has "
       "two "
       "or more labels with the same name: b"},
      {"invalid label name",
       {Sample(bad_name, kGauge, 1, {"x", "y"})},
       "collected metric \"i\" { label:<name:\"1x\" value:\"y\" > "
       "label:<name:\"a\" "
       "value:\"x\" > gauge:<value:1 > } has a label with an invalid name: 1x"},
      {"reserved label name",
       {Sample(reserved, kGauge, 1, {"x"})},
       "collected metric \"r\" { label:<name:\"__x\" value:\"x\" > "
       "gauge:<value:1 "
       "> } has a label with an invalid name: __x"},
      {"label value not utf8",
       {Sample(plain, kGauge, 1, {"bad\xff"})},
       "collected metric \"m\" { label:<name:\"a\" value:\"bad\\xff\" > "
       "gauge:<value:1 > } has a label named \"a\" whose value is not utf8: "
       "\"bad\\xff\""},
      {"same sample twice",
       {Sample(plain, kGauge, 1, {"x"}), Sample(plain, kGauge, 2, {"x"})},
       "collected metric \"m\" { label:<name:\"a\" value:\"x\" > "
       "gauge:<value:2 > "
       "} was collected before with the same name and label values"},
      {"wrong number of label values",
       {Sample(plain, kGauge, 1, {})},
       "collected metric \"m\" has 0 label values but its descriptor has 1 "
       "variable labels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GatherResult r = GatherSamples(c.samples);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), c.want);
  }
}

TEST(GatherTest, SeveralErrorsAreListedInTheOrderFound) {
  const auto d = NewDesc("m", "h", {"a"});
  const auto e = NewDesc("m", "other", {"a"});
  // The second sample repeats the first, value included, and is still an error: name and labels
  // alone identify a sample. The third differs in its help.
  const GatherResult r =
      GatherSamples({Sample(d, kGauge, 1, {"x"}), Sample(d, kGauge, 1, {"x"}),
                     Sample(e, kGauge, 1, {"z"})});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(
      r.error->message(),
      "2 error(s) occurred:\n"
      "* collected metric \"m\" { label:<name:\"a\" value:\"x\" > "
      "gauge:<value:1 > } was collected before with the same name and "
      "label values\n"
      "* collected metric m label:<name:\"a\" value:\"z\" > gauge:<value:1 > "
      " has help \"other\" but should have \"h\"");
  // The good sample stays; the first sample fixed the help.
  ASSERT_EQ(r.families.size(), 1u);
  EXPECT_EQ(r.families[0].help, "h");
  EXPECT_EQ(r.families[0].samples.size(), 1u);
}

TEST(GatherTest, SortsFamiliesAndSamplesAndDropsEmptyFamilies) {
  const auto by_cpu_type = NewDesc("b_metric", "h", {"type", "cpu"});
  const auto unlabelled = NewDesc("b_metric", "h", {});
  const auto a = NewDesc("a_metric", "h", {});
  const auto broken = NewDesc("c_metric", "h", {"x"});
  // Labels are compared in the order of their names, not as declared. With cpu before type the
  // keys are 0,b for the value 3, then 1,a for 2 and 1,z for 1; comparing type first would give 2,
  // 3, 1.
  const GatherResult r = GatherSamples({
      Sample(by_cpu_type, kGauge, 1, {"z", "1"}),
      Sample(by_cpu_type, kGauge, 2, {"a", "1"}),
      Sample(by_cpu_type, kGauge, 3, {"b", "0"}),
      Sample(unlabelled, kGauge, 4),
      Sample(a, kCounter, 5),
      Sample(broken, kGauge, 6, {"\xff"}),
  });
  ASSERT_TRUE(r.error.has_value());  // the broken sample
  ASSERT_EQ(r.families.size(), 2u);  // c_metric had no good sample
  EXPECT_EQ(r.families[0].name, "a_metric");
  EXPECT_EQ(r.families[0].type, kCounter);
  const auto& b = r.families[1];
  // One family may mix label sets: the sample without labels sits beside three that have two.
  ASSERT_EQ(b.samples.size(), 4u);
  // Fewer labels first, then by cpu (the first label by name), then type.
  EXPECT_EQ(b.samples[0].value, 4);
  EXPECT_EQ(b.samples[1].value, 3);
  EXPECT_EQ(b.samples[2].value, 2);
  EXPECT_EQ(b.samples[3].value, 1);
}

TEST(GatherTest, EmptyRegistryGathersNothing) {
  ScrapeRegistry r;
  const GatherResult g = r.Gather();
  EXPECT_TRUE(g.families.empty());
  EXPECT_FALSE(g.error.has_value());
}

// More samples than the sink holds, from several producer threads, while
// several scrapes run at once: every scrape sees every sample exactly once.
TEST(GatherTest, ManyProducersAndOverlappingScrapes) {
  const auto d = NewDesc("m", "h", {"producer", "i"});
  ScrapeRegistry r;
  // A scrape gets 6 * 1500 = 9000 samples, and four scrapes run the same collector, with six
  // threads apiece.
  constexpr int kProducers = 6, kEach = 1500;
  r.Register(std::make_shared<FuncCollector>([d](MetricSink& sink) {
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      // p is copied because the loop goes on changing it. sink and d are held by reference, which
      // works because the threads are joined before the collector returns.
      producers.emplace_back([&sink, &d, p] {
        for (int i = 0; i < kEach; ++i) {
          sink.Send(
              Sample(d, kGauge, i, {std::to_string(p), std::to_string(i)}));
        }
      });
    }
    for (auto& t : producers) t.join();
  }));
  std::vector<std::thread> scrapes;
  // Sized before the threads start, so the references they hold stay valid, and no two threads
  // write to the same element.
  std::vector<GatherResult> results(4);
  for (auto& result : results) {
    scrapes.emplace_back([&r, &result] { result = r.Gather(); });
  }
  for (auto& t : scrapes) t.join();
  for (const auto& g : results) {
    EXPECT_FALSE(g.error.has_value());
    ASSERT_EQ(g.families.size(), 1u);
    // A repeated sample would be reported as an error, so the right count without an error shows
    // that none was lost or doubled.
    EXPECT_EQ(g.families[0].samples.size(), std::size_t{kProducers * kEach});
  }
}

TEST(MetricSinkTest, AFullSinkMakesTheProducerWait) {
  MetricSink sink(2);
  const auto d = NewDesc("m", "h", {});
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) {
      // sent goes up after Send has returned, so it counts the samples the sink took and not the
      // one the producer is stuck on.
      sink.Send(Sample(d, kGauge, i));
      ++sent;
    }
    sink.Close();
  });
  // However slowly the producer gets going on a busy machine, it stops at
  // the third.
  for (int i = 0; i < 1000 && sent.load() < 2; ++i) {
    // Waits at most 1000 * 5 ms, about five seconds, for the first two samples.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Gives a third Send time to get through, should it fail to block.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This is EXPECT and not ASSERT, since returning here would destroy a thread that is still
  // joinable, which ends the program.
  EXPECT_EQ(sent.load(), 2);  // blocked on the third
  std::vector<ConstSample> batch;
  int received = 0;
  // Receiving makes room and lets the producer go on. The loop must not end before Close, or the
  // total would fall short of 5.
  while (sink.Receive(batch)) {
    received += static_cast<int>(batch.size());
    batch.clear();
  }
  producer.join();
  EXPECT_EQ(received, 5);
}

TEST(MetricSinkTest, ATinySinkPassesEverySampleOnceAndInOrderPerProducer) {
  MetricSink sink(4);
  const auto d = NewDesc("m", "h", {"p"});
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&sink, &d, p] {
      for (int i = 0; i < kEach; ++i) {
        sink.Send(Sample(d, kGauge, i, {std::to_string(p)}));
      }
    });
  }
  // Joining needs a thread of its own because this one has to receive: 8000 samples do not fit in
  // 4 places, so joining the producers here first would wait for ever. Close comes after the join,
  // when no Send can follow.
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    sink.Close();
  });
  // next[p] is the value due from producer p. A lost, doubled or reordered sample breaks the
  // match, while samples of different producers may interleave freely.
  std::vector<int> next(kProducers, 0);
  std::vector<ConstSample> batch;
  while (sink.Receive(batch)) {
    for (const auto& s : batch) {
      const int p = std::stoi(std::string(s.label_values[0]));
      EXPECT_EQ(s.value, next[p]);
      ++next[p];
    }
    batch.clear();
  }
  closer.join();
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}

// Cells come in blocks used over and over; whatever the capacity (blocks
// smaller than it, or not dividing it), samples must pass once, in order,
// and never more than the capacity be in flight.
TEST(MetricSinkTest, SinksOfAnyCapacityPassEverySampleOnceAndInOrder) {
  const auto d = NewDesc("m", "h", {"p"});
  for (const std::size_t capacity : {1, 3, 33, 100}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
    MetricSink sink(capacity);
    constexpr int kProducers = 3, kEach = 3000;
    std::atomic<int> sent{0}, received{0};
    // Set by the producer threads and read after they have been joined.
    std::atomic<bool> over{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          sink.Send(Sample(d, kGauge, i, {std::to_string(p)}));
          // The count goes up after Send returns, so a producer still waiting for room does not
          // add to it. With a capacity of 3, a difference of 4 sets the flag.
          if (++sent - received.load() > static_cast<int>(capacity)) {
            over = true;
          }
        }
      });
    }
    std::thread closer([&] {
      for (auto& t : producers) t.join();
      sink.Close();
    });
    std::vector<int> next(kProducers, 0);
    // This form of Receive hands samples to a callback instead of filling a vector, so checking
    // and counting happen there and the loop body stays empty.
    while (sink.Receive([&](ConstSample&& s) {
      const int p = std::stoi(std::string(s.label_values[0]));
      EXPECT_EQ(s.value, next[p]);
      ++next[p];
      ++received;
    })) {
    }
    closer.join();
    EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
    EXPECT_FALSE(over);
  }
}

// A sink left with samples nobody received (a consumer that stopped early)
// still frees them: the leak checker of the sanitizer build sees the rest.
TEST(MetricSinkTest, SamplesNeverReceivedAreFreedWithTheSink) {
  const auto d = NewDesc("m", "h", {"l"});
  const std::string label(1000, 'x');  // held on the heap by each sample
  // One thread does everything, so no Send may block. Two samples are taken after the second Send,
  // and the last four then fill the 4 places exactly; without the taking, the fifth Send would
  // wait for ever. Those four stay in the sink when it is destroyed.
  MetricSink sink(4);
  for (int i = 0; i < 6; ++i) {
    sink.Send(Sample(d, kGauge, i, {label}));
    // Two taken, so the ring laps once and its cells are used again.
    if (i == 1) {
      int taken = 0;
      // A single Receive has to hand over both waiting samples.
      ASSERT_TRUE(sink.Receive([&](ConstSample&&) { ++taken; }));
      EXPECT_EQ(taken, 2);
    }
  }
}

}  // namespace
}  // namespace prom
