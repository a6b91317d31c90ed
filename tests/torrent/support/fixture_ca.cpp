/*
 * Makes a throwaway certificate authority with OpenSSL and signs "localhost" server certificates
 * with it. Get builds one authority per process and keeps it as PEM text; Issue parses that text
 * anew on each call, so calls share no OpenSSL objects, just an atomic serial counter.
 * TrustFixtureCA points OpenSSL's default trust file at the authority, so call it before a client
 * loads its default verify paths.
 */
#include "torrent/support/fixture_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "support/temp_dir.h"

namespace qorv::testing {

namespace {

struct Deleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* c) const { X509_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;

Key newKey() { return Key(EVP_EC_gen("P-256")); }

std::string pem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string must be copied out before b is freed.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  // Written without a cipher, so loadKey needs no passphrase.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Gives the extension code both certificates: "hash", for one, is computed from the subject's
  // public key, which must be set by now.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  // X509_add_ext stores a copy, so ext is still ours to free; -1 appends.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate: the caller sets the issuer, adds the extensions and signs last,
// since the signature covers them all.
Cert newCert(EVP_PKEY* key, const char* cn, long serial) {
  Cert c(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting an hour back tolerates clocks that run slightly behind; the end is seven days, 604800
  // seconds, ahead.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

Key loadKey(const std::string& text) {
  // The BIO reads text in place, so text must outlive it.
  Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

Cert loadCert(const std::string& text) {
  Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

}  // namespace

FixtureCA::FixtureCA() {
  Key key = newKey();
  Cert c = newCert(key.get(), "Qorv Fixture CA", 1);
  // Issuer equals subject, as a self-signed root needs.
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  addExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(c.get(), c.get(), NID_subject_key_identifier, "hash");
  X509_sign(c.get(), key.get(), EVP_sha256());
  cert_pem_ = pem(c.get());
  key_pem_ = pem(key.get());
}

const FixtureCA& FixtureCA::Get() {
  static const FixtureCA ca;
  return ca;
}

FixtureCertificate FixtureCA::Issue(const std::vector<std::string>& alt_names) const {
  // Starts at 2 because the authority itself has serial 1, and serials must be unique per issuer.
  static std::atomic<long> serial{2};
  Key ca_key = loadKey(key_pem_);
  Cert ca = loadCert(cert_pem_);
  Key key = newKey();
  Cert c = newCert(key.get(), "localhost", serial++);
  X509_set_issuer_name(c.get(), X509_get_subject_name(ca.get()));
  std::string sans;
  // Names carry OpenSSL's type prefix: "DNS:a" and "DNS:b" join into "DNS:a,DNS:b".
  for (const auto& n : alt_names) sans += (sans.empty() ? "" : ",") + n;
  addExt(c.get(), ca.get(), NID_subject_alt_name, sans);
  addExt(c.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(c.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  X509_sign(c.get(), ca_key.get(), EVP_sha256());
  return {pem(c.get()), pem(key.get())};
}

void TrustFixtureCA() {
  // Lives until the process ends, with the file OpenSSL reads.
  static TempDir dir;
  static const bool done = [] {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // variable names it. A value already set is overwritten.
    std::ofstream(dir.File("ca.pem")) << FixtureCA::Get().CertificatePEM();
    ::setenv("SSL_CERT_FILE", dir.File("ca.pem").c_str(), 1);
    return true;
  }();
  (void)done;
}

}  // namespace qorv::testing
