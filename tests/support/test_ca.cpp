#include "support/test_ca.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvel::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Errors read like "test CA: X509_sign failed".
Error sslError(const std::string& what) { return Error("test CA: " + what + " failed"); }

// Whether both numbers of the certificate's ECDSA signature take their whole
// 32 bytes. Wine's certificate check refuses a signature with a shorter one
// (a leading zero byte: one signature in 128), which Windows takes.
bool fullLengthSignature(const X509* cert) {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  // A missing signature counts as not full-length.
  if (sig == nullptr) return false;
  const unsigned char* der = ASN1_STRING_get0_data(sig);
  // The bit string holds a DER sequence of the two numbers r and s; d2i advances the local pointer
  // der, not the certificate's data.
  ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(sig));
  if (ecdsa == nullptr) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(ecdsa, &r, &s);
  // BN_num_bytes counts no leading zero bytes, so a value whose top byte is zero gives 31 instead
  // of 32.
  const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  ECDSA_SIG_free(ecdsa);
  return full;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer set here is where the "keyid" authority key identifier is taken from; for the
  // self-signed CA, issuer and certificate are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // Index -1 appends the extension after any already present; ext is freed whether or not adding
  // it worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Result<Cert> makeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return sslError("X509_new");
  // Version number 2 means an X.509 v3 certificate, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random serial positive, so its DER integer needs no leading
  // zero byte and stays within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Backdated one day, so a client whose clock lags behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate is self-signed: its own subject becomes its issuer name, and
  // its own key signs it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) {
    if (!addExtension(cert.get(), signer, nid, value)) return sslError("extension " + value);
  }
  // Each signing draws a new random number, so a few tries give a full-length one.
  for (int tries = 0;; ++tries) {
    // Each pass re-signs the same certificate and replaces the previous signature.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
      return sslError("X509_sign");
    }
    // Tries run from 0 to 64, so at most 65 signings; the 65th is returned even if its signature
    // is still short.
    if (fullLengthSignature(cert.get()) || tries == 64) return cert;
  }
}

Status writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Error("test CA: cannot write " + path);
  // A non-null certificate is written as a certificate; otherwise the key is written as an
  // unencrypted private key (no cipher, no passphrase).
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  // A file that was opened but only partly written stays on disk.
  if (!ok) return Error("test CA: cannot write " + path);
  return Ok();
}

}  // namespace

Result<TestCA> MakeTestCA(const std::string& dir, const std::vector<std::string>& hosts) {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return sslError("key generation");

  // The CA's subject key identifier ("hash") is what the server certificate's authority key
  // identifier ("keyid") points back to.
  KV_ASSIGN_OR_RETURN(Cert ca, makeCert(caKey.get(), "Korvel Test CA", nullptr, nullptr,
                                        {{NID_basic_constraints, "critical,CA:TRUE"},
                                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                         {NID_subject_key_identifier, "hash"}}));
  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (const auto& h : hosts) san += ",DNS:" + h;
  // The common name is the first host, or "localhost" when no hosts are given; every host also
  // appears in the SAN list built just above.
  KV_ASSIGN_OR_RETURN(Cert server,
                      makeCert(serverKey.get(), hosts.empty() ? "localhost" : hosts.front(), ca.get(), caKey.get(),
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_authority_key_identifier, "keyid"},
                                {NID_subject_alt_name, san}}));
  // File names inside dir are fixed, so a second call on the same directory overwrites the earlier
  // files.
  TestCA out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  KV_TRY(writePEM(out.ca_file, ca.get(), nullptr));
  KV_TRY(writePEM(out.cert_file, server.get(), nullptr));
  KV_TRY(writePEM(out.key_file, nullptr, serverKey.get()));
  return out;
}

}  // namespace korvel::testing
