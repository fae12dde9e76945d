#pragma once

#include <filesystem>
#include <string>

#include "dev_service.hpp"

namespace tolvera::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The dev service on an ephemeral loopback port, with `api` pointed at it.
class ServiceFixture {
public:
    ServiceFixture();
    ~ServiceFixture();
    dev::DevService& service() { return *svc_; }

private:
    std::unique_ptr<dev::DevService> svc_;
};

void writeFile(const std::filesystem::path& p, std::string_view content);
std::string readFile(const std::filesystem::path& p);

}  // namespace tolvera::test
