// Texts of a board: peer text decoding, capping, the up-time text and the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvo::board {

// Seconds to a one-unit text: "Less than a minute", "1 minute", "5 hours", "2 days".
[[nodiscard]] std::string format_uptime(std::uint64_t seconds);

// A fixed-width NUL-padded text field: bytes up to the first NUL, decoded as
// UTF-8 with U+FFFD per invalid sequence, Unicode white space trimmed.
[[nodiscard]] std::string parse_c_string(std::span<const std::uint8_t> field);

// A peer's text as the page may show it: UTF-8 with U+FFFD per invalid
// sequence; control characters (C0, DEL, C1) that are white space become a
// space, the others go; bidi controls and invisible (default-ignorable)
// characters such as U+200B and U+FEFF go, so that no name can reverse the
// text around it or pass for another that looks the same. Stops once more
// than max bytes are made.
[[nodiscard]] std::string clean_peer_text(std::string_view bytes,
                                          std::size_t max = static_cast<std::size_t>(-1));

// clean_peer_text, then Unicode white space trimmed from both ends; shared by
// the binary decoders.
[[nodiscard]] std::string decode_utf8_trimmed(std::span<const std::uint8_t> bytes);

// Unicode white space trimmed from both ends of valid UTF-8 text.
[[nodiscard]] std::string trim_unicode_space(std::string_view text);

// Every text a peer sends (names, types, versions, states) is cut to this many
// bytes when it is decoded, so that one board cannot make the list large.
inline constexpr std::size_t kPeerTextMax = 256;

// clean_peer_text, cut to at most max bytes, never inside a UTF-8 sequence.
[[nodiscard]] std::string cap_peer_text(std::string_view text, std::size_t max = kPeerTextMax);

// Twelve lower-case hexadecimal digits, no separators.
[[nodiscard]] std::string mac_to_id(std::span<const std::uint8_t, 6> mac);

}  // namespace tolvo::board
