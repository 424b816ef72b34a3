// Extra certificate authorities for OpenSSL: parsed once, added to the store
// of every connection.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/tls_trust.h"

namespace korvel::platform {

struct ExtraCAs::Store {
  std::vector<X509*> certs;
  ~Store() {
    for (X509* c : certs) X509_free(c);
  }
};

ExtraCAs::ExtraCAs(std::unique_ptr<Store> store) : store_(std::move(store)) {}
ExtraCAs::~ExtraCAs() = default;

Result<std::unique_ptr<ExtraCAs>> ExtraCAs::Load(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (f == nullptr) return Error("ca file " + pem_path + ": " + std::strerror(errno));
  auto store = std::make_unique<Store>();
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) store->certs.push_back(cert);
  std::fclose(f);
  ERR_clear_error();  // the end of the file shows up as an error
  if (store->certs.empty()) return Error("ca file " + pem_path + ": no certificate found");
  return std::unique_ptr<ExtraCAs>(new ExtraCAs(std::move(store)));
}

const std::string& ExtraCAs::file() const {
  static const std::string none;
  return none;
}

void ExtraCAs::AddTo(void* ssl_ctx) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : store_->certs) X509_STORE_add_cert(store, c);  // duplicates are fine
  ERR_clear_error();
}

}  // namespace korvel::platform
