#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace korvel::platform {

// Certificate authorities a TLS client trusts beside the system's own (the
// local test servers' CA), read once from a PEM file. The systems' TLS
// libraries take them in two ways: OpenSSL gets them added to the store of
// each connection, Schannel reads the file itself and then trusts only what
// it holds.
class ExtraCAs {
 public:
  // Fails when the file cannot be read or holds no certificate.
  static Result<std::unique_ptr<ExtraCAs>> Load(const std::string& pem_path);
  ExtraCAs(const ExtraCAs&) = delete;
  ExtraCAs& operator=(const ExtraCAs&) = delete;
  ~ExtraCAs();

  // The file, for a TLS library that reads it itself; empty where AddTo is the way.
  const std::string& file() const;
  // Adds the certificates to the store of an OpenSSL SSL_CTX (what libcurl's
  // CURLOPT_SSL_CTX_FUNCTION receives); nothing where file() is the way.
  void AddTo(void* ssl_ctx) const;

 private:
  struct Store;
  explicit ExtraCAs(std::unique_ptr<Store> store);
  std::unique_ptr<Store> store_;
};

}  // namespace korvel::platform
