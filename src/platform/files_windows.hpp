#pragma once

// The decisions of the Windows file seam that real machines make and Wine cannot show: what an
// entry is from its attributes and reparse tag, and the form of a long path; and the system calls
// it makes, for tests to stand in for. Windows build only.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/files.hpp"

namespace tolvera::platform {

// The system calls the file seam makes. A test puts its own in for what Wine cannot make (a cloud
// placeholder's reparse point, a scanner's sharing or lock violation, a name pending deletion) and
// to see what reaches the system (the long path form), and puts `FileCalls{}` back after.
struct FileCalls {
    decltype(&CreateFileW) createFile = CreateFileW;
    decltype(&GetFileInformationByHandle) fileInformation = GetFileInformationByHandle;
    decltype(&GetFileInformationByHandleEx) fileInformationEx = GetFileInformationByHandleEx;
    decltype(&MoveFileExW) moveFile = MoveFileExW;
    decltype(&DeleteFileW) deleteFile = DeleteFileW;
    decltype(&RemoveDirectoryW) removeDirectory = RemoveDirectoryW;
    decltype(&FindFirstFileW) findFirstFile = FindFirstFileW;
};
FileCalls& fileCalls();

// What an entry is. Only a name-surrogate reparse tag (symbolic link, junction) makes a link:
// cloud placeholders, deduplicated and compressed files carry tags of their own and are files.
// A handle opened following links has followed them, so there its reparse bit says nothing.
FileKind entryKind(std::uint32_t attributes, std::uint32_t reparseTag, bool diskFile, Links opened);

// `p` as the wide calls take it: absolute paths too long for the old limit get the "\\?\" form
// ("\\?\UNC\" for a share), with "." and ".." resolved and "/" turned into "\", since the
// system no longer does either for that form.
std::wstring longPathForm(const std::filesystem::path& p);

}  // namespace tolvera::platform
