/*
 * Builds a two-certificate chain with OpenSSL and returns it as PEM text. make() creates a
 * self-signed authority first, because the server certificate takes its issuer name and its
 * signature from it. Each certificate is signed last, since the signature covers the fields and
 * extensions set before it.
 */
#include "speech_support/test_certificate.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kelvo::testing {

namespace {

// One overload per OpenSSL type, so Owned calls the matching free function, also when check()
// throws halfway through.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Owned<EVP_PKEY> new_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extension values can depend on these certificates: "hash" derives the identifier from the
  // public key of cert, so the key must be set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // The certificate stores its own copy, appended at the end by -1, so ext still has to be freed
  // here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Owned<X509> new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "certificate");
  // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, which tolerates a slightly slow clock, and ends seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This pointer refers to the name inside the certificate, so adding an entry changes the
  // certificate directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate text");
  char* data = nullptr;
  // The BIO still owns data, so the bytes are copied into the string before bio is released.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so no passphrase is needed to load it.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key text");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCertificate TestCertificate::make(std::vector<std::string> dns_names, std::vector<std::string> ip_addresses) {
  auto ca_key = new_key();
  auto ca = new_cert(ca_key.get(), "kelvo test authority", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, or zero on failure, hence the test for more than zero.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority");

  auto leaf_key = new_key();
  auto leaf = new_cert(leaf_key.get(), dns_names.empty() ? "localhost" : dns_names.front().c_str(), 2);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  return TestCertificate{pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

}  // namespace kelvo::testing
