#include "utils/events.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace {

namespace events = utils::events;

TEST(Events, ACaptureRecordsEventsOnlyWhileItLives) {
  events::emit("before", events::Level::Info, "dropped");
  std::vector<events::Event> seen;
  {
    events::EventCapture capture;
    EXPECT_TRUE(events::enabled());
    events::emit("kiv_product_profile", events::Level::Warn, "allowed",
                 {{"event", "egress"}, {"host", "auth.varnu.example"}});
    seen = capture.events();
  }
  EXPECT_FALSE(events::enabled());
  events::emit("after", events::Level::Info, "dropped");

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "kiv_product_profile");
  EXPECT_EQ(seen[0].level, events::Level::Warn);
  EXPECT_EQ(seen[0].message, "allowed");
  ASSERT_NE(seen[0].field("host"), nullptr);
  EXPECT_EQ(*seen[0].field("host"), "auth.varnu.example");
  EXPECT_EQ(seen[0].field("code"), nullptr);
}

TEST(Events, AnInnerCaptureHandsBackToTheOuterOne) {
  events::EventCapture outer;
  {
    events::EventCapture inner;
    events::emit("t", events::Level::Debug, "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  events::emit("t", events::Level::Debug, "outer");
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

TEST(Events, EventsFromManyThreadsAreAllDelivered) {
  events::EventCapture capture;
  constexpr int threads = 8;
  constexpr int per_thread = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < per_thread; ++i) events::emit("t", events::Level::Trace, "e");
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(capture.events().size(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
