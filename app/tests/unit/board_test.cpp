/*
 * Checks the text side of a board: uptime wording, decoding and cleaning of peer strings, the id
 * made from a MAC, the JSON list and the update states. Most tests are tables whose rows sit at
 * the edge of a rule. A Board is written by two routes, a JSON tree from to_json and direct text
 * from boards_json_text, and the tests hold both to the same bytes. Each test builds its own
 * values, so their order does not matter.
 */
#include "board/board.hpp"
#include "board/json.hpp"
#include "board/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board_json.hpp"
#include "test_support.hpp"

namespace tolvo::board {
namespace {

using test::to_json;

// Rows sit on both sides of the unit changes: 3599 s is still "59 minutes" and 3600 s is "1 hour".
// The remainder is dropped, so 7199 / 3600 gives 1 and 1000000 / 86400 gives 11.
TEST(FormatUptime, OneUnitRoundedDown) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "Less than a minute"}, {59, "Less than a minute"}, {60, "1 minute"},  {119, "1 minute"},
      {120, "2 minutes"},        {3599, "59 minutes"},       {3600, "1 hour"},  {7199, "1 hour"},
      {86399, "23 hours"},       {86400, "1 day"},           {172799, "1 day"}, {172800, "2 days"},
      {1000000, "11 days"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_uptime(c.seconds), c.text) << c.seconds;
  }
}

TEST(ParseCString, StopsAtNulDecodesAndTrims) {
  using Bytes = std::vector<std::uint8_t>;
  // The first NUL ends the text, so the "cd" after it is ignored, not joined on. The em space and
  // NBSP take three and two bytes, so trimming has to work on characters, not single bytes.
  const struct {
    Bytes field;
    std::string text;
  } cases[] = {
      {{'a', 'b', 0, 'c', 'd', 0, 0, 0}, "ab"},
      {{' ', ' ', 'x', ' ', ' '}, "x"},  // no NUL: the whole field
      {Bytes(8, 0), ""},
      {{'a', 0xFF, 'b', 0},
       "a\xEF\xBF\xBD"
       "b"},                                               // invalid byte -> U+FFFD
      {{0xE2, 0x80, 0x83, 'n', 0xC2, 0xA0}, "n"},          // Unicode spaces (em space, NBSP)
      {{0xC3, 0xA9, 't', 0xC3}, "\xC3\xA9t\xEF\xBF\xBD"},  // truncated sequence at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_c_string(c.field), c.text);
  }
}

TEST(CapPeerText, CutsToTheBoundOnACharacterBoundary) {
  const std::string e = "\xc3\xa9";             // é, two bytes
  const std::string euro = "\xe2\x82\xac";      // €, three bytes
  const std::string face = "\xf0\x9f\x98\x80";  // U+1F600, four bytes
  auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += s;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The counts for repeated characters are worked out for a bound of 256 bytes, so a new
  // kPeerTextMax means new counts. With "a" in front, 127 é make 1 + 254 = 255 bytes and one more
  // would end at 257. Likewise 85 € make 255, while 64 faces fill 256 exactly.
  const std::vector<Case> cases = {
      {"short text", "Gorlen X2", "Gorlen X2"},
      {"exactly the bound", std::string(kPeerTextMax, 'a'), std::string(kPeerTextMax, 'a')},
      {"one past the bound", std::string(kPeerTextMax + 1, 'a'), std::string(kPeerTextMax, 'a')},
      // "a" then é...: byte 256 is the second byte of an é, so the é goes.
      {"two-byte character across the bound", "a" + times(e, 200), "a" + times(e, 127)},
      {"three-byte character across the bound", times(euro, 100), times(euro, 85)},
      {"four-byte character across the bound", "aaa" + times(face, 100), "aaa" + times(face, 63)},
      {"four-byte character that ends at the bound", times(face, 100), times(face, 64)},
      // Not UTF-8: each stray byte is a U+FFFD, and the cut falls between them.
      {"a run of stray continuation bytes", std::string(400, '\x80'), times("\xEF\xBF\xBD", 85)},
  };
  for (const auto& c : cases) {
    const std::string capped = cap_peer_text(c.text);
    EXPECT_EQ(capped, c.expected) << c.name;
    EXPECT_LE(capped.size(), kPeerTextMax) << c.name;
  }
}

// Three treatments are told apart: invisible and direction characters vanish, white-space controls
// and line separators become a space so that words stay apart, and an invalid byte becomes U+FFFD.
// An escape sequence loses just its ESC byte, so the printable "[31m" stays.
TEST(CleanPeerText, NothingThatHidesImpersonatesOrSteersTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x8c"
  // directly before "ar" would read as \x8ca. The row with a NUL passes its length, 7, since the
  // bare literal would end at "bo".
  const std::vector<Case> cases = {
      {"plain", "board-real", "board-real"},
      {"other scripts and emoji stay", "pl\xc3\xa4tine \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80",
       "pl\xc3\xa4tine \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"},
      {"zero-width space", "board-real\xe2\x80\x8b", "board-real"},
      {"zero-width joiners and word joiner",
       "bo\xe2\x80\x8c"
       "ar\xe2\x80\x8d"
       "d\xe2\x81\xa0",
       "board"},
      {"byte order mark",
       "\xef\xbb\xbf"
       "board",
       "board"},
      {"soft hyphen", "boa\xc2\xadrd", "board"},
      {"right-to-left override", "board-\xe2\x80\xaegnp.exe", "board-gnp.exe"},
      {"bidi embeddings, marks and isolates",
       "\xe2\x80\xaa\xe2\x80\x8e"
       "a\xe2\x80\x8f\xe2\x81\xa6"
       "b\xe2\x81\xa9\xd8\x9c",
       "ab"},
      {"NUL and DEL", std::string("bo\0ard\x7f", 7), "board"},
      {"escape sequence", "\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"white-space controls become spaces",
       "a\tb\nc\rd\xc2\x85"
       "e",
       "a b c d e"},
      {"other C1 controls",
       "a\xc2\x9b"
       "31mb\xc2\x80",
       "a31mb"},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a b c"},
      {"invalid UTF-8",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_peer_text(c.text), c.expected) << c.name;
    // These rows are far below the bound, so equal results show that cap_peer_text cleans as well
    // as cuts.
    EXPECT_EQ(cap_peer_text(c.text), c.expected) << c.name;
  }
  // The binary decoders clean before they trim.
  const std::string field = "\xe2\x80\x8b \tlab-1\x1b \xe2\x80\xae";
  // Trimming first would stop at the zero-width space in front and the override behind, and
  // removing those later would leave the inner spaces. Cleaned first, the text has two spaces
  // before lab-1 and one after, which trimming can reach.
  EXPECT_EQ(
      decode_utf8_trimmed({reinterpret_cast<const std::uint8_t*>(field.data()), field.size()}),
      "lab-1");
}

TEST(MacToId, TwelveLowerCaseDigits) {
  const std::array<std::uint8_t, 6> mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  EXPECT_EQ(mac_to_id(mac), "001a2b3c4d5e");
  const std::array<std::uint8_t, 6> zero{};
  EXPECT_EQ(mac_to_id(zero), "000000000000");
}

TEST(BoardJson, FreshBoardHasAllKeysInOrderWithNulls) {
  Board b;
  b.id = "001a2b3c4d5e";
  b.hostname = "lab-1";
  b.ip = "10.0.0.5";
  // Compared as a whole string, so a renamed, moved or missing key fails here. Unset optional
  // fields keep their key and are written as null, while unset strings are written as "".
  EXPECT_EQ(boards_json_text({b}),
            R"([{"id":"001a2b3c4d5e","hostname":"lab-1","board_type":"","ip":"10.0.0.5",)"
            R"("uptime":null,"uptime_seconds":null,"firmware_version":"","update_available":false,)"
            R"("update_label":"",)"
            R"("available_firmware":null,"is_system_update":false,"update_state":null,)"
            R"("update_progress":null,"frame_rate":null,"receiving_data":null,)"
            R"("enrichment_status":"pending","live":true,"queue_position":null,)"
            R"("update_outcome":null,"mac_clash":null}])");
}

// Live: its data and up time are what the board does now.
TEST(BoardJson, LiveUnlessItsLastReadFailedOrItIsReconnecting) {
  const struct {
    const char* what;
    bool read_failed;
    std::optional<std::string> state;
    bool live;
  } cases[] = {
      {"read ok, or never read yet", false, std::nullopt, true},
      {"updating", false, "updating", true},
      {"reconnecting after its update", false, "reconnecting", false},
      {"last read failed (or given up)", true, std::nullopt, false},
      {"last read failed while starting", true, "starting", false},
  };
  for (const auto& c : cases) {
    Board b;
    b.uptime = "2 hours";
    b.receiving_data = true;
    b.last_read_failed = c.read_failed;
    b.update_state = c.state;
    // A failed read decides on its own, whatever the state: "starting" with a failed read is not
    // live. Without one, "updating" stays live and "reconnecting" does not.
    EXPECT_EQ(is_live(b), c.live) << c.what;
    EXPECT_EQ(to_json(b)["live"], c.live) << c.what;
    EXPECT_EQ(to_json(b)["uptime"], "2 hours") << c.what << ": the record keeps its values";
  }
}

TEST(BoardJson, FilledFieldsAndShortestFrameRate) {
  Board b;
  b.uptime = "2 days";
  b.uptime_seconds = 2 * 86400 + 7;
  b.update_state = "updating";
  b.update_progress = UpdateProgress{3, 10};
  b.frame_rate = 29.97f;
  b.receiving_data = true;
  b.enrichment_status = EnrichmentStatus::failed;
  const auto j = to_json(b);
  // The nearest float to 29.97 is about 29.9699993, and writing it as a double would show those
  // digits. The output must be the shortest text that reads back as the same float.
  EXPECT_EQ(j["frame_rate"].dump(), "29.97");
  EXPECT_EQ(j["update_progress"].dump(), R"({"progress":3,"total":10})");
  EXPECT_EQ(j["uptime"], "2 days");
  EXPECT_EQ(j["uptime_seconds"], 2 * 86400 + 7);
  EXPECT_EQ(j["receiving_data"], true);
  EXPECT_EQ(j["enrichment_status"], "failed");
}

TEST(BoardJson, InvalidUtf8FromTheNetworkDoesNotAbortTheDump) {
  Board b;
  b.hostname = "bad\xFF";
  // By default nlohmann's dump throws on a byte that is not valid UTF-8, so one odd host name
  // would cost the whole list. Here the byte comes out as U+FFFD.
  const std::string text = boards_json_text({b});
  EXPECT_NE(text.find("bad\xEF\xBF\xBD"), std::string::npos);
}

// The list text is written without a JSON tree; it must be exactly what the
// tree dumps, for every kind of text and number a board can hold.
TEST(BoardJson, ListTextIsWhatTheJsonTreeDumps) {
  const std::vector<std::string> texts = {
      "",
      "plain lab-1",
      "quote \" backslash \\ slash /",
      "controls \b\f\n\r\t \x01\x1f\x7f end",
      std::string("nul\0inside", 10),
      "caf\xC3\xA9 \xE2\x80\xA8 line sep, emoji \xF0\x9F\x98\x80",
      "<img src=x onerror=alert(1)>",
      "bad\xFF",
      "truncated \xE2\x82",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "beyond \xF4\x90\x80\x80",
      "\xC3\xA9t\xC3",
  };
  const std::vector<float> rates = {0.0f,         -0.0f,   29.97f, 59.94f, 1e-7f,
                                    123456789.0f, 3.4e38f, 1e-45f, -12.5f, 1.0f / 3.0f};
  std::vector<Board> boards;
  // Offsets rotate the 13 texts through the fields: board 12 has texts[12] as id and texts[0] as
  // hostname. A string field set on every board therefore meets every text once.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Board b;
    b.id = texts[i];
    b.hostname = texts[(i + 1) % texts.size()];
    b.board_type = texts[(i + 2) % texts.size()];
    b.ip = texts[(i + 3) % texts.size()];
    if (i % 2 == 0) {
      b.uptime = texts[(i + 4) % texts.size()];
      b.available_firmware = texts[(i + 5) % texts.size()];
      b.update_state = texts[(i + 6) % texts.size()];
      b.update_progress = UpdateProgress{static_cast<std::uint32_t>(i), 0xFFFFFFFFu};
      // Inside the even branch this is true for i = 0, 4, 8 and 12 and false for 2, 6 and 10; odd
      // boards leave it null, so all three forms occur.
      b.receiving_data = i % 4 == 0;
    }
    b.firmware_version = texts[(i + 7) % texts.size()];
    b.update_label = texts[(i + 8) % texts.size()];
    b.update_available = i % 3 == 0;
    b.is_system_update = i % 5 == 0;
    if (i < rates.size()) {
      b.frame_rate = rates[i];
    }
    b.enrichment_status = static_cast<EnrichmentStatus>(i % 3);
    b.last_read_failed = i % 4 == 1;
    if (i % 3 == 1) {
      b.queue_position = static_cast<std::uint32_t>(i);
      b.update_outcome =
          UpdateOutcome{static_cast<OutcomeKind>(i % 5), texts[(i + 9) % texts.size()],
                        1'767'450'000'000 + static_cast<std::int64_t>(i)};
    }
    boards.push_back(b);
  }
  // The reference output: no indent, non-ASCII characters left as they are, and invalid bytes
  // replaced instead of throwing. boards_json_text has to match each of these choices.
  const auto dumped = [](const std::vector<Board>& list) {
    return to_json(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  EXPECT_EQ(boards_json_text(boards), dumped(boards));
  EXPECT_EQ(boards_json_text({}), "[]");
  for (const auto& b : boards) {
    EXPECT_EQ(boards_json_text({b}), dumped({b})) << b.id;
  }
}

// A board is being updated from the start of an update until it reports
// "finished" or "failed"; a board with no update state is not, and the state
// is matched exactly.
TEST(UpdateStates, ABoardIsBeingUpdatedOnlyWhileItsUpdateRuns) {
  const struct {
    std::optional<std::string> state;
    bool in_progress;
  } cases[] = {
      {"queued", true},       {"starting", true},   {"started", true},     {"updating", true},
      {"reconnecting", true}, {"finished", false},  {"failed", false},     {"", false},
      {"Updating", false},    {"updating ", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.state ? "\"" + *c.state + "\"" : "no state";
    // Only the Board form can say "no state"; the string form needs a state, though it may be an
    // empty one.
    if (c.state) {
      EXPECT_EQ(is_update_state_in_progress(*c.state), c.in_progress) << name;
    }
    Board b;
    b.update_state = c.state;
    EXPECT_EQ(is_being_updated(b), c.in_progress) << name;
  }
}

}  // namespace
}  // namespace tolvo::board
