/*
 * Checks how the state of the discovery sources is recorded and published. Reports go through the
 * app handle, which updates the health record and sends the whole state to the sink when a reason
 * has changed. An empty reason means that the source works and appears as null in the JSON. The
 * tests cover a sequence of reports, racing reports and text that is not UTF-8.
 */
#include "source_health.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "test_support.hpp"

namespace tolvo {
namespace {

using nlohmann::json;

TEST(SourceHealth, EveryChangeIsPublishedOnceWithTheWholeState) {
  auto sink = std::make_shared<test::RecordingSink>();
  AppHandle app;
  app.sink = sink;
  struct Case {
    DiscoverySource source;
    const char* reason;
    const char* published;  // the event's payload, or nullptr for no event
  };
  // The rows build on each other because one app handles them all, so their order matters.
  const std::vector<Case> cases = {
      {DiscoverySource::mdns, "", nullptr},  // works, as at start
      {DiscoverySource::mdns, "no Avahi daemon answers",
       R"({"mdns":"no Avahi daemon answers","lldp":null,"board_list":null})"},
      {DiscoverySource::mdns, "no Avahi daemon answers", nullptr},  // the same again
      {DiscoverySource::lldp, "capture not permitted",
       R"({"mdns":"no Avahi daemon answers","lldp":"capture not permitted","board_list":null})"},
      {DiscoverySource::lldp, "no interface can be captured",
       R"({"mdns":"no Avahi daemon answers","lldp":"no interface can be captured","board_list":null})"},
      {DiscoverySource::mdns, "",
       R"({"mdns":null,"lldp":"no interface can be captured","board_list":null})"},
      {DiscoverySource::lldp, "", R"({"mdns":null,"lldp":null,"board_list":null})"},
  };
  for (const auto& c : cases) {
    // Leaves only the events of the next report in the sink, while the app keeps its state.
    sink->clear();
    app.report_source(c.source, c.reason);
    const auto events = sink->events();
    if (c.published == nullptr) {
      EXPECT_TRUE(events.empty()) << c.reason;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.reason;
    EXPECT_EQ(events[0].name, "discovery-health");
    EXPECT_EQ(events[0].json, c.published);
    EXPECT_EQ(app.health->to_json(), c.published);
  }
}

// Reports race from several threads (the Avahi watch, capture threads): the
// last event the page gets is always the state that was recorded last.
TEST(SourceHealth, TheLastEventIsTheFinalStateUnderConcurrentReports) {
  for (int round = 0; round < 20; ++round) {
    auto sink = std::make_shared<test::RecordingSink>();
    AppHandle app;
    app.sink = sink;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&app, t] {
        // Threads 0 and 2 share mdns, 1 and 3 share lldp, so reports race both on one source and
        // across two.
        const DiscoverySource source = t % 2 == 0 ? DiscoverySource::mdns : DiscoverySource::lldp;
        for (int i = 0; i < 200; ++i) {
          app.report_source(source, i % 2 == 0 ? "off " + std::to_string(t) : std::string());
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    const auto events = sink->named("discovery-health");
    ASSERT_FALSE(events.empty());
    // Fails if a thread could record its change, be overtaken, and then publish the older state
    // last.
    EXPECT_EQ(events.back().json, app.health->to_json()) << "round " << round;
    for (const auto& e : events) {
      const json state = json::parse(e.json);
      EXPECT_EQ(state.size(), 3u);
    }
  }
}

TEST(SourceHealth, TextsThatAreNotUtf8StillMakeValidJson) {
  SourceHealth health;
  // The byte 0xFF never occurs in UTF-8. The JSON carries U+FFFD in its place, while off_reason
  // returns the bytes as they were set.
  EXPECT_TRUE(health.set(DiscoverySource::lldp, std::string("eth\xff", 4)));
  const json state = json::parse(health.to_json());
  EXPECT_EQ(state["lldp"], "eth\xEF\xBF\xBD");
  EXPECT_EQ(health.off_reason(DiscoverySource::lldp), std::string("eth\xff", 4));
}

}  // namespace
}  // namespace tolvo
