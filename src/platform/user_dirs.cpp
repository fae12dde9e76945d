#include <optional>
#include <string>

#include "platform/files.hpp"

namespace tolvera::platform {

Result<std::filesystem::path> documentsFromUserDirs(std::string_view userDirs, const std::filesystem::path& home) {
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR";
    constexpr std::string_view kHomePrefix = "$HOME/";
    auto skipBlanks = [](std::string_view& s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    };
    std::optional<std::string> found;
    while (!userDirs.empty()) {
        auto end = userDirs.find('\n');
        std::string_view line = userDirs.substr(0, end);
        userDirs.remove_prefix(end == std::string_view::npos ? userDirs.size() : end + 1);

        skipBlanks(line);
        if (!line.starts_with(kKey)) continue;
        line.remove_prefix(kKey.size());
        skipBlanks(line);
        if (!line.starts_with('=')) continue;
        line.remove_prefix(1);
        skipBlanks(line);
        if (!line.starts_with('"')) continue;
        line.remove_prefix(1);

        std::string value;
        if (line.starts_with(kHomePrefix)) {
            line.remove_prefix(kHomePrefix.size());
            value = pathText(home) + "/";
        } else if (!line.starts_with('/')) {
            continue;  // the only two forms the file has; anything else would need a shell
        }
        bool bad = false;
        for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            // A control character (a NUL above all) names no folder anyone made on purpose.
            if (static_cast<unsigned char>(line[i]) < 0x20) bad = true;
            value += line[i];
        }
        if (bad) continue;
        found = std::move(value);
    }
    if (!found) return fail("no documents folder in user-dirs.dirs");
    auto path = pathFromUtf8(*found);
    if (!path || !path->is_absolute()) return fail("the documents folder in user-dirs.dirs is not absolute");
    auto normal = path->lexically_normal();
    // "$HOME/Documents/" and "$HOME/Documents" are one folder.
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace tolvera::platform
