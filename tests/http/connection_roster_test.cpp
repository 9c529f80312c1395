#include "http/connection_roster.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace voltkeeper::http {
namespace {

using namespace std::chrono_literals;
using Entry = ConnectionRoster::Entry;
using Hold = ConnectionRoster::Hold;

// A roster whose hooks record the handles shed and answer "waiting" from a set; growth of up to
// 10 bytes is prompt.
struct Fixture {
  explicit Fixture(std::size_t limit = 1000)
      : roster(limit,
               {[this](int handle) { shed.push_back(handle); },
                [this](int handle) { return waiting.count(handle) > 0; }},
               10) {}

  Entry& admit(int handle) {
    entries.push_back(std::make_unique<Entry>(roster, handle, static_cast<std::uint64_t>(handle)));
    return *entries.back();
  }
  // The handle that the next newcomer sheds, or -1.
  int nextShed() {
    const std::size_t before = shed.size();
    if (!roster.shedForNewcomer()) return -1;
    EXPECT_EQ(shed.size(), before + 1);
    return shed.back();
  }

  std::vector<int> shed;
  std::set<int> waiting;
  ConnectionRoster roster;
  std::vector<std::unique_ptr<Entry>> entries;
};

const auto t0 = ConnectionRoster::Clock::time_point() + 1h;

TEST(ConnectionRoster, ShedsForNewcomersInItsOrder) {
  // Handles 1 to 6, accepted in that order.
  //   1 answered at t0+1s, idle since      4 never answered
  //   2 answered at t0, idle since          5 answered at t0-1s, now answering another request
  //   3 never answered, request arriving    6 answered at t0-2s, its next request in its socket
  Fixture f;
  f.admit(1).responseWritten(t0 + 1s);
  f.admit(2).responseWritten(t0);
  f.admit(3);
  f.admit(4);
  Entry& five = f.admit(5);
  five.responseWritten(t0 - 1s);
  five.answering();
  f.admit(6).responseWritten(t0 - 2s);
  f.waiting.insert(6);
  // The never answered first, earliest accepted first; then the longest idle, passing over the
  // one answering and the one whose bytes wait; then those, oldest response first; then none.
  for (int want : {3, 4, 2, 1, 6, 5, -1}) EXPECT_EQ(f.nextShed(), want);
  EXPECT_EQ(f.roster.pendingSheds(), 6u);
  f.entries.clear();
  EXPECT_EQ(f.roster.pendingSheds(), 0u);
}

TEST(ConnectionRoster, KeepsTheOrderOfAcceptanceWhateverTheOrderOfArrival) {
  Fixture f;
  for (int handle : {3, 1, 4, 2}) f.admit(handle);
  for (int want : {1, 2, 3, 4}) EXPECT_EQ(f.nextShed(), want);
}

TEST(ConnectionRoster, ReadingAgainAfterARequestCanBeShed) {
  // A connection draining a body is reading, not answering: it is as sheddable as an idle one.
  Fixture f;
  Entry& a = f.admit(1);
  a.responseWritten(t0);
  a.answering();
  f.admit(2).responseWritten(t0 + 1s);
  EXPECT_EQ(f.nextShed(), 2);
  a.reading();
  EXPECT_EQ(f.nextShed(), 1);
}

TEST(ConnectionRoster, NewcomersShedNothingUntilAsked) {
  Fixture f;
  EXPECT_EQ(f.nextShed(), -1);
  Entry& a = f.admit(1);
  EXPECT_EQ(a.hold(1000), Hold::kHeld);  // the whole limit, not more
  EXPECT_TRUE(f.shed.empty());
  EXPECT_FALSE(a.shed());
}

TEST(ConnectionRoster, GrowthPastTheLimitShedsTheLargestAndWaitsForIt) {
  Fixture f(1000);
  Entry& a = f.admit(1);
  Entry& b = f.admit(2);
  Entry& c = f.admit(3);
  ASSERT_EQ(a.hold(400), Hold::kHeld);
  ASSERT_EQ(b.hold(300), Hold::kHeld);
  ASSERT_EQ(c.hold(200), Hold::kHeld);
  EXPECT_EQ(f.roster.held(), 900u);
  // c grows to 350: 1050 passes the limit, a holds the most and goes. Its bytes count until it
  // gives them back, so c waits, and asking again sheds nobody else.
  EXPECT_EQ(c.hold(350), Hold::kWait);
  EXPECT_EQ(c.hold(350), Hold::kWait);
  EXPECT_EQ(f.shed, std::vector<int>{1});
  EXPECT_TRUE(a.shed());
  EXPECT_EQ(f.roster.held(), 900u);
  // A shed connection may not grow; what it gives back counts, and it must close all the same.
  EXPECT_EQ(a.hold(410), Hold::kRefused);
  EXPECT_EQ(a.hold(0), Hold::kRefused);
  EXPECT_EQ(f.roster.held(), 500u);
  EXPECT_EQ(c.hold(350), Hold::kHeld);
  EXPECT_EQ(f.roster.held(), 650u);
  // c, now the largest, asks for more than the others can free: it is refused and keeps its
  // bytes, and nobody is shed for it.
  EXPECT_EQ(c.hold(800), Hold::kRefused);
  EXPECT_EQ(c.bytes(), 350u);
  EXPECT_FALSE(c.shed());
  EXPECT_EQ(f.shed.size(), 1u);
  // Growth that needs two others to go sheds both, largest first, judged by what each holds
  // before the growth; once they have gone it is held.
  Entry& d = f.admit(4);
  ASSERT_EQ(d.hold(100), Hold::kHeld);
  EXPECT_EQ(d.hold(900), Hold::kWait);
  EXPECT_EQ(f.shed, (std::vector<int>{1, 3, 2}));
  f.entries[1].reset();
  f.entries[2].reset();
  EXPECT_EQ(d.hold(900), Hold::kHeld);
  EXPECT_EQ(f.roster.held(), 900u);
  // Small growth does not wait for those going: a scraper's read goes on at once, and the
  // limit is passed by that much until they have gone.
  ASSERT_EQ(d.hold(995), Hold::kHeld);
  Entry& e = f.admit(5);
  EXPECT_EQ(e.hold(10), Hold::kHeld);
  EXPECT_EQ(f.shed, (std::vector<int>{1, 3, 2, 4}));
  EXPECT_EQ(f.roster.held(), 1005u);
  f.entries[3].reset();
  EXPECT_EQ(f.roster.held(), 10u);
  // Shrinking always succeeds, and leaving gives everything back.
  EXPECT_EQ(e.hold(5), Hold::kHeld);
  EXPECT_EQ(f.roster.held(), 5u);
  f.entries.clear();
  EXPECT_EQ(f.roster.held(), 0u);
  EXPECT_EQ(f.roster.pendingSheds(), 0u);
}

TEST(ConnectionRoster, AccountStaysExactUnderConcurrentGrowthAndSheds) {
  // Connections on four threads grow and shrink at random (those shed give everything back and
  // go, as a closing connection does) while a fifth sheds for newcomers: the total never passes
  // the limit by more than a quarter of it, however many connections are going, and ends at
  // zero.
  constexpr std::size_t kLimit = 1 << 20;
  std::atomic<bool> stop{false};
  ConnectionRoster roster(kLimit, {[](int) {}, [](int) { return false; }});
  std::atomic<std::size_t> highest{0};
  std::atomic<std::uint64_t> order{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int round = 0; round < 200; ++round) {
        std::vector<std::unique_ptr<Entry>> mine;
        for (int i = 0; i < 8; ++i) {
          mine.push_back(std::make_unique<Entry>(roster, t * 8 + i, order++));
        }
        for (int step = 0; step < 50; ++step) {
          std::unique_ptr<Entry>& e = mine[random() % mine.size()];
          if (e->hold(random() % (kLimit / 4)) == Hold::kRefused && e->shed()) {
            (void)e->hold(0);
            e = std::make_unique<Entry>(roster, t * 8, order++);
          }
          std::size_t now = roster.held();
          std::size_t seen = highest.load();
          while (now > seen && !highest.compare_exchange_weak(seen, now)) {
          }
        }
      }
    });
  }
  std::thread shedder([&] {
    while (!stop.load()) {
      std::unique_ptr<Entry> newcomer = std::make_unique<Entry>(roster, 99, order++);
      (void)roster.shedForNewcomer();
      std::this_thread::yield();
    }
  });
  for (std::thread& t : threads) t.join();
  stop = true;
  shedder.join();
  EXPECT_EQ(roster.held(), 0u);
  EXPECT_EQ(roster.pendingSheds(), 0u);
  EXPECT_LE(highest.load(), kLimit + kLimit / 4);
}

}  // namespace
}  // namespace voltkeeper::http
