// The Windows TLS port (Schannel), run by tls_win.sh under Wine or on
// Windows: certificates from a PFX file and from the machine's store by
// thumbprint, unusable ones refused with a clear error, the client side
// against a Linux TLS peer, and a port serving MLLP over TLS where the
// system's Schannel has a server side (Wine's has none: that case skips).
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>
#include <ncrypt.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "intake/port_security.h"
#include "intake_fixture.h"
#include "platform/tls.h"
#include "platform/win32/chain.h"
#include "platform/win32/text.h"

namespace intake {
namespace {

using namespace intake_test;

constexpr char kPassword[] = "pfx-secret-7";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string TlsDir() { return Env("KV_TLS_DIR"); }
std::string File(const std::string& name) { return TlsDir() + "/" + name; }

platform::TlsFiles Pfx(const std::string& name,
                       const std::string& password = kPassword) {
  platform::TlsFiles f;
  f.pfxFile = File(name + ".pfx");
  f.pfxPassword = password;
  return f;
}

class TlsWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TlsDir().empty()) GTEST_SKIP() << "run by tls_win.sh";
  }
};

// The certificate of a PEM file, for the chain check.
PCCERT_CONTEXT PemCertificate(const std::string& name) {
  std::ifstream in(File(name + ".pem"), std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  DWORD size = 0;
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                       CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                       nullptr);
  std::string der(size, '\0');
  CryptStringToBinaryA(
      pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
      reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  return CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size);
}

// A client's certificate is judged by clientCaFile alone: it must be meant
// for clients (or name no usage), and an issuer missing from the file is
// never fetched from the address the certificate names (tls_win.sh fails
// when that address saw a request).
TEST_F(TlsWinTest, ClientChainPolicyTrustsTheAuthorityFileAlone) {
  HCERTSTORE ca = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0,
                                CERT_STORE_CREATE_NEW_FLAG, nullptr);
  PCCERT_CONTEXT root = PemCertificate("ca");
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(CertAddCertificateContextToStore(
      ca, root, CERT_STORE_ADD_USE_EXISTING, nullptr));
  struct Case {
    const char* name;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"client-ok", ""},
      {"lab", ""},  // names no usage
      {"server-only", "not meant for client authentication"},
      {"foreign", "does not chain"},
      {"aia", "does not chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PCCERT_CONTEXT cert = PemCertificate(c.name);
    ASSERT_NE(cert, nullptr);
    errs::Error err =
        platform::win32::CheckChain(cert, ca, szOID_PKIX_KP_CLIENT_AUTH);
    if (*c.refusal == '\0') {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_NE(err.text().find(c.refusal), std::string::npos) << err.text();
    }
    CertFreeCertificateContext(cert);
  }
  CertFreeCertificateContext(root);
  CertCloseStore(ca, 0);
}

// The names of the key containers of the machine's and the user's key sets
// (the legacy provider's, and the CNG storage provider's where the system
// lists them).
std::set<std::string> KeyContainers() {
  std::set<std::string> names;
  for (DWORD set : {DWORD{0}, DWORD{CRYPT_MACHINE_KEYSET}}) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT | set)) {
      continue;
    }
    char name[1024];
    for (DWORD flag = CRYPT_FIRST;; flag = CRYPT_NEXT) {
      DWORD size = sizeof name;
      if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS,
                             reinterpret_cast<BYTE*>(name), &size, flag)) {
        break;
      }
      names.insert((set ? "machine " : "user ") + std::string(name));
    }
    CryptReleaseContext(prov, 0);
  }
  for (DWORD set : {DWORD{0}, DWORD{NCRYPT_MACHINE_KEY_FLAG}}) {
    NCRYPT_PROV_HANDLE prov = 0;
    if (NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0) !=
        ERROR_SUCCESS) {
      continue;
    }
    NCryptKeyName* key = nullptr;
    PVOID state = nullptr;
    while (NCryptEnumKeys(prov, nullptr, &key, &state, set) == ERROR_SUCCESS) {
      names.insert("cng " + platform::win32::Narrow(key->pszName));
      NCryptFreeBuffer(key);
    }
    if (state) NCryptFreeBuffer(state);
    NCryptFreeObject(prov);
  }
  return names;
}

// A PFX file's key is persisted for Schannel while a context serves it, and
// deleted with it: loads, reloads and the status command's reading of the
// certificate leave no key container behind.
TEST_F(TlsWinTest, PfxKeysLeaveNoContainerBehind) {
  const std::set<std::string> before = KeyContainers();
  for (int i = 0; i < 3; ++i) {
    auto [ctx, err] = platform::TlsContext::Load(Pfx("server"));
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(platform::CertificateNotAfter(Pfx("soon")).second);
    // Refused after the import: expired.
    EXPECT_TRUE(platform::TlsContext::Load(Pfx("expired")).second);
  }
  EXPECT_EQ(KeyContainers(), before);
}

TEST_F(TlsWinTest, PfxLoadsAndTellsItsEnd) {
  auto [ctx, err] = platform::TlsContext::Load(Pfx("server"));
  ASSERT_FALSE(err) << err.text();
  const auto left = ctx->NotAfter() - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(24 * 364));
  EXPECT_LT(left, std::chrono::hours(24 * 366));
  EXPECT_FALSE(ctx->Stale());
  auto [notAfter, readErr] = platform::CertificateNotAfter(Pfx("server"));
  ASSERT_FALSE(readErr) << readErr.text();
  EXPECT_EQ(notAfter, ctx->NotAfter());
}

TEST_F(TlsWinTest, UnusableCertificatesAreClearErrors) {
  platform::TlsFiles pem;
  pem.certFile = File("server.pem");
  pem.keyFile = File("server.key");
  platform::TlsFiles notPfx = Pfx("server");
  notPfx.pfxFile = File("server.pem");
  platform::TlsFiles badCa = Pfx("server");
  badCa.clientCaFile = File("missing-ca.pem");
  struct Case {
    const char* name;
    platform::TlsFiles files;
    const char* error;
  } cases[] = {
      {"expired", Pfx("expired"), "certificate has expired"},
      {"wrong password", Pfx("server", "guess"), "pfxPassword"},
      {"missing", Pfx("missing"), "cannot read"},
      {"not a pfx", notPfx, "not a PFX"},
      {"PEM files", pem, "certThumbprint or pfxFile"},
      {"no such authority file", badCa, "missing-ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, err] = platform::TlsContext::Load(c.files);
    EXPECT_FALSE(ctx);
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find(kPassword), std::string::npos) << err.text();
  }
}

// A certificate near its end is reported by the port, named by its file.
TEST_F(TlsWinTest, CertificateNearItsEndIsReported) {
  TempData data;
  ezjson::Map entry;
  (*entry)["pfxFile"] = File("soon.pfx");
  (*entry)["pfxPassword"] = std::string(kPassword);
  ezjson::Map all;
  (*all)["5932"] = entry;
  data.Set("mllpTls", all);
  std::vector<std::string> events;
  PortTls tls(5932, data.dir.path(),
              [&](const std::string& e) { events.push_back(e); });
  auto [ctx, err] = tls.ForNext(*data.settings.Current());
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("TLS port 5932 certificate " + File("soon.pfx") +
                           " expires in 9 days"),
            std::string::npos)
      << events[0];
  EXPECT_EQ(events[0].find(kPassword), std::string::npos);
}

// Puts the certificates of PFX files into the machine's personal store as
// an operator imports them (keys in the machine's key set), and takes them
// out again.
class MachineStore {
 public:
  MachineStore() {
    my_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                        CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    EXPECT_TRUE(my_) << GetLastError();
  }
  ~MachineStore() {
    for (PCCERT_CONTEXT c : added_) CertDeleteCertificateFromStore(c);
    for (HCERTSTORE s : imported_) CertCloseStore(s, 0);
    if (my_) CertCloseStore(my_, 0);
  }
  // The certificate of name.pfx as the store holds it.
  PCCERT_CONTEXT Import(const std::string& name) {
    std::string pfx = test_util::ReadFile(File(name + ".pfx"));
    EXPECT_FALSE(pfx.empty()) << name;
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()),
                         reinterpret_cast<BYTE*>(pfx.data())};
    HCERTSTORE imported =
        PFXImportCertStore(&blob, L"pfx-secret-7", CRYPT_MACHINE_KEYSET);
    EXPECT_TRUE(imported) << GetLastError();
    if (!imported || !my_) return nullptr;
    imported_.push_back(imported);
    PCCERT_CONTEXT added = nullptr;
    for (PCCERT_CONTEXT c = nullptr;
         (c = CertEnumCertificatesInStore(imported, c)) != nullptr;) {
      CertAddCertificateContextToStore(my_, c, CERT_STORE_ADD_REPLACE_EXISTING,
                                       added ? nullptr : &added);
    }
    EXPECT_TRUE(added) << name;
    if (added) added_.push_back(added);
    // Written through, as closing the store would, for the lookups.
    CertControlStore(my_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    return added;
  }
  // Marks c archived, as a renewal does to the certificate it replaces;
  // false where the system cannot (Wine keeps no such mark).
  bool Archive(PCCERT_CONTEXT c) {
    CRYPT_DATA_BLOB none{0, nullptr};
    if (!CertSetCertificateContextProperty(c, CERT_ARCHIVED_PROP_ID, 0,
                                           &none)) {
      return false;
    }
    CertControlStore(my_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    return true;
  }

 private:
  HCERTSTORE my_ = nullptr;
  std::vector<HCERTSTORE> imported_;
  std::vector<PCCERT_CONTEXT> added_;
};

// Whether this runs under Wine, which says so in ntdll.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Windows serves a certificate of the machine's store from its machine key.
// Wine cannot: its PFX import keeps the key in the user's key set whatever
// the flags say, so the key the certificate names is not there, and the
// load is refused at the key check, which names the certificate, the
// account and how to grant it.
void ExpectServedOrRefusedAtTheKeyCheck(const errs::Error& err,
                                        const std::string& name) {
  if (!UnderWine()) {
    EXPECT_FALSE(err) << err.text();
    return;
  }
  wchar_t user[256];
  DWORD n = 256;
  ASSERT_TRUE(GetUserNameW(user, &n));
  EXPECT_EQ(err.text().rfind(name + ": its private key cannot be used by ", 0),
            0u)
      << err.text();
  EXPECT_NE(err.text().find("\\" + platform::win32::Narrow(user) + ": "),
            std::string::npos)
      << err.text();
  EXPECT_NE(err.text().find("grant the account read access to the key"),
            std::string::npos)
      << err.text();
}

// The certificate imported into the machine's store, then named by its
// thumbprint (as the certificate dialog shows it: spaced, lower case).
TEST_F(TlsWinTest, ThumbprintFindsTheCertificateInTheMachineStore) {
  const std::string thumbprint = Env("KV_TLS_THUMBPRINT");
  ASSERT_EQ(thumbprint.size(), 40u);
  MachineStore store;
  ASSERT_TRUE(store.Import("server"));
  std::string spaced;
  for (size_t i = 0; i < thumbprint.size(); i += 2) {
    spaced += (i ? " " : "") + thumbprint.substr(i, 2);
    for (char& ch : spaced) ch = static_cast<char>(std::tolower(ch));
  }
  platform::TlsFiles files;
  files.certThumbprint = spaced;
  // The very certificate of the file, found by its thumbprint.
  auto [notAfter, notAfterErr] = platform::CertificateNotAfter(files);
  ASSERT_FALSE(notAfterErr) << notAfterErr.text();
  EXPECT_EQ(notAfter, platform::CertificateNotAfter(Pfx("server")).first);
  auto [ctx, err] = platform::TlsContext::Load(files);
  ExpectServedOrRefusedAtTheKeyCheck(err, "certificate " + spaced);
  if (ctx) {
    EXPECT_EQ(ctx->NotAfter(), notAfter);
  }

  files.certThumbprint = std::string(40, '0');
  auto [none, noneErr] = platform::TlsContext::Load(files);
  EXPECT_NE(noneErr.text().find("not in the machine's store MY"),
            std::string::npos)
      << noneErr.text();
  files.certThumbprint = "12 34";
  EXPECT_NE(platform::TlsContext::Load(files).second.text().find("40 hex"),
            std::string::npos);
}

// By subject the newest valid certificate that carries it is chosen (a
// renewal, longer valid, over the one it renews); an archived one is
// skipped, and so is an expired one. The subject is a common name or the
// whole subject, never a part of one.
TEST_F(TlsWinTest, SubjectChoosesTheNewestValidCertificate) {
  MachineStore store;
  ASSERT_TRUE(store.Import("server"));
  PCCERT_CONTEXT renewal = store.Import("longer");
  ASSERT_TRUE(renewal);
  ASSERT_TRUE(store.Import("expired"));
  const auto server = platform::CertificateNotAfter(Pfx("server")).first;
  const auto longer = platform::CertificateNotAfter(Pfx("longer")).first;
  ASSERT_LT(server, longer);
  auto chosen = [](const std::string& subject) {
    platform::TlsFiles files;
    files.certSubject = subject;
    return platform::CertificateNotAfter(files);
  };
  for (const char* subject : {"localhost", "CN=localhost"}) {
    auto [notAfter, err] = chosen(subject);
    ASSERT_FALSE(err) << subject << ": " << err.text();
    EXPECT_EQ(notAfter, longer) << subject;
  }
  for (const char* subject : {"local", "expired", "CN=localhost,O=Other"}) {
    auto [notAfter, err] = chosen(subject);
    EXPECT_EQ(err.text(), "certificate of subject " + std::string(subject) +
                              ": none valid now with its private key in the "
                              "machine's store MY")
        << subject;
  }
  // The store looked at again at every check: a context that serves the
  // archived certificate is stale (where Schannel serves it).
  platform::TlsFiles files;
  files.certSubject = "localhost";
  files.storeLookEvery = std::chrono::milliseconds(0);
  auto [ctx, loadErr] = platform::TlsContext::Load(files);
  ExpectServedOrRefusedAtTheKeyCheck(loadErr,
                                     "certificate of subject localhost");
  if (ctx) {
    EXPECT_EQ(ctx->NotAfter(), longer);
  }
  if (ctx) {
    EXPECT_FALSE(ctx->Stale());
  }
  if (!store.Archive(renewal)) {
    std::printf("this system cannot mark a certificate archived\n");
    return;
  }
  auto [afterArchive, archiveErr] = chosen("localhost");
  ASSERT_FALSE(archiveErr) << archiveErr.text();
  EXPECT_EQ(afterArchive, server);
  if (ctx) {
    EXPECT_TRUE(ctx->Stale());
  }
}

// The stream's records, both ways, and the peer's certificate checked
// against the authority file, with a Linux TLS peer (socat echoing).
TEST_F(TlsWinTest, ClientSideTalksToALinuxPeer) {
  const int port = std::atoi(Env("KV_TLS_ECHO_PORT").c_str());
  ASSERT_GT(port, 0);
  auto conn = DialPort(port);
  auto [tls, err] =
      platform::TlsConnect(*conn, File("ca.pem"), platform::Clock::now() + 10s);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(tls->Protocol() == "TLSv1.2" || tls->Protocol() == "TLSv1.3")
      << tls->Protocol();
  EXPECT_EQ(tls->PeerSubject(), "CN=localhost");
  // More than one record's worth.
  const std::string sent =
      Frame(SampleMsg("ECHO", "\r")) + std::string(40000, 'e') + "\n";
  ASSERT_FALSE(tls->Write(sent, platform::Clock::now() + 5s));
  std::string back;
  char buf[4096];
  while (back.size() < sent.size()) {
    auto [n, readErr] = tls->Read(buf, sizeof buf, platform::Clock::now() + 5s);
    ASSERT_GT(n, 0u) << readErr.text();
    back.append(buf, n);
  }
  EXPECT_EQ(back, sent);
  tls->Close(platform::Clock::now() + 1s);

  auto other = DialPort(port);
  auto [refused, refusedErr] = platform::TlsConnect(
      *other, File("other-ca.pem"), platform::Clock::now() + 10s);
  EXPECT_FALSE(refused);
  EXPECT_NE(refusedErr.text().find("server certificate refused"),
            std::string::npos)
      << refusedErr.text();
}

// A TLS port serves MLLP with a PFX certificate.
TEST_F(TlsWinTest, PortServesMllpOverTls) {
  TempData data;
  Pool pool;
  LogCapture log;
  ezjson::Map entry;
  (*entry)["pfxFile"] = File("server.pfx");
  (*entry)["pfxPassword"] = std::string(kPassword);
  ezjson::Map all;
  (*all)["5932"] = entry;
  data.Set("mllpTls", all);
  RunningPort port(data, pool);
  ASSERT_GT(port.port, 0) << log.All();
  auto conn = DialPort(port.port);
  auto [tls, err] =
      platform::TlsConnect(*conn, File("ca.pem"), platform::Clock::now() + 10s);
  if (err && log.WaitFor("TLS handshake with")) {
    const std::string line = log.With("TLS handshake with")[0];
    // SEC_E_UNSUPPORTED_FUNCTION: no server side in this Schannel.
    if (line.find("0x80090302") != std::string::npos) {
      GTEST_SKIP() << "this system's Schannel has no server side: " << line;
    }
  }
  ASSERT_FALSE(err) << err.text() << "\n" << log.All();
  ASSERT_FALSE(
      tls->Write(Frame(SampleMsg("W1", "\r")), platform::Clock::now() + 5s));
  std::string reply;
  char buf[4096];
  while (reply.find("\x1c\r") == std::string::npos) {
    auto [n, readErr] = tls->Read(buf, sizeof buf, platform::Clock::now() + 5s);
    if (n == 0) break;
    reply.append(buf, n);
  }
  EXPECT_EQ(AckControlId(reply), "W1");
  EXPECT_EQ(port.Spooled().size(), 1u);
  EXPECT_FALSE(log.Has(kPassword));
}

}  // namespace
}  // namespace intake
