#pragma once

#include <filesystem>

namespace tolvera::test {

// A fresh self-signed certificate for 127.0.0.1 with its key, written as PEM files into `dir`
// (cert.pem, key.pem). The certificate is its own trust anchor.
struct LoopbackTls {
    std::filesystem::path cert;
    std::filesystem::path key;
};
LoopbackTls makeLoopbackTls(const std::filesystem::path& dir);

}  // namespace tolvera::test
