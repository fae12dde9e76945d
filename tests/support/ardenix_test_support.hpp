#pragma once

#include <string>
#include <vector>

namespace tolvera::test {

// A request file as the game's Preload output writes it: LF after the header line, CR LF after
// each call, and each of `lines` embedded on a line of its own by the line feeds the map puts
// around the text it preloads.
inline std::string preloadFile(const std::vector<std::string>& lines) {
    std::string s = "function PreloadFiles takes nothing returns nothing\n\r\n\tcall PreloadStart()\r\n";
    for (const auto& line : lines) s += "\tcall Preload( \"\n" + line + "\n\" )\r\n";
    s += "\tcall PreloadEnd( 0.0 )\r\n\nendfunction\n\n\r\n";
    return s;
}

}  // namespace tolvera::test
