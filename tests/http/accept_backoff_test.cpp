#include "http/accept_backoff.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace voltkeeper::http {
namespace {

using std::chrono::milliseconds;

TEST(AcceptBackoff, DoublesFrom5msUpTo1sAndStartsOver) {
  AcceptBackoff backoff;
  std::string seen;
  for (int i = 0; i < 10; ++i) seen += formatDelay(backoff.next()) + " ";
  EXPECT_EQ(seen, "5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s 1s ");
  backoff.reset();
  EXPECT_EQ(backoff.next(), milliseconds(5));
}

TEST(AcceptBackoff, FormatsDelays) {
  EXPECT_EQ(formatDelay(milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatDelay(milliseconds(1250)), "1.25s");
  EXPECT_EQ(formatDelay(milliseconds(2000)), "2s");
  EXPECT_EQ(formatDelay(milliseconds(999)), "999ms");
}

TEST(AcceptBackoff, LineInLocalTime) {
  // 2026-03-04 05:06:07 UTC, shown in a zone six hours behind.
  const char* saved = std::getenv("TZ");
  std::string restore = saved ? saved : "";
  setenv("TZ", "UTC+6", 1);
  tzset();
  EXPECT_EQ(
      acceptErrorLine(1772600767, "accept tcp [::]:8100: accept4: too many open files",
                      milliseconds(5)),
      "2026/03/03 23:06:07 http: Accept error: accept tcp [::]:8100: accept4: too many open files; "
      "retrying in 5ms\n");
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace voltkeeper::http
