#include "registry/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "board/json.hpp"
#include "schedule.hpp"
#include "test_support.hpp"

namespace tolvo::discovery {
namespace {

using namespace std::chrono_literals;
using board::Board;
using board::EnrichmentStatus;

// The program's limits: its 60 s stale window and kMaxBoards boards.
const registry::RegistryLimits kProgramLimits = registry::registry_limits(Schedule{});

// Sets just the three fields that identify a board. The status, update and uptime fields keep
// their defaults, so a test that depends on them has to set them itself.
Board make(std::string id, std::string ip, std::string hostname = "") {
  Board b;
  b.id = std::move(id);
  b.ip = std::move(ip);
  b.hostname = std::move(hostname);
  return b;
}

// One stored entry: its key and what its record says.
struct Stored {
  std::string key;
  std::string id;
  std::string ip;
  std::string hostname;
  // Comparing whole vectors with EXPECT_EQ needs this; it covers all four fields, so a wrong key
  // and a lost host name both fail the step.
  bool operator==(const Stored&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Stored. Failed comparisons then show readable entries instead of raw bytes.
void PrintTo(const Stored& s, std::ostream* os) {
  *os << "{" << s.key << ": id " << s.id << ", ip '" << s.ip << "', host '" << s.hostname << "'}";
}

std::vector<Stored> stored(const registry::BoardMap& map) {
  std::vector<Stored> out;
  for (const auto& [key, entry] : map.entries()) {
    out.push_back({key, entry.board.id, entry.board.ip, entry.board.hostname});
  }
  std::sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) { return a.key < b.key; });
  return out;
}

TEST(UpsertBoard, KeepsOneEntryPerBoardUnderItsBestKey) {
  struct Step {
    Board seen;
    std::string key;  // the key returned
    std::vector<Stored> after;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"an mDNS key moves to the MAC key once",
       {{make("mdns-10.0.0.5", "10.0.0.5", "lab-1"),
         "mdns-10.0.0.5",
         {{"mdns-10.0.0.5", "mdns-10.0.0.5", "10.0.0.5", "lab-1"}}},
        // The host name is filled from the stored record.
        {make("001a2b3c4d5e", "10.0.0.5"),
         "001a2b3c4d5e",
         {{"001a2b3c4d5e", "001a2b3c4d5e", "10.0.0.5", "lab-1"}}},
        // A later address-only sighting keeps the MAC key; the record shows its source.
        {make("mdns-10.0.0.5", "10.0.0.5"),
         "001a2b3c4d5e",
         {{"001a2b3c4d5e", "mdns-10.0.0.5", "10.0.0.5", "lab-1"}}}}},
      {"without an address only the id matches",
       {{make("aaaaaaaaaaaa", "", "one"),
         "aaaaaaaaaaaa",
         {{"aaaaaaaaaaaa", "aaaaaaaaaaaa", "", "one"}}},
        {make("bbbbbbbbbbbb", "", "two"),
         "bbbbbbbbbbbb",
         {{"aaaaaaaaaaaa", "aaaaaaaaaaaa", "", "one"},
          {"bbbbbbbbbbbb", "bbbbbbbbbbbb", "", "two"}}},
        {make("aaaaaaaaaaaa", "", ""),
         "aaaaaaaaaaaa",
         {{"aaaaaaaaaaaa", "aaaaaaaaaaaa", "", "one"},
          {"bbbbbbbbbbbb", "bbbbbbbbbbbb", "", "two"}}}}},
      {"a move onto a key already taken replaces that entry",
       {{make("001a2b3c4d5e", "10.0.0.9", "old"),
         "001a2b3c4d5e",
         {{"001a2b3c4d5e", "001a2b3c4d5e", "10.0.0.9", "old"}}},
        {make("mdns-10.0.0.5", "10.0.0.5", "new"),
         "mdns-10.0.0.5",
         {{"001a2b3c4d5e", "001a2b3c4d5e", "10.0.0.9", "old"},
          {"mdns-10.0.0.5", "mdns-10.0.0.5", "10.0.0.5", "new"}}},
        {make("001a2b3c4d5e", "10.0.0.5"),
         "001a2b3c4d5e",
         {{"001a2b3c4d5e", "001a2b3c4d5e", "10.0.0.5", "new"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry::BoardMap map;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(registry::upsert_board(map, kProgramLimits, step.seen), step.key) << "step " << i;
      EXPECT_EQ(stored(map), step.after) << "step " << i;
    }
  }
}

TEST(UpsertBoard, EverySightingRefreshesLastSeen) {
  registry::BoardMap map;
  const auto t0 = registry::Clock::now();
  (void)registry::upsert_board(map, kProgramLimits, make("001a2b3c4d5e", "10.0.0.5"), t0);
  (void)upsert_board(map, kProgramLimits, make("001a2b3c4d5e", "10.0.0.5"), t0 + 30s);
  EXPECT_EQ(map.at("001a2b3c4d5e").last_seen, t0 + 30s);
}

// One MAC's sighting at another MAC's address: the address stays with the
// board that holds it while that board's own sightings are fresh; a board
// gone quiet under its MAC gives it up to the newcomer, which is stored under
// its own key.
TEST(UpsertBoard, AnAddressStaysWithItsBoardWhileThatBoardStillAnswers) {
  const auto t0 = registry::Clock::now();
  const registry::RegistryLimits limits{60s, registry::kMaxBoards};
  struct Step {
    registry::Clock::duration at;
    Board seen;
    std::string key;  // returned; empty: refused
    std::vector<Stored> after;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Stored real{"001a2b3c4d5e", "001a2b3c4d5e", "10.0.0.5", "real"};
  const Case cases[] = {
      {"another MAC at a fresh board's address is refused",
       {{0s, make("001a2b3c4d5e", "10.0.0.5", "real"), "001a2b3c4d5e", {real}},
        {1s, make("666666666666", "10.0.0.5", "HACKED"), "", {real}},
        {59s, make("666666666666", "10.0.0.5", "HACKED"), "", {real}}}},
      {"sightings by address alone do not keep an address for a quiet MAC",
       {{0s, make("001a2b3c4d5e", "10.0.0.5", "real"), "001a2b3c4d5e", {real}},
        // mDNS or LLDP without a MAC: it refreshes the row, not the MAC's claim.
        {30s,
         make("mdns-10.0.0.5", "10.0.0.5"),
         "001a2b3c4d5e",
         {{"001a2b3c4d5e", "mdns-10.0.0.5", "10.0.0.5", "real"}}},
        {60s,
         make("0a0b0c0d0e0f", "10.0.0.5", "new"),
         "0a0b0c0d0e0f",
         {{"0a0b0c0d0e0f", "0a0b0c0d0e0f", "10.0.0.5", "new"}}}}},
      {"the board's own sightings keep its address",
       {{0s, make("001a2b3c4d5e", "10.0.0.5", "real"), "001a2b3c4d5e", {real}},
        {50s, make("001a2b3c4d5e", "10.0.0.5"), "001a2b3c4d5e", {real}},
        {100s, make("666666666666", "10.0.0.5", "HACKED"), "", {real}}}},
      {"a newcomer known elsewhere moves onto a given-up address",
       {{0s,
         make("001a2b3c4d5e", "10.0.0.5", "old"),
         "001a2b3c4d5e",
         {{"001a2b3c4d5e", "001a2b3c4d5e", "10.0.0.5", "old"}}},
        {1s,
         make("0a0b0c0d0e0f", "10.0.0.9", "moving"),
         "0a0b0c0d0e0f",
         {{"001a2b3c4d5e", "001a2b3c4d5e", "10.0.0.5", "old"},
          {"0a0b0c0d0e0f", "0a0b0c0d0e0f", "10.0.0.9", "moving"}}},
        {61s,
         make("0a0b0c0d0e0f", "10.0.0.5"),
         "0a0b0c0d0e0f",
         {{"0a0b0c0d0e0f", "0a0b0c0d0e0f", "10.0.0.5", "moving"}}}}},
      {"the same MAC from another address keeps its row where it answers",
       {{0s, make("001a2b3c4d5e", "10.0.0.5", "real"), "001a2b3c4d5e", {real}},
        {1s, make("001a2b3c4d5e", "10.0.0.9", "HACKED"), "", {real}},
        {59s, make("001a2b3c4d5e", "10.0.0.9", "HACKED"), "", {real}}}},
      {"a MAC quiet at its address follows to a new one",
       {{0s,
         make("001a2b3c4d5e", "10.0.0.5", "lab-1"),
         "001a2b3c4d5e",
         {{"001a2b3c4d5e", "001a2b3c4d5e", "10.0.0.5", "lab-1"}}},
        {60s,
         make("001a2b3c4d5e", "10.0.0.9"),
         "001a2b3c4d5e",
         {{"001a2b3c4d5e", "001a2b3c4d5e", "10.0.0.9", "lab-1"}}}}},
      {"an address-keyed row still takes its MAC at once",
       {{0s,
         make("mdns-10.0.0.5", "10.0.0.5", "lab-1"),
         "mdns-10.0.0.5",
         {{"mdns-10.0.0.5", "mdns-10.0.0.5", "10.0.0.5", "lab-1"}}},
        {1s,
         make("001a2b3c4d5e", "10.0.0.5"),
         "001a2b3c4d5e",
         {{"001a2b3c4d5e", "001a2b3c4d5e", "10.0.0.5", "lab-1"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry::BoardMap map;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(registry::upsert_board(map, limits, step.seen, t0 + step.at), step.key)
          << "step " << i;
      EXPECT_EQ(stored(map), step.after) << "step " << i;
    }
  }
}

// A read's outcome for a board that waits to prove itself: its copy as read,
// and whether it answered.
std::optional<std::string> prove(registry::Registry& registry, const std::string& key,
                                 bool answered) {
  auto copy = registry.begin_proof(key, 4);
  EXPECT_TRUE(copy) << key;
  if (!copy) {
    return std::nullopt;
  }
  copy->enrichment_status = answered ? EnrichmentStatus::ok : EnrichmentStatus::failed;
  return registry.end_proof(key, std::move(*copy), answered);
}

// A read of a stored row, begun at began.
void read_row(registry::Registry& registry, const std::string& key, bool answered,
              registry::Clock::time_point began, registry::Clock::time_point at) {
  auto copy = registry.board(key);
  ASSERT_TRUE(copy) << key;
  if (answered) {
    copy->enrichment_status = EnrichmentStatus::ok;
  }
  registry.merge_enriched_into(key, std::move(*copy), answered ? std::optional(at) : std::nullopt,
                               began);
}

// At its limit the registry lets new boards wait in a small set; one that
// answers its read takes the place of the row longest without an answer
// (never one whose last read answered); one that does not is set aside for a
// while. The count of boards set aside is what the footer shows.
TEST(UpsertBoard, AFullRegistryAdmitsBoardsThatAnswerInThePlaceOfOnesThatDoNot) {
  registry::Registry registry(registry::RegistryLimits{60s, 3});
  const auto t0 = registry::Clock::now();
  for (const char* id : {"aaaaaaaaaaa1", "aaaaaaaaaaa2"}) {
    EXPECT_TRUE(registry.upsert(make(id, ""), t0).stored());
  }
  Board by_address = make("mdns-10.0.0.3", "10.0.0.3", "by-address");
  by_address.enrichment_status = EnrichmentStatus::ok;
  EXPECT_TRUE(registry.upsert(by_address, t0).stored());
  EXPECT_EQ(registry.refused_full(), 0u);

  // Rows 1 and 2 answer their reads; the address-keyed one was stored as read.
  read_row(registry, "aaaaaaaaaaa1", true, t0, t0 + 1s);
  read_row(registry, "aaaaaaaaaaa2", false, t0, t0 + 1s);

  const auto waits = registry.upsert(make("bbbbbbbbbbbb", "10.0.0.9", "new"), t0 + 2s);
  EXPECT_EQ(waits.refused, registry::Refusal::proving);
  EXPECT_EQ(waits.key, "bbbbbbbbbbbb");
  EXPECT_TRUE(registry.is_pending("bbbbbbbbbbbb"));
  EXPECT_FALSE(registry.board("bbbbbbbbbbbb"));
  EXPECT_EQ(registry::board_count(registry), 3u);
  // Read once at a time.
  ASSERT_TRUE(registry.begin_proof("bbbbbbbbbbbb", 4));
  EXPECT_FALSE(registry.begin_proof("bbbbbbbbbbbb", 4));
  EXPECT_FALSE(registry.end_proof("bbbbbbbbbbbb", make("bbbbbbbbbbbb", "10.0.0.9", "new"), true));
  // It took the place of the row whose last read failed.
  EXPECT_EQ(registry.board("bbbbbbbbbbbb")->hostname, "new");
  EXPECT_FALSE(registry.board("aaaaaaaaaaa2"));
  EXPECT_EQ(registry::board_count(registry), 3u);
  EXPECT_EQ(registry.refused_full(), 1u);  // the displaced one

  // Every row answers now: one that answers too waits, never displacing them.
  read_row(registry, "mdns-10.0.0.3", true, t0 + 3s, t0 + 3s);
  EXPECT_EQ(registry.upsert(make("cccccccccccc", "10.0.0.8"), t0 + 4s).refused,
            registry::Refusal::proving);
  EXPECT_FALSE(prove(registry, "cccccccccccc", true));
  EXPECT_FALSE(registry.board("cccccccccccc"));
  // One that does not answer is set aside: not read again for a while.
  EXPECT_EQ(registry.upsert(make("dddddddddddd", "10.0.0.7"), t0 + 4s).refused,
            registry::Refusal::proving);
  EXPECT_FALSE(prove(registry, "dddddddddddd", false));
  EXPECT_EQ(registry.upsert(make("dddddddddddd", "10.0.0.7"), t0 + 5s).refused,
            registry::Refusal::set_aside);
  EXPECT_EQ(registry.refused_full(), 3u);
  EXPECT_EQ(registry::board_count(registry), 3u);

  // Known boards are still seen, and an address-keyed one still takes its MAC.
  EXPECT_TRUE(registry.upsert(make("aaaaaaaaaaa1", "", "renamed"), t0 + 6s).stored());
  EXPECT_EQ(registry.board("aaaaaaaaaaa1")->hostname, "renamed");
  EXPECT_EQ(registry.upsert(make("eeeeeeeeeeee", "10.0.0.3"), t0 + 6s).key, "eeeeeeeeeeee");
  EXPECT_EQ(registry::board_count(registry), 3u);

  // Room again once a board is pruned: the count starts again.
  (void)registry.upsert(make("aaaaaaaaaaa1", ""), t0 + 62s);
  (void)registry.upsert(make("eeeeeeeeeeee", "10.0.0.3"), t0 + 62s);
  EXPECT_FALSE(registry::prune_stale_boards(registry, t0 + 62s, 60s));
  EXPECT_EQ(registry::board_count(registry), 2u);
  EXPECT_EQ(registry.refused_full(), 0u);
  EXPECT_TRUE(registry.upsert(make("ffffffffffff", "10.0.0.9", "new"), t0 + 62s).stored());
}

// Only a few boards wait at once. A newcomer takes the place of one that did
// not answer, else of the one waiting longest, and is read first: a flood of
// boards that never answer cannot keep a real one out of the set.
TEST(UpsertBoard, TheSetOfWaitingBoardsIsBoundedAndTheLatestIsReadFirst) {
  registry::Registry registry(registry::RegistryLimits{60s, 1});
  const auto t0 = registry::Clock::now();
  EXPECT_TRUE(registry.upsert(make("aaaaaaaaaaaa", "10.1.0.1"), t0).stored());
  for (std::size_t i = 0; i < registry::kMaxPending; ++i) {
    EXPECT_EQ(registry
                  .upsert(make("b" + std::to_string(1000 + i), "10.2.0.1"),
                          t0 + std::chrono::milliseconds(i))
                  .refused,
              registry::Refusal::proving);
  }
  EXPECT_FALSE(prove(registry, "b1001", false));  // set aside
  const auto late = t0 + 1s;
  EXPECT_EQ(registry.upsert(make("cccccccccccc", "10.3.0.1"), late).refused,
            registry::Refusal::proving);
  EXPECT_FALSE(registry.is_pending("b1001"));
  EXPECT_EQ(registry.upsert(make("dddddddddddd", "10.4.0.1"), late + 1ms).refused,
            registry::Refusal::proving);
  EXPECT_FALSE(registry.is_pending("b1000"));
  EXPECT_TRUE(registry.is_pending("b1002"));
  // Every reader busy: the free one takes the latest to come.
  ASSERT_TRUE(registry.begin_proof("b1002", 1));
  EXPECT_FALSE(registry.begin_proof("cccccccccccc", 1));
  EXPECT_FALSE(registry.end_proof("b1002", make("b1002", "10.2.0.1"), false));
  const auto next = registry.next_proof();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, "dddddddddddd");
  // Waiting boards not sighted again go with the stale window.
  (void)registry.upsert(make("aaaaaaaaaaaa", "10.1.0.1"), t0 + 62s);
  EXPECT_FALSE(registry::prune_stale_boards(registry, t0 + 62s, 60s));
  EXPECT_FALSE(registry.is_pending("b1003"));
}

// A MAC listed at one address and announced from another: the row stays
// until reads tell. The new address must answer; then the row's own address
// decides: it answers too, and both are listed with the clash named on each
// (until one stops answering), or it does not, and the row moves.
TEST(UpsertBoard, ASecondAddressOfAMacIsAMoveOrAClashAsTheReadsTell) {
  const std::string mac = "001a2b3c4d5e";
  const std::string second = mac + "@10.0.0.9";
  struct Case {
    const char* what;
    bool second_answers;
    bool first_answers;
  };
  for (const Case c :
       {Case{"a peer that does not answer", false, false}, Case{"a board that moved", true, false},
        Case{"two boards, one MAC", true, true}}) {
    SCOPED_TRACE(c.what);
    registry::Registry registry(registry::RegistryLimits{60s, registry::kMaxBoards});
    const auto t0 = registry::Clock::now();
    ASSERT_TRUE(registry.upsert(make(mac, "10.0.0.5", "lab-1"), t0).stored());
    const auto held = registry.upsert(make(mac, "10.0.0.9", "lab-1b"), t0 + 1s);
    ASSERT_EQ(held.refused, registry::Refusal::proving);
    ASSERT_EQ(held.key, second);
    EXPECT_EQ(registry.board(mac)->ip, "10.0.0.5");

    const auto rival = prove(registry, second, c.second_answers);
    if (!c.second_answers) {
      EXPECT_FALSE(rival);
      EXPECT_EQ(registry.upsert(make(mac, "10.0.0.9", "HACKED"), t0 + 2s).refused,
                registry::Refusal::set_aside);
      EXPECT_EQ(registry::board_count(registry), 1u);
      EXPECT_EQ(registry.board(mac)->hostname, "lab-1");
      EXPECT_FALSE(registry.board(mac)->mac_clash);
      continue;
    }
    ASSERT_EQ(rival, mac);
    read_row(registry, mac, c.first_answers, t0 + 1s, t0 + 2s);
    registry.settle_contender(second, c.first_answers);
    if (!c.first_answers) {
      EXPECT_EQ(registry::board_count(registry), 1u);
      EXPECT_EQ(registry.board(mac)->ip, "10.0.0.9");
      EXPECT_EQ(registry.board(mac)->hostname, "lab-1b");
      EXPECT_FALSE(registry.board(mac)->mac_clash);
      continue;
    }
    ASSERT_EQ(registry::board_count(registry), 2u);
    EXPECT_EQ(registry.board(mac)->mac_clash, "10.0.0.9");
    EXPECT_EQ(registry.board(second)->mac_clash, "10.0.0.5");
    EXPECT_EQ(registry.board(second)->id, mac);
    // Each address's sightings refresh its own row, and the clash stays.
    EXPECT_EQ(registry.upsert(make(mac, "10.0.0.9", "lab-1b"), t0 + 3s).key, second);
    EXPECT_EQ(registry.upsert(make(mac, "10.0.0.5", "lab-1"), t0 + 3s).key, mac);
    EXPECT_EQ(registry.board(second)->mac_clash, "10.0.0.5");
    EXPECT_EQ(registry.board(mac)->mac_clash, "10.0.0.9");
    // The second stops answering: its row goes, and the clash with it.
    read_row(registry, second, false, t0 + 4s, t0 + 5s);
    EXPECT_FALSE(registry.board(second));
    EXPECT_FALSE(registry.board(mac)->mac_clash);
    EXPECT_EQ(registry::board_count(registry), 1u);
  }
}

// The first row of a clashing pair that stops answering gives its MAC's key
// to where the other answers; a pruned one takes the clash with it.
TEST(UpsertBoard, AClashEndsWithEitherRow) {
  const std::string mac = "001a2b3c4d5e";
  const std::string second = mac + "@10.0.0.9";
  for (const bool pruned : {false, true}) {
    SCOPED_TRACE(pruned ? "the first pruned" : "the first silent");
    registry::Registry registry(registry::RegistryLimits{60s, registry::kMaxBoards});
    const auto t0 = registry::Clock::now();
    ASSERT_TRUE(registry.upsert(make(mac, "10.0.0.5", "lab-1"), t0).stored());
    ASSERT_EQ(registry.upsert(make(mac, "10.0.0.9", "lab-1b"), t0 + 1s).key, second);
    ASSERT_EQ(prove(registry, second, true), mac);
    read_row(registry, mac, true, t0 + 1s, t0 + 2s);
    registry.settle_contender(second, true);
    ASSERT_EQ(registry::board_count(registry), 2u);
    if (pruned) {
      (void)registry.upsert(make(mac, "10.0.0.9", "lab-1b"), t0 + 62s);
      EXPECT_FALSE(registry::prune_stale_boards(registry, t0 + 62s, 60s));
      ASSERT_TRUE(registry.board(second));
      EXPECT_FALSE(registry.board(second)->mac_clash);
      EXPECT_FALSE(registry.board(mac));
      continue;
    }
    read_row(registry, mac, false, t0 + 3s, t0 + 4s);
    ASSERT_EQ(registry::board_count(registry), 1u);
    EXPECT_EQ(registry.board(mac)->ip, "10.0.0.9");
    EXPECT_FALSE(registry.board(mac)->mac_clash);
    EXPECT_FALSE(registry.board(second));
  }
}

// A read that began before a sighting never overwrites what the sighting
// brought: the read of an address the board has left is dropped.
TEST(MergeEnriched, AReadNeverOverwritesANewerSighting) {
  registry::Registry registry(registry::RegistryLimits{60s, registry::kMaxBoards});
  const std::string mac = "001a2b3c4d5e";
  const auto t0 = registry::Clock::now();
  ASSERT_TRUE(registry.upsert(make(mac, "10.0.0.5", "lab-1"), t0).stored());
  const auto old_copy = registry.board(mac);
  // The board moves while the read of its old address is on its way (its
  // own sightings there stale, so the move is taken at once).
  ASSERT_EQ(registry.upsert(make(mac, "10.0.0.9", "lab-1"), t0 + 61s).key, mac);
  Board read = *old_copy;
  read.enrichment_status = EnrichmentStatus::ok;
  read.frame_rate = 25.0F;
  registry.merge_enriched_into(mac, read, t0 + 61s, t0 + 60s);
  EXPECT_EQ(registry.board(mac)->ip, "10.0.0.9");
  EXPECT_FALSE(registry.board(mac)->frame_rate);

  // Renamed at the same address while read: the name stays, the read counts.
  ASSERT_EQ(registry.upsert(make(mac, "10.0.0.9", "lab-renamed"), t0 + 63s).key, mac);
  read.ip = "10.0.0.9";
  registry.merge_enriched_into(mac, read, t0 + 63s, t0 + 62s);
  EXPECT_EQ(registry.board(mac)->hostname, "lab-renamed");
  EXPECT_EQ(registry.board(mac)->frame_rate, 25.0F);
  // A read begun after the sighting is taken whole.
  read.hostname = "";
  read.frame_rate = 30.0F;
  registry.merge_enriched_into(mac, read, t0 + 65s, t0 + 64s);
  EXPECT_EQ(registry.board(mac)->frame_rate, 30.0F);
}

TEST(MergeEnriched, FillsEmptyTextsAndTakesTheRestFromTheFreshRecord) {
  Board existing = make("x", "10.0.0.5", "lab-1");
  existing.board_type = "Gorlen X2";
  existing.firmware_version = "2.4.0";
  existing.uptime = "1 hour";
  existing.frame_rate = 25.0f;
  Board fresh = make("y", "10.0.0.6");
  const Board m = registry::merge_enriched(existing, fresh);
  EXPECT_EQ(m.hostname, "lab-1");
  EXPECT_EQ(m.board_type, "Gorlen X2");
  EXPECT_EQ(m.firmware_version, "2.4.0");
  EXPECT_EQ(m.id, "y");
  EXPECT_EQ(m.ip, "10.0.0.6");
  EXPECT_FALSE(m.uptime);  // no value in the fresh record wins
  EXPECT_FALSE(m.frame_rate);
}

TEST(MergeEnriched, RunningUpdateRules) {
  struct Case {
    const char* what;
    std::optional<std::string> stored_state;
    EnrichmentStatus fresh_status;
    bool fresh_offers_update;
    std::optional<std::string> state;
    bool keeps_progress;
    bool update_available;
  };
  const Case cases[] = {
      {"failed read -> reconnecting", "updating", EnrichmentStatus::failed, true, "reconnecting",
       true, false},
      {"ok, nothing offered -> over", "updating", EnrichmentStatus::ok, false, std::nullopt, false,
       false},
      {"ok, still offered -> kept", "started", EnrichmentStatus::ok, true, "started", true, false},
      {"pending -> kept", "starting", EnrichmentStatus::pending, false, "starting", true, false},
      {"not updating -> fresh as is", "finished", EnrichmentStatus::ok, true, std::nullopt, false,
       true},
  };
  for (const auto& c : cases) {
    Board stored = make("x", "10.0.0.5");
    stored.update_state = c.stored_state;
    stored.update_progress = board::UpdateProgress{4, 10};
    Board fresh = make("x", "10.0.0.5");
    fresh.enrichment_status = c.fresh_status;
    fresh.update_available = c.fresh_offers_update;
    const Board m = registry::merge_enriched(stored, fresh);
    EXPECT_EQ(m.update_state, c.state) << c.what;
    EXPECT_EQ(m.update_progress.has_value(), c.keeps_progress) << c.what;
    EXPECT_EQ(m.update_available, c.update_available) << c.what;
  }
}

TEST(MergeEnriched, AnUpdateInProgressKeepsItsFieldsWhateverTheReadSays) {
  // Every read an enrichment or a sighting can bring while the board restarts.
  struct Case {
    const char* what;
    std::optional<std::string> stored_state;
    EnrichmentStatus fresh_status;
    bool fresh_offers_update;
  };
  const Case cases[] = {
      {"failed read while reconnecting", "reconnecting", EnrichmentStatus::failed, false},
      {"ok read of a board that keeps its old status", "reconnecting", EnrichmentStatus::ok, false},
      {"restarting board still offering the update", "finished", EnrichmentStatus::ok, true},
      {"sighting while starting", "starting", EnrichmentStatus::pending, false},
      {"ok read while updating", "updating", EnrichmentStatus::ok, false},
  };
  const registry::UpdateSet updates = {"10.0.0.5"};
  for (const auto& c : cases) {
    Board stored = make("x", "10.0.0.5");
    stored.update_state = c.stored_state;
    stored.update_progress = board::UpdateProgress{4, 10};
    stored.update_label = "Update to 2.5.0";
    Board fresh = make("x", "10.0.0.5");
    fresh.enrichment_status = c.fresh_status;
    fresh.update_available = c.fresh_offers_update;
    fresh.update_label = c.fresh_offers_update ? "Update to 2.5.0" : "";
    fresh.uptime = "1 minute";
    const Board m = registry::merge_enriched(stored, fresh, updates);
    EXPECT_EQ(m.update_state, c.stored_state) << c.what;
    EXPECT_EQ(m.update_progress, stored.update_progress) << c.what;
    EXPECT_FALSE(m.update_available) << c.what;
    EXPECT_EQ(m.update_label, "Update to 2.5.0") << c.what;
    EXPECT_EQ(m.uptime, "1 minute") << c.what << ": the other fields are the read's";
    EXPECT_EQ(m.enrichment_status, c.fresh_status) << c.what;
    // Without a running update the ordinary rule applies.
    EXPECT_EQ(registry::merge_enriched(stored, fresh, registry::UpdateSet{"10.0.0.6"}),
              registry::merge_enriched(stored, fresh))
        << c.what;
  }
}

// A re-sighting starts a read; until that read ends, a board read before
// keeps what its reads found, so its row and the count of offers do not
// flicker at every announcement. Only a board never read shows as pending.
TEST(UpsertBoard, ASightingWithoutAReadKeepsWhatTheLastReadFound) {
  struct Case {
    const char* what;
    EnrichmentStatus stored_status;
    EnrichmentStatus seen_status;  // pending: a presence announcement
    bool keeps;
  };
  const Case cases[] = {
      {"announcement of a board read ok", EnrichmentStatus::ok, EnrichmentStatus::pending, true},
      {"announcement of a board whose read failed", EnrichmentStatus::failed,
       EnrichmentStatus::pending, true},
      {"announcement before the first read ended", EnrichmentStatus::pending,
       EnrichmentStatus::pending, false},
      {"a sighting that is a read (mDNS, LLDP) is taken as it is", EnrichmentStatus::ok,
       EnrichmentStatus::ok, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry::BoardMap map;
    Board read = make("001a2b3c4d5e", "10.0.0.5", "lab-1");
    read.enrichment_status = c.stored_status;
    read.last_read_failed = c.stored_status == EnrichmentStatus::failed;
    read.firmware_version = "2.4.0";
    read.uptime = "2 hours";
    read.uptime_seconds = 7200;
    read.frame_rate = 30.0f;
    read.receiving_data = true;
    read.update_available = true;
    read.update_label = "Update to 2.5.0";
    read.available_firmware = "2.5.0";
    (void)registry::upsert_board(map, kProgramLimits, read);

    Board seen = make("001a2b3c4d5e", "10.0.0.5", "lab-1");
    seen.firmware_version = "2.4.1";
    seen.enrichment_status = c.seen_status;
    const Board expected = c.keeps ? [&] {
      Board b = read;
      b.firmware_version = "2.4.1";  // what the sighting itself says is new
      return b;
    }()
                                   : registry::merge_enriched(read, seen);
    (void)registry::upsert_board(map, kProgramLimits, seen);
    EXPECT_EQ(map.at("001a2b3c4d5e").board, expected);
    EXPECT_EQ(board::is_live(map.at("001a2b3c4d5e").board), !expected.last_read_failed);
  }
}

TEST(UpsertBoard, ASightingOfABoardBeingUpdatedKeepsItsUpdateFields) {
  registry::Registry registry(kProgramLimits);
  (void)registry.upsert(make("001a2b3c4d5e", "10.0.0.5", "lab-1"));
  ASSERT_EQ(registry.queue_update("10.0.0.5"), registry::Registry::UpdateStart::queued);
  ASSERT_EQ(registry.take_starts().size(), 1u);
  ASSERT_TRUE(registry.set_update_state("10.0.0.5", "reconnecting", 100, 100));
  // An mDNS or LLDP confirmation: already "ok", no update offered any more.
  Board seen = make("mdns-10.0.0.5", "10.0.0.5", "lab-1");
  seen.enrichment_status = EnrichmentStatus::ok;
  const auto stored = registry.upsert(seen);
  EXPECT_EQ(stored.key, "001a2b3c4d5e");
  EXPECT_TRUE(stored.address_known);
  EXPECT_EQ(registry.board("001a2b3c4d5e")->update_state, "reconnecting");

  // Without a running update the sighting's rule applies: "ok" with nothing
  // offered ends the "reconnecting".
  registry.end_update("10.0.0.5");
  ASSERT_TRUE(registry.set_update_state("10.0.0.5", "reconnecting", 100, 100));
  (void)registry.upsert(seen);
  EXPECT_FALSE(registry.board("001a2b3c4d5e")->update_state);
}

// Two runners at most: what each request and each ended run leads to.
TEST(EnrichmentQueue, OneRunPerKeyOneMoreForWhatCameMeanwhileTheRestWaitInOrder) {
  registry::Registry registry(kProgramLimits);
  const auto counts = [&] {
    const auto n = registry.enrichment_counts();
    return std::vector<std::size_t>{n.active, n.waiting, n.runners};
  };
  EXPECT_TRUE(registry.request_enrichment("a", 2)) << "a free runner: start one";
  EXPECT_FALSE(registry.request_enrichment("a", 2)) << "a runs: once more afterwards";
  EXPECT_FALSE(registry.request_enrichment("a", 2));
  EXPECT_TRUE(registry.request_enrichment("b", 2));
  EXPECT_FALSE(registry.request_enrichment("c", 2)) << "no runner free: c waits";
  EXPECT_FALSE(registry.request_enrichment("d", 2));
  EXPECT_FALSE(registry.request_enrichment("c", 2)) << "waits once";
  EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 2, 2}));

  EXPECT_EQ(registry.next_enrichment("a"), "a") << "asked for while it ran";
  EXPECT_EQ(registry.next_enrichment("a"), "c") << "then the first waiting key";
  EXPECT_EQ(registry.next_enrichment("b"), "d");
  EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 0, 2}));
  EXPECT_EQ(registry.next_enrichment("c"), std::nullopt) << "nothing left: the runner goes";
  EXPECT_EQ(registry.next_enrichment("d"), std::nullopt);
  EXPECT_EQ(counts(), (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_TRUE(registry.request_enrichment("a", 2));
  EXPECT_TRUE(registry.request_enrichment("b", 2));
  EXPECT_FALSE(registry.request_enrichment("c", 2)) << "a key that ran waits again";
  EXPECT_EQ(registry.next_enrichment("b"), "c");
}

TEST(UpdateOperations, OneUpdatePerBoardAndItsEndClearsIt) {
  registry::Registry registry(kProgramLimits);
  (void)registry.upsert(make("a", "10.0.0.5", "lab-1"));
  EXPECT_EQ(registry.queue_update("10.0.0.9"), registry::Registry::UpdateStart::not_found);
  EXPECT_EQ(registry.queue_update("10.0.0.5"), registry::Registry::UpdateStart::queued);
  EXPECT_EQ(registry.board("a")->update_state, "queued");
  EXPECT_EQ(registry.board("a")->queue_position, 1u);
  ASSERT_EQ(registry.take_starts().size(), 1u);
  EXPECT_EQ(registry.board("a")->update_state, "starting");
  EXPECT_EQ(registry.board("a")->update_progress, (board::UpdateProgress{0, 100}));
  EXPECT_FALSE(registry.board("a")->queue_position);
  EXPECT_EQ(registry.queue_update("10.0.0.5"), registry::Registry::UpdateStart::already_running);
  EXPECT_EQ(registry.running_updates(), 1u);

  EXPECT_EQ(registry.mark_reconnecting("10.0.0.5"), (board::UpdateProgress{0, 100}));
  ASSERT_TRUE(registry.set_update_state("10.0.0.5", "updating", 7, 9));
  EXPECT_EQ(registry.mark_reconnecting("10.0.0.5"), (board::UpdateProgress{7, 9}));
  EXPECT_EQ(registry.board("a")->update_state, "reconnecting");
  EXPECT_FALSE(registry.set_update_state("10.0.0.9", "updating", 1, 2));
  EXPECT_EQ(registry.mark_reconnecting("10.0.0.9"), (board::UpdateProgress{0, 100}));

  const auto later = registry::Clock::now() + 1h;
  registry.end_update("10.0.0.5", [&](registry::BoardEntry& e) { e.last_seen = later; });
  EXPECT_EQ(registry.running_updates(), 0u);
  EXPECT_FALSE(registry.board("a")->update_state);
  EXPECT_FALSE(registry.board("a")->update_progress);
  EXPECT_EQ(registry.entry("a")->last_seen, later);
  EXPECT_EQ(registry.queue_update("10.0.0.5"), registry::Registry::UpdateStart::queued);
}

std::vector<std::string> names(const std::vector<Board>& boards) {
  std::vector<std::string> out;
  for (const auto& b : boards) {
    out.push_back(b.hostname);
  }
  return out;
}

TEST(GetBoards, SortsByUnicodeLowerCaseBytewise) {
  auto registry = registry::new_registry(kProgramLimits);
  {
    int i = 0;
    // "Émile" lower-cases to "émile" (0xC3 0xA9...), which sorts after every ASCII letter;
    // "ÀB" vs "àa": the full mapping is applied before comparing.
    for (const char* name : {"beta", "Alpha", "\xC3\x89mile", "alpha2", "",
                             "\xC3\x80"
                             "B",
                             "\xC3\xA0"
                             "a"}) {
      (void)registry->upsert(make("id" + std::to_string(i++), "", name));
    }
  }
  EXPECT_EQ(names(registry::get_boards(*registry)),
            (std::vector<std::string>{"", "Alpha", "alpha2", "beta",
                                      "\xC3\xA0"
                                      "a",
                                      "\xC3\x80"
                                      "B",
                                      "\xC3\x89mile"}));
}

TEST(GetBoards, EmptyRegistryGivesEmptyList) {
  auto registry = registry::new_registry(kProgramLimits);
  EXPECT_TRUE(registry::get_boards(*registry).empty());
  EXPECT_EQ(registry::board_count(*registry), 0u);
}

// The list's text is made once per change and shared until the next; a
// sighting that changes nothing shown (only last_seen) keeps it.
TEST(GetBoards, TheListTextIsMadeOncePerChange) {
  registry::Registry registry(kProgramLimits);
  const auto t0 = registry::Clock::now();
  (void)registry.upsert(make("aaaaaaaaaaaa", "10.0.0.1", "one"), t0);
  const auto first = registry.boards_json();
  EXPECT_EQ(registry.boards_json(), first) << "nothing changed: the same text";
  (void)registry.upsert(make("aaaaaaaaaaaa", "10.0.0.1", "one"), t0 + 1s);
  EXPECT_EQ(registry.boards_json(), first) << "seen again, nothing to show";
  EXPECT_EQ(registry.entry("aaaaaaaaaaaa")->last_seen, t0 + 1s);

  (void)registry.upsert(make("bbbbbbbbbbbb", "10.0.0.2", "two"), t0);
  const auto second = registry.boards_json();
  EXPECT_NE(second, first);
  EXPECT_EQ(*second, board::boards_json_text(registry::get_boards(registry)));
  ASSERT_TRUE(registry.set_update_state("10.0.0.2", "updating", 1, 2));
  EXPECT_NE(registry.boards_json(), second);
  EXPECT_EQ(*registry.boards_json(), board::boards_json_text(registry::get_boards(registry)));
}

// Whatever the sequence of sightings, address changes, updates and prunes,
// the index by address and the shared text agree with the map itself.
TEST(Registry, TheAddressIndexAndTheListTextFollowEveryChange) {
  registry::Registry registry(registry::RegistryLimits{60s, 40});
  std::mt19937 rng(2405);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto ip = [](int i) { return i == 0 ? std::string() : "10.0.0." + std::to_string(i); };
  auto now = registry::Clock::now();
  for (int step = 0; step < 5000; ++step) {
    now += 100ms;
    const std::string mac = "0000000000" + std::to_string(10 + pick(60));
    switch (pick(7)) {
      case 0:
      case 1:
        (void)registry.upsert(make(mac, ip(pick(30)), "n" + std::to_string(pick(5))), now);
        break;
      case 2:
        (void)registry.upsert(make("mdns-" + ip(1 + pick(29)), ip(1 + pick(29))), now);
        break;
      case 3: {
        Board enriched = make(mac, ip(pick(30)));  // enrichment may move the address
        enriched.enrichment_status = EnrichmentStatus::ok;
        registry.merge_enriched_into(mac, enriched, now, now - 50ms * pick(3));
        break;
      }
      case 4:  // the reads of waiting boards, however they come out
        for (const auto& key : {mac, mac + "@" + ip(1 + pick(29))}) {
          if (auto copy = registry.begin_proof(key, 4)) {
            if (auto rival = registry.end_proof(key, *copy, pick(2) == 0)) {
              registry.settle_contender(key, pick(2) == 0);
            }
          }
        }
        break;
      case 5:
        (void)registry.set_update_state(ip(1 + pick(29)), "updating", 1, 2);
        break;
      default:
        (void)registry::prune_stale_boards(registry, now, 3s);
        break;
    }
    if (step % 50 != 0) {
      continue;
    }
    SCOPED_TRACE("step " + std::to_string(step));
    const auto boards = registry::get_boards(registry);
    ASSERT_LE(boards.size(), 40u);
    EXPECT_EQ(*registry.boards_json(), board::boards_json_text(boards));
    for (int i = 1; i < 30; ++i) {
      const auto at = registry.entry_at(ip(i));
      const bool listed =
          std::any_of(boards.begin(), boards.end(), [&](const Board& b) { return b.ip == ip(i); });
      ASSERT_EQ(at.has_value(), listed) << ip(i);
      if (at) {
        EXPECT_EQ(at->board.ip, ip(i));
      }
    }
  }
}

TEST(UnicodeLower, FullMappingIndependentOfLocale) {
  EXPECT_EQ(registry::unicode_lower("ABC"), "abc");
  EXPECT_EQ(registry::unicode_lower("I"), "i");                 // not the Turkish dotless i
  EXPECT_EQ(registry::unicode_lower("\xC4\xB0"), "i\xCC\x87");  // İ -> i + combining dot
  EXPECT_EQ(registry::unicode_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ -> σα
}

TEST(PruneStaleBoards, SixtySecondBoundary) {
  const auto now = registry::Clock::now();
  const struct {
    registry::Clock::duration age;
    bool stays;
  } cases[] = {{0s, true}, {59s, true}, {59900ms, true}, {60s, false}, {61s, false}};
  for (const auto& c : cases) {
    auto registry = registry::new_registry(kProgramLimits);
    (void)registry->upsert(make("keep", "10.0.0.1"), now);
    (void)registry->upsert(make("probe", "10.0.0.2"), now - c.age);
    EXPECT_FALSE(registry::prune_stale_boards(*registry, now, Schedule{}.stale_after));
    EXPECT_EQ(registry::board_count(*registry), c.stays ? 2u : 1u)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count();
  }
}

TEST(PruneStaleBoards, TrueOnlyWhenTheLastEntryGoes) {
  const auto now = registry::Clock::now();
  auto registry = registry::new_registry(kProgramLimits);
  EXPECT_FALSE(
      registry::prune_stale_boards(*registry, now, Schedule{}.stale_after));  // already empty
  (void)registry->upsert(make("a", "10.0.0.1"), now - 70s);
  (void)registry->upsert(make("b", "10.0.0.2"), now - 65s);
  EXPECT_TRUE(registry::prune_stale_boards(*registry, now, Schedule{}.stale_after));
  EXPECT_EQ(registry::board_count(*registry), 0u);
  EXPECT_FALSE(registry::prune_stale_boards(*registry, now, Schedule{}.stale_after));
}

TEST(PruneStaleBoards, ABoardRestartingForItsUpdateStays) {
  registry::Registry registry(kProgramLimits);
  const auto t0 = registry::Clock::now();
  (void)registry.upsert(make("a", "10.0.0.5"), t0);
  (void)registry.upsert(make("b", "10.0.0.6"), t0);
  ASSERT_EQ(registry.queue_update("10.0.0.5"), registry::Registry::UpdateStart::queued);
  EXPECT_FALSE(registry::prune_stale_boards(registry, t0 + 120s, Schedule{}.stale_after));
  EXPECT_EQ(registry.keys(), std::vector<std::string>{"a"});
  registry.end_update("10.0.0.5");
  EXPECT_TRUE(registry::prune_stale_boards(registry, t0 + 120s, Schedule{}.stale_after));
}

TEST(PruneStaleBoards, ScaledLimit) {
  const auto now = registry::Clock::now();
  auto registry = registry::new_registry(kProgramLimits);
  (void)registry->upsert(make("a", "10.0.0.1"), now - 599ms);
  EXPECT_FALSE(registry::prune_stale_boards(*registry, now, 600ms));
  EXPECT_EQ(registry::board_count(*registry), 1u);
  EXPECT_TRUE(registry::prune_stale_boards(*registry, now + 1ms, 600ms));
}

}  // namespace
}  // namespace tolvo::discovery
