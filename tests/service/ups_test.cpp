#include "ups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "metrics/registry.h"
#include "metrics/tasks.h"

namespace voltkeeper {
namespace {

// The process's own gauge set through recordMetrics: registered in the default registry in
// order, then fed by a poller running on its own, counted as a live task.
TEST(RecordMetrics, RegistersTheProcessGaugesAndStartsThePoller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  prepareUpsMetrics();
  const UpsGauges& gauges = upsGauges();
  EXPECT_EQ(gauges.batteryCharge->value(), 0);
  int64_t tasksBefore = metrics::liveTasks();

  recordMetrics(std::string(VOLTKEEPER_FIXTURES) + "/upsc/ok.sh", "sim");
  auto registered = metrics::defaultRegistry().collectors();
  ASSERT_EQ(registered.size(), 12u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(registered[i], gauges.inOrder()[i]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gauges.upsStatus->value() != 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(gauges.upsStatus->value(), 3);
  EXPECT_EQ(gauges.batteryVoltage->value(), 13.6);
  EXPECT_EQ(gauges.upsTemp->value(), 30.5);
  EXPECT_EQ(metrics::liveTasks(), tasksBefore + 1);

  // A second registration of the same gauges is a programming error.
  EXPECT_DEATH(recordMetrics("upsc", "sim"),
               "^register battery_charge: collector is already registered\n");
}

}  // namespace
}  // namespace voltkeeper
