#include "src/exporter/registry.h"

#include <gtest/gtest.h>

namespace exporter {
namespace {

class Recording : public Metric {
 public:
  Recording(std::vector<int>* order, int id, std::string name = "")
      : order_(order), id_(id), name_(std::move(name)) {}
  void Collect(prom::MetricSink&) override { order_->push_back(id_); }
  std::string_view Name() const override { return name_; }
  void Configure(const CollectorSettings&) override { order_->push_back(-id_); }

 private:
  std::vector<int>* order_;
  int id_;
  std::string name_;
};

TEST(RegistryTest, CollectsInRegistrationOrderAndDescribesNothing) {
  std::vector<int> order;
  Registry r;
  r.Register(std::make_shared<Recording>(&order, 1));
  r.Register(std::make_shared<Recording>(&order, 2));
  const auto listed = r.GetMetrics();
  r.Register(std::make_shared<Recording>(&order, 3));
  EXPECT_EQ(listed.size(), 2u);  // a copy: later registrations do not show
  prom::MetricSink sink;
  r.Collect(sink);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  std::vector<prom::DescPtr> descs;
  r.Describe(descs);
  EXPECT_TRUE(descs.empty());
}

TEST(RegistryTest, CollectorsSwitchedOffAreNotCalled) {
  std::vector<int> order;
  Registry r;
  r.Register(std::make_shared<Recording>(&order, 1, "a"));
  // Without a name it is left out of Names, and no selection here switches it off, so 2 is still
  // collected below.
  r.Register(std::make_shared<Recording>(&order, 2));  // has no name
  r.Register(std::make_shared<Recording>(&order, 3, "c"));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"a", "c"}));
  // Unknown names (the empty one too) are returned and change nothing.
  EXPECT_EQ(r.Select({{"a", false}, {"c", true}, {"x", false}, {"", false}}),
            (std::vector<std::string>{"", "x"}));
  prom::MetricSink sink;
  r.Collect(sink);
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  // A new choice replaces the old one.
  order.clear();
  // An empty choice leaves nothing switched off, so 1 is collected again.
  EXPECT_TRUE(r.Select({}).empty());
  r.Collect(sink);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RegistryTest, CollectorsSwitchedOffAreNotConfigured) {
  std::vector<int> order;
  Registry r;
  r.Register(std::make_shared<Recording>(&order, 1, "a"));
  r.Register(std::make_shared<Recording>(&order, 2, "b"));
  // Select has to come before Configure to keep "a" from being called; otherwise -1 would be
  // recorded ahead of -2.
  r.Select({{"a", false}});
  r.Configure({});
  EXPECT_EQ(order, (std::vector<int>{-2}));
}

}  // namespace
}  // namespace exporter
