/*
 * Implements the shared test helpers: a temporary folder tied to an object's life, a running dev
 * service that the client code is pointed at, and whole-file reads and writes.
 */
#include "support/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "service/service_client.hpp"

namespace tolvera::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvera-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

ServiceFixture::ServiceFixture() : svc_(std::make_unique<dev::DevService>()) {
    auto port = svc_->start();
    if (!port) throw std::runtime_error(port.error().text);
    // Must follow start(), which settles the port.
    setServiceOriginForTesting(svc_->origin());
}

ServiceFixture::~ServiceFixture() { svc_->stop(); }

void writeFile(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tolvera::test
