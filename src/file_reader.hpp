#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace tolvera {

// Metadata of an open file, read from the open handle so that it describes what is being read.
struct FileInfo {
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // platform ticks; only compared for equality
};

// A file opened for sequential reading by its UTF-8 path. Errors carry the platform's text.
// Platform unit: file_reader_linux.cpp / file_reader_windows.cpp.
class FileReader {
public:
    static Result<FileReader> open(std::string_view path);
    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&& other) noexcept;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    Result<FileInfo> info() const;
    // Reads up to `n` bytes; 0 at the end of the file.
    Result<std::size_t> read(void* buf, std::size_t n);

private:
    explicit FileReader(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE's value
};

}  // namespace tolvera
