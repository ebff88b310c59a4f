// Test certificates through OpenSSL's API: EC P-256 keys, a self-signed
// authority, and a server certificate valid for one day.
#include "refserver/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace refserver {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// EVP_EC_gen gives null on failure, which MakeTestPki checks before it uses the key.
Key NewKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The issuer is handed to the context so extensions such as the authority key identifier can read
// from it; returns false when OpenSSL cannot parse or add the extension.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert NewCert(const char* commonName, EVP_PKEY* key, X509* issuer, long serial) {
  Cert cert(X509_new(), X509_free);
  // Version value 2 means X.509 v3, which extensions need; validity starts an hour back, so a
  // client whose clock is slightly behind still accepts it, and ends a day ahead.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName),
                             -1, -1, 0);
  // A null issuer makes the certificate self-issued by naming its own subject as issuer.
  X509_set_issuer_name(cert.get(),
                       issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes the certificate when one is given, otherwise the key unencrypted; a failed close also
// counts as failure, since buffered data may not have reached the file.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::pair<TestPki, errs::Error> MakeTestPki(
    const std::string& dir, const std::vector<std::string>& altNames) {
  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const errs::Error failed("test certificates could not be made in " + dir);
  Key caKey = NewKey();
  Key serverKey = NewKey();
  if (!caKey || !serverKey) return {pki, failed};

  // The CA gets a subject key identifier so the server certificate's keyid:always authority key
  // identifier can be taken from it.
  Cert ca = NewCert("kv test authority", caKey.get(), nullptr, 1);
  bool ok =
      AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
      AddExt(ca.get(), ca.get(), NID_key_usage,
             "critical,keyCertSign,cRLSign") &&
      AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0;

  Cert server = NewCert("kv test server", serverKey.get(), ca.get(), 2);
  std::string san;
  for (const auto& n : altNames) san += (san.empty() ? "" : ",") + n;
  ok = ok &&
       AddExt(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE") &&
       AddExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
       AddExt(server.get(), ca.get(), NID_authority_key_identifier,
              "keyid:always") &&
       (san.empty() ||
        AddExt(server.get(), ca.get(), NID_subject_alt_name, san)) &&
       X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0;

  ok = ok && WritePem(pki.caFile, ca.get(), nullptr) &&
       WritePem(pki.certFile, server.get(), nullptr) &&
       WritePem(pki.keyFile, nullptr, serverKey.get());
  // The file paths are returned even on failure.
  if (!ok) return {pki, failed};
  return {pki, {}};
}

}  // namespace refserver
