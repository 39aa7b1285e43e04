/*
 * Tests the gate that limits checks per host and in total: a Pass holds its place until destroyed,
 * and the host is then refused until the given interval is over. Later times are passed in, so no
 * test sleeps.
 */
#include "net/host_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;
using Clock = HostGate::Clock;

TEST(HostGate, OneCheckPerHostInFlightAndNoneSoonAfter) {
  const HostGate gate;
  std::optional<HostGate::Pass> first = gate.enter("10.0.0.5", 10s);
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate.enter("10.0.0.5", 10s)) << "in flight";
  EXPECT_TRUE(gate.enter("10.0.0.6", 10s)) << "another host";
  first.reset();
  // Read after the Pass ends, so ended + 10s is surely late enough; 9900ms leaves 100 ms for the
  // gap between the two clock readings.
  const auto ended = Clock::now();
  EXPECT_FALSE(gate.enter("10.0.0.5", 10s, ended + 9900ms)) << "just checked";
  EXPECT_TRUE(gate.enter("10.0.0.5", 10s, ended + 10s)) << "checked long enough ago";
  EXPECT_EQ(gate.in_flight(), 0u);
}

TEST(HostGate, AtMostSoManyAtOnceAndCopiesShareThem) {
  const HostGate gate(HostGate::Limits{.at_once = 32, .remembered = 4096});
  const HostGate copy = gate;
  std::vector<HostGate::Pass> passes;
  for (int i = 0; i < 32; ++i) {
    auto pass = (i % 2 ? copy : gate).enter("10.0.1." + std::to_string(i), 0s);
    ASSERT_TRUE(pass) << i;
    passes.push_back(std::move(*pass));
  }
  EXPECT_EQ(gate.in_flight(), 32u);
  EXPECT_FALSE(gate.enter("10.0.1.99", 0s));
  passes.pop_back();
  EXPECT_TRUE(copy.enter("10.0.1.99", 0s));
}

TEST(HostGate, RemembersABoundedNumberOfHosts) {
  const HostGate gate(HostGate::Limits{.at_once = 4, .remembered = 8});
  for (int i = 0; i < 8; ++i) {
    // Each Pass is a temporary that ends with its statement, so eight entries stay within four at
    // once.
    EXPECT_TRUE(gate.enter("10.0.2." + std::to_string(i), 10s)) << i;
  }
  // Eight hosts checked just now fill the memory: a ninth waits until they expire.
  EXPECT_FALSE(gate.enter("10.0.2.100", 10s));
  EXPECT_TRUE(gate.enter("10.0.2.100", 10s, Clock::now() + 10s));
}

}  // namespace
}  // namespace tolvo::net
