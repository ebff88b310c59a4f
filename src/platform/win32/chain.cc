// The chain is built by an engine whose only roots are the authorities',
// with retrieval from the network turned off (the addresses a certificate
// names, and revocation lists, which are not checked).
#include "platform/win32/chain.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/win32/text.h"

namespace platform::win32 {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct EngineFree {
  void operator()(HCERTCHAINENGINE e) const {
    if (e) CertFreeCertificateChainEngine(e);
  }
};
using EnginePtr =
    std::unique_ptr<std::remove_pointer_t<HCERTCHAINENGINE>, EngineFree>;

// An engine that trusts the authorities alone; none (the system's, still
// kept from the network by the chain's flags) where the system cannot make
// one.
EnginePtr ExclusiveEngine(HCERTSTORE authorities) {
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  config.hExclusiveRoot = authorities;
  config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  HCERTCHAINENGINE engine = nullptr;
  if (!CertCreateCertificateChainEngine(&config, &engine)) return nullptr;
  return EnginePtr(engine);
}

std::string UsageName(const std::string& usage) {
  if (usage == szOID_PKIX_KP_CLIENT_AUTH) return "client authentication";
  if (usage == szOID_PKIX_KP_SERVER_AUTH) return "server authentication";
  return usage;
}

// Whether cert's own extended key usage allows usage (none named: any).
bool UsableFor(PCCERT_CONTEXT cert, const std::string& usage) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  std::vector<BYTE> buf(size);
  auto* eku = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, eku, &size)) return false;
  if (eku->cUsageIdentifier == 0)
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < eku->cUsageIdentifier; ++i) {
    if (usage == eku->rgpszUsageIdentifier[i]) return true;
  }
  return false;
}

// The reason the chain's first simple chain fails, or none when it reaches
// a certificate of authorities with every element valid.
errs::Error Judge(const CERT_CHAIN_CONTEXT* chain, HCERTSTORE authorities) {
  // Trust is the authority file's, not the machine's: an untrusted or
  // incomplete chain beyond the authority is no fault, nor is revocation
  // that was not checked.
  constexpr DWORD kIgnored =
      CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
      CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  const CERT_SIMPLE_CHAIN* simple =
      chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
  for (DWORD i = 0; simple && i < simple->cElement; ++i) {
    const CERT_CHAIN_ELEMENT* e = simple->rgpElement[i];
    const DWORD status = e->TrustStatus.dwErrorStatus & ~kIgnored;
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
      return errs::Error("certificate is not valid now");
    }
    if (status != 0) {
      return errs::Error("chain not valid (status " + std::to_string(status) +
                         ")");
    }
    PCCERT_CONTEXT found = CertFindCertificateInStore(authorities, kEncoding, 0,
                                                      CERT_FIND_EXISTING,
                                                      e->pCertContext, nullptr);
    if (found) {
      CertFreeCertificateContext(found);
      return {};
    }
  }
  return errs::Error("does not chain to the clientCaFile authority");
}

}  // namespace

errs::Error CheckChain(PCCERT_CONTEXT cert, HCERTSTORE authorities,
                       const char* usage) {
  if (!UsableFor(cert, usage)) {
    return errs::Error("certificate is not meant for " + UsageName(usage));
  }
  EnginePtr engine = ExclusiveEngine(authorities);
  LPSTR usages[1] = {const_cast<LPSTR>(usage)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const DWORD flags = CERT_CHAIN_DISABLE_AIA |
                      CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL |
                      CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(engine.get(), cert, nullptr, authorities, &para,
                               flags, nullptr, &chain)) {
    return errs::Error("no chain: " + ErrorText(GetLastError()));
  }
  errs::Error out = Judge(chain, authorities);
  CertFreeCertificateChain(chain);
  return out;
}

}  // namespace platform::win32
