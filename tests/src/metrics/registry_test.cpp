#include "src/exporter/registry.h"

#include <gtest/gtest.h>

namespace exporter {
namespace {

class Recording : public Metric {
 public:
  Recording(std::vector<int>* order, int id) : order_(order), id_(id) {}
  void Collect(prom::MetricSink&) override { order_->push_back(id_); }

 private:
  std::vector<int>* order_;
  int id_;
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

}  // namespace
}  // namespace exporter
