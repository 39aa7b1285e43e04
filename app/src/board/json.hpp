// The board list as JSON: the text the page receives.
#pragma once

#include <string>
#include <vector>

#include "board/board.hpp"

namespace tolvo::board {

// Compact JSON text of a board list: the payload of "boards-updated".
[[nodiscard]] std::string boards_json_text(const std::vector<Board>& boards);
// The JSON object of one board, as it stands in that list.
[[nodiscard]] std::string board_json_text(const Board& board);

// The shortest decimal that reads back as the same float, as a double, so that
// the JSON writer prints 29.97 rather than 29.969999313354492.
[[nodiscard]] double shortest_float_as_double(float value);

}  // namespace tolvo::board
