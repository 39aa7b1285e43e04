// The update queue: a few boards between start and end at once, the others
// waiting first in, first out; what frees a slot, what takes a board out, and
// that no sighting or read disturbs a queued board or an outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "registry/registry.hpp"
#include "schedule.hpp"
#include "test_support.hpp"
#include "update/start.hpp"
#include "update_rig.hpp"

namespace tolvo::update {
namespace {

using namespace std::chrono_literals;
using board::Board;
using board::OutcomeKind;
using board::UpdateOutcome;
using registry::Registry;
using test::FakeBoard;
using test::FakeBoardConfig;
using test::fast_schedule;
using test::UpdateRig;
using test::WsMode;
using test::WsStep;

std::string ip_of(int n) {
  return "10.0.0." + std::to_string(n);
}

// n boards at 10.0.0.1 ... offering 2.5.0 on 2.4.0, named b01 ...
std::shared_ptr<Registry> registry_with(int n, std::size_t slots = 8) {
  registry::RegistryLimits limits = registry::registry_limits(Schedule{});
  limits.update_slots = slots;
  auto r = std::make_shared<Registry>(limits);
  for (int i = 1; i <= n; ++i) {
    Board b;
    b.id = "k" + std::to_string(i);
    b.hostname = (i < 10 ? "b0" : "b") + std::to_string(i);
    b.ip = ip_of(i);
    b.firmware_version = "2.4.0";
    b.update_available = true;
    b.update_label = "Update to 2.5.0";
    b.available_firmware = "2.5.0";
    b.enrichment_status = board::EnrichmentStatus::ok;
    (void)r->upsert(std::move(b));
  }
  return r;
}

std::vector<std::string> ips(const std::vector<registry::UpdateJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) {
    out.push_back(j.ip);
  }
  return out;
}

Board at(Registry& r, int n) {
  return r.entry_at(ip_of(n))->board;
}

const Registry::OutcomeRule kBackOnNew = [](const Board&, const board::UpdateTarget& t) {
  return UpdateOutcome{OutcomeKind::updated, "Updated to " + *t.to_firmware, 1};
};

TEST(UpdateQueue, AtMostTheLimitRunTheRestWaitInOrderWithTheirPlace) {
  const auto held = registry_with(12);
  Registry& r = *held;
  for (int i = 1; i <= 12; ++i) {
    ASSERT_EQ(r.queue_update(ip_of(i)), Registry::UpdateStart::queued);
  }
  EXPECT_EQ(at(r, 12).update_state, "queued");
  EXPECT_EQ(at(r, 12).queue_position, 12u);
  EXPECT_TRUE(at(r, 12).update_available) << "a queued board still has its offer";

  const auto first = r.take_starts();
  EXPECT_EQ(ips(first), (std::vector<std::string>{ip_of(1), ip_of(2), ip_of(3), ip_of(4), ip_of(5),
                                                  ip_of(6), ip_of(7), ip_of(8)}));
  EXPECT_EQ(first[0].target.to_firmware, "2.5.0");
  EXPECT_EQ(first[0].target.from_firmware, "2.4.0");
  EXPECT_TRUE(r.take_starts().empty()) << "every slot taken";
  EXPECT_EQ(at(r, 1).update_state, "starting");
  EXPECT_FALSE(at(r, 1).queue_position);
  for (int i = 9; i <= 12; ++i) {
    EXPECT_EQ(at(r, i).update_state, "queued");
    EXPECT_EQ(at(r, i).queue_position, static_cast<std::uint32_t>(i - 8)) << i;
  }
  EXPECT_EQ(r.update_counts().queued, 4u);
  EXPECT_EQ(r.update_counts().in_slots, 8u);

  // One ends: the first waiting board gets its slot, the others move up.
  (void)r.end_update(ip_of(3), {}, kBackOnNew);
  EXPECT_EQ(ips(r.take_starts()), std::vector<std::string>{ip_of(9)});
  EXPECT_EQ(at(r, 10).queue_position, 1u);
  EXPECT_EQ(at(r, 12).queue_position, 3u);
  EXPECT_EQ(at(r, 3).update_outcome->text, "Updated to 2.5.0");
}

TEST(UpdateQueue, EveryKindOfEndFreesItsSlotOnce) {
  const auto held = registry_with(7, 2);
  Registry& r = *held;
  for (int i = 1; i <= 7; ++i) {
    ASSERT_EQ(r.queue_update(ip_of(i)), Registry::UpdateStart::queued);
  }
  ASSERT_EQ(ips(r.take_starts()), (std::vector<std::string>{ip_of(1), ip_of(2)}));

  // Start failed.
  const auto failed = r.end_update(ip_of(1), {}, [](const Board&, const board::UpdateTarget&) {
    return board::outcome_start_failed("no answer in 5 s", 10);
  });
  EXPECT_EQ(failed.name, "b01");
  EXPECT_EQ(failed.outcome->text, "Start failed: no answer in 5 s");
  EXPECT_EQ(ips(r.take_starts()), std::vector<std::string>{ip_of(3)});

  // Start refused: the slot is free at once, the board is still followed
  // (and so cannot be queued again) until its monitor ends.
  const auto refused = r.release_slot(ip_of(2), board::outcome_start_refused(503, 20));
  EXPECT_EQ(refused.outcome->text, "Start refused (HTTP 503)");
  EXPECT_EQ(at(r, 2).update_outcome->kind, OutcomeKind::start_refused);
  EXPECT_EQ(ips(r.take_starts()), std::vector<std::string>{ip_of(4)});
  EXPECT_EQ(r.queue_update(ip_of(2)), Registry::UpdateStart::already_running);
  // Its monitor ends with the board back on its old firmware: the refusal
  // stays the outcome, and no second slot is freed.
  const auto after = r.end_update(ip_of(2), {}, [](const Board& b, const board::UpdateTarget& t) {
    return board::outcome_when_back(t, b, 30);
  });
  EXPECT_FALSE(after.outcome);
  EXPECT_EQ(at(r, 2).update_outcome->text, "Start refused (HTTP 503)");
  EXPECT_TRUE(r.take_starts().empty());
  EXPECT_EQ(r.update_counts().in_slots, 2u);

  // Back, and given up.
  (void)r.end_update(ip_of(3), {}, kBackOnNew);
  EXPECT_EQ(ips(r.take_starts()), std::vector<std::string>{ip_of(5)});
  (void)r.end_update(ip_of(4), {}, [](const Board&, const board::UpdateTarget&) {
    return board::outcome_lost(40);
  });
  EXPECT_EQ(ips(r.take_starts()), std::vector<std::string>{ip_of(6)});
  EXPECT_EQ(at(r, 4).update_outcome->text, "Did not come back");
  EXPECT_EQ(r.update_counts().in_slots, 2u);
  EXPECT_EQ(r.update_counts().queued, 1u);
}

TEST(UpdateQueue, ARefusedStartThatUpdatedAfterAllSaysSo) {
  const auto held = registry_with(1);
  Registry& r = *held;
  ASSERT_EQ(r.queue_update(ip_of(1)), Registry::UpdateStart::queued);
  ASSERT_EQ(r.take_starts().size(), 1u);
  (void)r.release_slot(ip_of(1), board::outcome_start_refused(500, 1));
  const auto ended = r.end_update(
      ip_of(1), [](registry::BoardEntry& e) { e.board.firmware_version = "2.5.0"; },
      [](const Board& b, const board::UpdateTarget& t) {
        return board::outcome_when_back(t, b, 2);
      });
  ASSERT_TRUE(ended.outcome);
  EXPECT_EQ(ended.outcome->text, "Updated to 2.5.0");
  EXPECT_EQ(r.update_counts().in_slots, 0u);
}

TEST(UpdateQueue, NeverTwiceAndCancelTakesOutOnlyWaitingBoards) {
  const auto held = registry_with(6, 2);
  Registry& r = *held;
  for (int i = 1; i <= 6; ++i) {
    ASSERT_EQ(r.queue_update(ip_of(i)), Registry::UpdateStart::queued);
  }
  EXPECT_EQ(r.queue_update(ip_of(6)), Registry::UpdateStart::already_running) << "queued";
  EXPECT_EQ(r.queue_update("10.0.0.99"), Registry::UpdateStart::not_found);
  ASSERT_EQ(r.take_starts().size(), 2u);
  EXPECT_EQ(r.queue_update(ip_of(1)), Registry::UpdateStart::already_running) << "running";

  // 1 runs, 3 and 5 wait, 99 is no board: two are taken out.
  EXPECT_EQ(r.cancel_queued({ip_of(1), ip_of(3), ip_of(5), "10.0.0.99"}), 2u);
  EXPECT_EQ(at(r, 1).update_state, "starting");
  const Board cancelled = at(r, 3);
  EXPECT_FALSE(cancelled.update_state);
  EXPECT_FALSE(cancelled.queue_position);
  EXPECT_TRUE(cancelled.update_available) << "its offer is back in its row";
  EXPECT_FALSE(cancelled.update_outcome) << "nothing ran, nothing to tell";
  EXPECT_EQ(at(r, 4).queue_position, 1u);
  EXPECT_EQ(at(r, 6).queue_position, 2u);
  EXPECT_EQ(r.cancel_queued({ip_of(3)}), 0u) << "already out";

  // A board queued again has no outcome while it waits; taken out, it has
  // its last one back.
  (void)r.end_update(ip_of(1), {}, kBackOnNew);
  EXPECT_EQ(r.queue_update(ip_of(1)), Registry::UpdateStart::queued);
  EXPECT_FALSE(at(r, 1).update_outcome);
  EXPECT_EQ(r.cancel_queued({ip_of(1)}), 1u);
  ASSERT_TRUE(at(r, 1).update_outcome);
  EXPECT_EQ(at(r, 1).update_outcome->text, "Updated to 2.5.0");
  EXPECT_EQ(r.queue_update(ip_of(3)), Registry::UpdateStart::queued) << "and can come again";
  EXPECT_EQ(at(r, 3).queue_position, 3u) << "at the end";
}

TEST(UpdateQueue, SightingsAndReadsNeverClearTheQueueOrTheOutcome) {
  const auto held = registry_with(3, 1);
  Registry& r = *held;
  ASSERT_EQ(r.queue_update(ip_of(1)), Registry::UpdateStart::queued);
  ASSERT_EQ(r.queue_update(ip_of(2)), Registry::UpdateStart::queued);
  ASSERT_EQ(r.take_starts().size(), 1u);

  // A presence re-sighting and a read that offers nothing any more.
  Board seen;
  seen.id = "k2";
  seen.hostname = "b02";
  seen.ip = ip_of(2);
  (void)r.upsert(seen);
  Board read = at(r, 2);
  read.update_state.reset();
  read.queue_position.reset();
  read.update_available = false;
  read.update_label.clear();
  read.uptime = "1 minute";
  r.merge_enriched_into("k2", read, registry::Clock::now());
  EXPECT_EQ(at(r, 2).update_state, "queued");
  EXPECT_EQ(at(r, 2).queue_position, 1u);
  EXPECT_EQ(at(r, 2).uptime, "1 minute");

  // The outcome of the first stays through its next sightings and reads.
  (void)r.end_update(ip_of(1), {}, kBackOnNew);
  Board again;
  again.id = "k1";
  again.ip = ip_of(1);
  again.enrichment_status = board::EnrichmentStatus::ok;
  (void)r.upsert(again);
  r.merge_enriched_into("k1", again, std::nullopt);
  ASSERT_TRUE(at(r, 1).update_outcome);
  EXPECT_EQ(at(r, 1).update_outcome->text, "Updated to 2.5.0");
  // The board after the first has its turn.
  EXPECT_EQ(ips(r.take_starts()), std::vector<std::string>{ip_of(2)});
}

TEST(UpdateQueue, FailedAddressesAreTheListedFailuresNotBusyOnes) {
  const auto held = registry_with(4, 4);
  Registry& r = *held;
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(r.queue_update(ip_of(i)), Registry::UpdateStart::queued);
  }
  ASSERT_EQ(r.take_starts().size(), 4u);
  (void)r.end_update(ip_of(1), {}, kBackOnNew);
  (void)r.end_update(ip_of(2), {}, [](const Board&, const board::UpdateTarget&) {
    return board::outcome_lost(1);
  });
  (void)r.release_slot(ip_of(3), board::outcome_start_refused(503, 1));  // still followed
  (void)r.end_update(ip_of(4), {}, [](const Board& b, const board::UpdateTarget& t) {
    return board::outcome_when_back(t, b, 1);
  });
  EXPECT_EQ(at(r, 4).update_outcome->text, "Still on 2.4.0");
  EXPECT_EQ(r.failed_addresses(), (std::vector<std::string>{ip_of(2), ip_of(4)}));
}

TEST(UpdateOutcomes, TheBoardBackIsJudgedAgainstItsOffer) {
  Board before;
  before.firmware_version = "2.4.0";
  before.available_firmware = "2.5.0";
  Board on_new = before;
  on_new.firmware_version = "2.5.0";
  Board system = before;
  system.is_system_update = true;
  system.available_firmware.reset();
  Board still_offering = system;
  still_offering.update_available = true;
  const struct {
    const char* name;
    Board before;
    Board after;
    const char* text;
  } cases[] = {
      {"on the offered version", before, on_new, "Updated to 2.5.0"},
      {"on the old one", before, before, "Still on 2.4.0"},
      {"system update, offer gone", system, system, "Updated to 2.4.0"},
      {"system update, still offered", system, still_offering, "Still on 2.4.0"},
  };
  for (const auto& c : cases) {
    const auto o = board::outcome_when_back(board::update_target(c.before), c.after, 5);
    EXPECT_EQ(o.text, c.text) << c.name;
    EXPECT_EQ(o.kind == OutcomeKind::updated, std::string(c.text).starts_with("Updated")) << c.name;
    EXPECT_EQ(o.ended_at, 5);
  }
}

// The real start requests, one slot: a start that times out, one refused, one
// that goes through, and a board cancelled before its turn. Each next start
// goes out once the one before has freed its slot, not earlier.
TEST(UpdateQueue, StartsGoOutAsSlotsFreeAndCancelledBoardsAreNeverStarted) {
  Schedule s = fast_schedule();
  s.update_slots = 1;
  s.update_start_timeout = 300ms;
  s.ws_message_timeout = 10s;
  UpdateRig rig(s);
  const std::vector<std::string> ips = {"127.0.43.1", "127.0.43.2", "127.0.43.3", "127.0.43.4"};
  std::vector<std::unique_ptr<FakeBoard>> boards;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    rig.add_board("q" + std::to_string(i), ips[i]);
    FakeBoardConfig config{
        .ip = ips[i],
        .ws = WsMode::corvanel,
        .ws_script = {{WsStep::Kind::text, R"({"ota":{"state":"finished","progress":100}})"}}};
    if (i == 0) {
      config.start_reply.hang = true;
    } else if (i == 1) {
      config.start_reply = {503, "busy", false};
    }
    boards.push_back(rig.serve(std::move(config)));
    ASSERT_TRUE(boards.back());
  }
  const auto queued = start_all_board_updates(rig.app, rig.registry, ips);
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, 4u);
  EXPECT_EQ(rig.board_at(ips[3])->queue_position, 3u);
  EXPECT_EQ(cancel_queued_updates(rig.app, rig.registry, {ips[3], ips[0]}), 1u)
      << "the first is starting: only the last is taken out";

  ASSERT_TRUE(test::wait_for([&] { return rig.registry->running_updates() == 0; }, 15s));
  const auto start_at = [&](std::size_t i) {
    const auto r = boards[i]->requests_for("/gorlen_ota/start_update");
    EXPECT_EQ(r.size(), 1u) << ips[i];
    return r.empty() ? std::chrono::steady_clock::time_point{} : r[0].at;
  };
  const auto t0 = start_at(0);
  const auto t1 = start_at(1);
  const auto t2 = start_at(2);
  // (The board notes a request once it has read it, a little after the
  // client's clock started.)
  EXPECT_GE(t1 - t0, s.update_start_timeout - 100ms)
      << "the second waited for the first's time-out";
  EXPECT_GE(t2, t1);
  // The refusal freed the slot at once: the third started long before the
  // refused board's monitor gave up its WebSocket.
  EXPECT_LT(t2 - t1, 2s);
  EXPECT_TRUE(boards[3]->requests_for("/gorlen_ota/start_update").empty());
  EXPECT_FALSE(rig.board_at(ips[3])->update_outcome);
  EXPECT_EQ(rig.board_at(ips[0])->update_outcome->text, "Start failed: no answer in 300 ms");
  EXPECT_EQ(rig.board_at(ips[1])->update_outcome->text, "Start refused (HTTP 503)");
  EXPECT_EQ(rig.board_at(ips[2])->update_outcome->kind, OutcomeKind::unchanged);
  EXPECT_FALSE(boards[1]->sessions().empty()) << "the refused board is followed anyway";

  // Retry Failed: every failure again, and only those.
  EXPECT_EQ(retry_failed_updates(rig.app, rig.registry), 3u);
  ASSERT_TRUE(test::wait_for([&] { return rig.registry->running_updates() == 0; }, 15s));
  EXPECT_EQ(boards[0]->requests_for("/gorlen_ota/start_update").size(), 2u);
  EXPECT_EQ(boards[1]->requests_for("/gorlen_ota/start_update").size(), 2u);
  EXPECT_EQ(boards[2]->requests_for("/gorlen_ota/start_update").size(), 2u);
  EXPECT_TRUE(boards[3]->requests_for("/gorlen_ota/start_update").empty());
}

}  // namespace
}  // namespace tolvo::update
