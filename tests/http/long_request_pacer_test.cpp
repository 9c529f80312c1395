#include "http/long_request_pacer.h"

#include <gtest/gtest.h>

namespace voltkeeper::http {
namespace {

using namespace std::chrono_literals;
using Clock = LongRequestPacer::Clock;

TEST(LongRequestPacer, OneAtATimeEachAfterTwiceItsPredecessorsTime) {
  LongRequestPacer pacer;
  const Clock::time_point t0 = Clock::time_point() + 1h;
  EXPECT_EQ(pacer.delay(t0), Clock::duration::zero());
  ASSERT_TRUE(pacer.claim(t0));
  // Claimed: nobody else goes, however long it takes, until it is handled.
  EXPECT_FALSE(pacer.claim(t0 + 1h));
  EXPECT_EQ(pacer.delay(t0 + 1h), Clock::duration::max());
  pacer.handled(t0, t0 + 10ms);
  EXPECT_EQ(pacer.delay(t0 + 10ms), 20ms);
  EXPECT_FALSE(pacer.claim(t0 + 29ms));
  EXPECT_TRUE(pacer.claim(t0 + 30ms));
  // One that took no time holds nobody back.
  pacer.handled(t0 + 30ms, t0 + 30ms);
  EXPECT_TRUE(pacer.claim(t0 + 30ms));
}

}  // namespace
}  // namespace voltkeeper::http
