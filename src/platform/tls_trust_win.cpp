// Extra certificate authorities for Schannel, which reads the PEM file itself:
// only checked here for holding a certificate.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/tls_trust.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

struct ExtraCAs::Store {
  std::string file;
};

ExtraCAs::ExtraCAs(std::unique_ptr<Store> store) : store_(std::move(store)) {}
ExtraCAs::~ExtraCAs() = default;

// Opens through a wide path so that non-ASCII UTF-8 paths work.
Result<std::unique_ptr<ExtraCAs>> ExtraCAs::Load(const std::string& pem_path) {
  FILE* f = ::_wfopen(Utf8ToWide(pem_path).c_str(), L"r");
  if (f == nullptr) return Error("ca file " + pem_path + ": " + std::strerror(errno));
  // Reads at most 1 << 20 bytes, so the certificate marker must appear in that prefix.
  std::string text(1 << 20, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Error("ca file " + pem_path + ": no certificate found");
  }
  auto store = std::make_unique<Store>();
  // Keeps only the path; Schannel reads the contents later.
  store->file = pem_path;
  return std::unique_ptr<ExtraCAs>(new ExtraCAs(std::move(store)));
}

// Returns the checked path.
const std::string& ExtraCAs::file() const { return store_->file; }

// Schannel takes the file instead, so there is nothing to add.
void ExtraCAs::AddTo(void*) const {}

}  // namespace korvel::platform
