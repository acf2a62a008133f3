/*
 * Makes EC keys and signing requests, and moves a key with its certificates between memory, PEM
 * text, PKCS#12 archives and the bundle file. Writing runs from a KeyBundle through PemBundle or
 * EncodePKCS12 to one atomic file replacement. Reading runs from the file through LoadPemKeyPair
 * or DecodePKCS12 to a TlsCertificate whose key has been checked against its first certificate.
 * UsePKCS12 picks the format in both directions, so a file has to be read with the setting it was
 * written with. Error paths clear OpenSSL's per-thread error queue, so that old entries do not
 * show up in a later call.
 */
#include "vouch-client/pkg/utils/tls.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/files.hpp"
#include "base/format.hpp"
#include "vouch-client/logging/logging.hpp"

namespace tv::vouch {
namespace {

// One decoded block: Type is the label between the dashes, such as CERTIFICATE, and Bytes is the
// binary content after base64 decoding.
struct PemBlock {
  std::string Type;
  std::string Bytes;
};

// The PEM blocks of a text in order; text around and between them is
// skipped. A block that does not decode ends the list.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  if (text.empty()) return out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Any result but 1 ends the loop, be it the end of the input or a bad block. On success the
    // three buffers belong to the caller, so they are copied and then freed.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Even a normal end of input leaves a "no start line" entry in the error queue, which a later
  // OpenSSL caller could take for its own failure.
  ERR_clear_error();
  return out;
}

std::string pemEncode(std::string_view type, std::string_view der) {
  // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL,
  // hence the + 1. For 100 bytes that is 4 * 34 + 1 = 137; n comes back as 136 and the resize
  // drops the NUL.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = Sprintf("-----BEGIN %s-----\n", type);
  // PEM lines hold 64 characters, so 136 characters give lines of 64, 64 and 8; append stops at
  // the end of b64, which covers the short last line.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += Sprintf("-----END %s-----\n", type);
  return out;
}

Result<Certificate> parseCert(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it consumed, so a p short of the end means trailing bytes, and
  // those are refused too. X509_free accepts null, which lets both failures share this path.
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    ERR_clear_error();
    return Fail("x509: malformed certificate");
  }
  return Certificate(std::shared_ptr<X509>(x, X509_free));
}

// Takes over the caller's reference without adding one, so k must not be freed elsewhere
// afterwards.
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// SEC 1, PKCS#8 or PKCS#1 key bytes.
Result<std::shared_ptr<EVP_PKEY>> parseAnyKey(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  // Cleared before the test because working out the key format can leave entries in the queue even
  // when parsing succeeds.
  ERR_clear_error();
  if (!k) return Fail("tls: failed to parse private key");
  return ownKey(k);
}

Result<std::shared_ptr<EVP_PKEY>> parseEcKey(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // The type is fixed to EC, so an RSA key that parseAnyKey would take is refused here.
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (!k) return Fail("x509: failed to parse EC private key");
  return ownKey(k);
}

bool keyMatches(const Certificate& c, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(c.get());
  // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative value for keys it
  // cannot compare, so only a test against 1 is right. pub is borrowed from the certificate and is
  // not freed.
  bool ok = pub && EVP_PKEY_eq(pub, key) == 1;
  ERR_clear_error();
  return ok;
}

// A library context with the legacy provider (RC2, the old PBE schemes)
// next to the default one, so the process-wide default stays untouched.
OSSL_LIB_CTX* legacyContext() {
  // Built on the first call and kept for the life of the process. A failed setup is remembered as
  // null and not tried again, so callers must check for null.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    // The default provider must be named as well: once a provider is loaded explicitly, OpenSSL no
    // longer adds the default one to that context by itself.
    if (c && (!OSSL_PROVIDER_load(c, "legacy") || !OSSL_PROVIDER_load(c, "default"))) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    ERR_clear_error();
    return c;
  }();
  return ctx;
}

// Makes the legacy context this thread's default for one synchronous call
// (PKCS#12 routines that take no context of their own use it).
class LegacyScope {
 public:
  // The default context belongs to the thread, so the object must be destroyed on the thread that
  // made it and must not live across a co_await.
  explicit LegacyScope(OSSL_LIB_CTX* c) : prev_(OSSL_LIB_CTX_set0_default(c)) {}
  ~LegacyScope() { OSSL_LIB_CTX_set0_default(prev_); }

 private:
  OSSL_LIB_CTX* prev_;
};

// The flag tells a variable that is unset from one that is set but empty, as both return an empty
// string.
std::string getenvOr(const char* name, bool* set) {
  const char* v = std::getenv(name);
  *set = v != nullptr;
  return v ? v : "";
}

}  // namespace

bool IsLeaf(const Certificate& c) { return !c.Empty() && !c.URIs().empty(); }

Result<std::string> EcPrivateKeyPem(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which then has to go back through OPENSSL_free.
  // An EC key comes out in SEC 1 form, matching the label below; the label is fixed, so the key
  // must be an EC key.
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) {
    ERR_clear_error();
    return Fail("x509: unknown curve while marshaling to SEC 1");
  }
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return pemEncode("EC PRIVATE KEY", bytes);
}

Result<KeyBundle> GenerateNewKeyAndCSR() {
  KeyBundle b;
  bool testKeySet = false;
  std::string testKey = getenvOr("INSECURE_TEST_KEY", &testKeySet);
  // A variable that is set but holds no PEM block is an error and does not fall back to a fresh
  // key. Of several blocks only the first is used.
  if (testKeySet) {
    logging::Logger().Info("Using test key");
    auto blocks = pemBlocks(testKey);
    if (blocks.empty()) {
      return FailWrap(Error::WithLocation("Could not decode test key"), "Could not generate key");
    }
    auto k = parseEcKey(blocks.front().Bytes);
    if (!k) return FailWrap(k.error(), "Could not generate key");
    b.PrivateKey = *k;
  } else {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) {
      ERR_clear_error();
      return FailWrap(Error::New("ecdsa: key generation failed"), "Could not generate key");
    }
    b.PrivateKey = ownKey(k);
  }

  auto pem = EcPrivateKeyPem(b.PrivateKey.get());
  if (!pem) return FailWrap(pem.error(), "Could not marshall private key");
  b.PrivateKeyPEM = std::move(*pem);

  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  // Version 0 is how the request format encodes its v1. No subject is set, so the request carries
  // the public key and a signature proving possession of the private one. The public key goes in
  // before signing because the signature covers it. X509_REQ_sign returns the signature's length,
  // hence <= 0 where the other calls are compared with 1.
  if (!req || !out || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), b.PrivateKey.get()) != 1 ||
      X509_REQ_sign(req.get(), b.PrivateKey.get(), EVP_sha256()) <= 0 || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
    ERR_clear_error();
    return FailWrap(Error::New("x509: failed to sign the certificate request"), "Could not generate CSR");
  }
  char* data = nullptr;
  // data points into memory owned by out and has no NUL at its end, so it is copied by length
  // while out is still alive.
  long len = BIO_get_mem_data(out.get(), &data);
  b.CSR.assign(data, static_cast<size_t>(len));
  return b;
}

std::string PemBundle(const KeyBundle& bundle) { return bundle.PrivateKeyPEM + "\n" + bundle.Certificate; }

Result<TlsCertificate> LoadPemKeyPair(std::string_view certPem, std::string_view keyPem) {
  TlsCertificate pair;
  auto certBlocks = pemBlocks(certPem);
  if (certBlocks.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  for (const auto& b : certBlocks) {
    // Other labels are skipped, which lets the same text hold the key as well; one malformed
    // certificate still fails the whole load.
    if (b.Type != "CERTIFICATE") continue;
    auto c = parseCert(b.Bytes);
    if (!c) return Fail(Sprintf("tls: failed to parse certificate: %s", c.error().Text()));
    pair.Chain.push_back(std::move(*c));
  }
  if (pair.Chain.empty()) return Fail("tls: failed to find certificate PEM data in certificate input");
  auto keyBlocks = pemBlocks(keyPem);
  const PemBlock* keyBlock = nullptr;
  for (const auto& b : keyBlocks) {
    // The suffix with its leading space matches labels such as EC PRIVATE KEY and RSA PRIVATE KEY;
    // the bare PKCS#8 label has no such prefix and is compared on its own.
    if (b.Type == "PRIVATE KEY" || b.Type.ends_with(" PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
  }
  if (!keyBlock) return Fail("tls: failed to find any PEM data in key input");
  auto key = parseAnyKey(keyBlock->Bytes);
  if (!key) return Fail(key.error());
  // Only the first certificate is compared, so the device's own must lead the chain; with an
  // issuer in front the pair is refused as a mismatch.
  if (!keyMatches(pair.Chain.front(), key->get())) return Fail("tls: private key does not match public key");
  pair.PrivateKey = *key;
  pair.Leaf = pair.Chain.front();
  return pair;
}

Result<TlsCertificate> CertificateFromValues(const KeyBundle& bundle) {
  // A bundle whose Certificate is still empty fails here, as empty text yields no PEM blocks.
  auto pair = LoadPemKeyPair(bundle.Certificate, bundle.PrivateKeyPEM);
  if (!pair) return FailWrap(pair.error(), "Could not make certificate");
  return pair;
}

Result<std::string> EncodePKCS12(EVP_PKEY* key, std::string_view certificateText) {
  std::optional<Certificate> leaf;
  std::vector<Certificate> issuers;
  // Each block is parsed as a certificate whatever its label, so the text must not contain the
  // key.
  for (const auto& b : pemBlocks(certificateText)) {
    auto c = parseCert(b.Bytes);
    if (!c) return FailWrap(c.error(), "Error decoding certificate");
    if (IsLeaf(*c)) {
      // The last certificate with a URI name becomes the leaf, and an earlier candidate joins the
      // issuers. For first (URI), second (none), third (URI), the leaf is third and the issuers
      // are second, first.
      if (leaf) issuers.push_back(*leaf);
      leaf = std::move(*c);
    } else {
      issuers.push_back(std::move(*c));
    }
  }
  if (!leaf) return Fail(Error::WithLocation("Could not decode certificate: No leaf found."));

  OSSL_LIB_CTX* lctx = legacyContext();
  if (!lctx) return FailWrap(Error::New("the legacy provider of OpenSSL is not available"), "Error encoding PKCS12");
  // The stack only borrows the certificates: pushing adds no reference and sk_X509_free releases
  // the stack alone. issuers must stay alive and unchanged while ca is in use.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> ca(sk_X509_new_null(),
                                                                [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (auto& c : issuers) sk_X509_push(ca.get(), c.get());
  PKCS12* p12 = nullptr;
  {
    LegacyScope scope(lctx);
    // No MAC here: OpenSSL 3 would choose SHA-256; the profile wants SHA-1.
    p12 = PKCS12_create_ex("", nullptr, key, leaf->get(), ca.get(), NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                           NID_pbe_WithSHA1And40BitRC2_CBC, 2048, -1, 0, lctx, nullptr);
    // The null salt makes OpenSSL draw a random one, and the 1 is the iteration count. When the
    // MAC fails, p12 is freed and set to null so that both failures reach the same error path
    // below.
    if (p12 && PKCS12_set_mac(p12, "", -1, nullptr, 0, 1, EVP_sha1()) != 1) {
      PKCS12_free(p12);
      p12 = nullptr;
    }
  }
  if (!p12) {
    // ERR_get_error returns the oldest entry, which is closest to the first cause, and has to be
    // read before the queue is cleared.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return FailWrap(Error::New(buf), "Error encoding PKCS12");
  }
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  if (n <= 0) {
    ERR_clear_error();
    return FailWrap(Error::New("cannot serialise the archive"), "Error encoding PKCS12");
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<TlsCertificate> DecodePKCS12(std::string_view data) {
  OSSL_LIB_CTX* lctx = legacyContext();
  if (!lctx) return Fail("pkcs12: the legacy provider of OpenSSL is not available");
  // Held for the whole function, since checking the MAC, unpacking the contents and decrypting the
  // key may each need the legacy algorithms.
  LegacyScope scope(lctx);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())),
                                                      PKCS12_free);
  if (!p12) {
    ERR_clear_error();
    return Fail("pkcs12: error reading P12 data: not a PKCS#12 archive");
  }
  // The MAC is checked before the contents are unpacked, and an archive without one is refused
  // with the same text as a wrong password.
  if (!PKCS12_mac_present(p12.get()) || PKCS12_verify_mac(p12.get(), "", 0) != 1) {
    ERR_clear_error();
    return Fail("pkcs12: decryption password incorrect");
  }
  std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> safes(
      PKCS12_unpack_authsafes(p12.get()), [](STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); });
  if (!safes) {
    ERR_clear_error();
    return Fail("pkcs12: error reading P12 data: malformed content");
  }
  std::vector<Certificate> certs;
  std::shared_ptr<EVP_PKEY> key;
  int keys = 0;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    int nid = OBJ_obj2nid(p7->type);
    // Contents are either plain or password-encrypted. Any other type leaves bags null and so
    // fails together with contents that cannot be decrypted.
    if (nid == NID_pkcs7_data) bags = PKCS12_unpack_p7data(p7);
    else if (nid == NID_pkcs7_encrypted) bags = PKCS12_unpack_p7encdata(p7, "", 0);
    if (!bags) {
      ERR_clear_error();
      return Fail("pkcs12: error reading P12 data: cannot decrypt the contents");
    }
    // Takes ownership of bags, so the early returns in the loop below free them too.
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), void (*)(STACK_OF(PKCS12_SAFEBAG)*)> own(
        bags, [](STACK_OF(PKCS12_SAFEBAG)* s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); });
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_certBag: {
          // get1 hands out a reference of our own, so the certificate outlives the bag it came
          // from.
          X509* x = PKCS12_SAFEBAG_get1_cert(bag);
          if (!x) {
            ERR_clear_error();
            return Fail("pkcs12: error reading P12 data: bad certificate bag");
          }
          certs.emplace_back(std::shared_ptr<X509>(x, X509_free));
          break;
        }
        case NID_pkcs8ShroudedKeyBag: {
          PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, "", 0);
          EVP_PKEY* k = info ? EVP_PKCS82PKEY(info) : nullptr;
          // The conversion leaves info with us, so it is freed whether or not a key came out; null
          // is accepted here.
          PKCS8_PRIV_KEY_INFO_free(info);
          if (!k) {
            ERR_clear_error();
            return Fail("pkcs12: error reading P12 data: cannot decrypt the key");
          }
          key = ownKey(k);
          ++keys;
          break;
        }
        case NID_keyBag: {
          // get0 only lends the key info, which stays with the bag and is not freed, unlike the
          // decrypted one above.
          EVP_PKEY* k = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
          if (!k) {
            ERR_clear_error();
            return Fail("pkcs12: error reading P12 data: bad key bag");
          }
          key = ownKey(k);
          ++keys;
          break;
        }
        default:
          break;
      }
    }
  }
  // A second key bag would have replaced the first in key, so the bags are counted and both 0 and
  // 2 are refused. The test also guarantees that key is set before keyMatches uses it.
  if (keys != 1) return Fail("pkcs12: expected exactly one key bag");
  if (certs.empty()) return Fail("pkcs12: certificate missing");
  // The order of the bags decides which certificate is compared. PKCS12_create_ex stores the key's
  // own certificate ahead of the issuers, so archives from EncodePKCS12 have the order needed
  // here.
  if (!keyMatches(certs.front(), key.get())) return Fail("tls: private key does not match public key");
  TlsCertificate pair;
  pair.Chain = std::move(certs);
  pair.PrivateKey = std::move(key);
  pair.Leaf = pair.Chain.front();
  return pair;
}

Status WriteKeyAndCertificate(const KeyBundle& bundle, const ClientArguments& args) {
  std::string contents;
  if (args.UsePKCS12) {
    // Encoding comes before any work on disk, so a failure here leaves directories and the
    // existing file untouched.
    auto der = EncodePKCS12(bundle.PrivateKey.get(), bundle.Certificate);
    if (!der) return FailWrap(der.error(), "");
    contents = std::move(*der);
  } else {
    contents = PemBundle(bundle);
  }
  const std::string& path = args.NewCertificatePath;
  auto slash = path.find_last_of('/');
  // A bare file name has no directory to make, and a slash at position 0, as in /bundle.pem, means
  // the root. For /etc/agent/bundle.pem the directory made is /etc/agent.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirs(path.substr(0, slash), 0755); !s) return FailWrap(s.error(), "Could not create directory");
  }
  // Replaced whole, never truncated in place: a failed write leaves the
  // previous bundle. An existing file keeps its mode.
  mode_t mode = 0600;
  struct stat st {};
  // The mask drops the file type and keeps the permission bits: a st_mode of 0100640 gives 0640.
  // Without an existing file the mode stays 0600, as the contents include the private key.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto s = WriteFileAtomic(path, contents, mode); !s) return FailWrap(s.error(), "Error bundle file");
  return {};
}

Result<std::optional<TlsCertificate>> GetCertificate(const ClientArguments& args) {
  const std::string& path = args.CurrentCertificatePath;
  if (path.empty()) return std::optional<TlsCertificate>();
  struct stat st {};
  // Any failure of stat leads to a warning and an empty success; a file that is found but cannot
  // be read or decoded is an error further down.
  if (::stat(path.c_str(), &st) != 0) {
    logging::Logger().Warn(Sprintf("Could not find certificate file %s. Continuing without a certificate", path));
    return std::optional<TlsCertificate>();
  }
  auto data = ReadFile(path);
  if (args.UsePKCS12) {
    if (!data) return FailWrap(data.error(), Sprintf("Could not read file %s", path));
    auto pair = DecodePKCS12(*data);
    if (!pair) return FailWrap(pair.error(), Sprintf("Error decoding PKCS12 file %s", path));
    return std::optional<TlsCertificate>(std::move(*pair));
  }
  if (!data) return FailWrap(data.error(), "Could not load certificate from file");
  // The file holds key and chain together, so the same text serves as both inputs, and each is
  // found by its block labels.
  auto pair = LoadPemKeyPair(*data, *data);
  if (!pair) return FailWrap(pair.error(), "Could not load certificate from file");
  return std::optional<TlsCertificate>(std::move(*pair));
}

Result<Certificate> GetLeafCertificate(const ClientArguments& args) {
  auto pair = GetCertificate(args);
  if (!pair) return Fail(pair.error());
  // A missing certificate is a success for GetCertificate but an error here, where the caller
  // needs one.
  if (!*pair) return Fail(Error::WithLocation("couldn't read the certificate from disk"));
  return LeafOf(**pair);
}

Result<Certificate> LeafOf(const TlsCertificate& pair) {
  // LoadPemKeyPair and DecodePKCS12 both fill Leaf with the first certificate, so their pairs
  // return here without a check for a URI name. The search below serves pairs that have only a
  // chain.
  if (!pair.Leaf.Empty()) return pair.Leaf;
  for (const auto& c : pair.Chain) {
    if (c.Empty()) return Fail(Error::WithLocation("Could not parse certificate"));
    if (IsLeaf(c)) return c;
  }
  return Fail(Error::WithLocation("Could not find a leaf certificate"));
}

// The vouch:: prefix is required: inside the class the bare name finds the member itself, which
// would call itself without end.
Result<KeyBundle> TLSApp::GenerateNewKeyAndCSR() { return vouch::GenerateNewKeyAndCSR(); }
Result<Certificate> TLSApp::GetLeafCertificate(const ClientArguments& args) { return vouch::GetLeafCertificate(args); }
Status TLSApp::WriteKeyAndCertificate(const KeyBundle& bundle, const ClientArguments& args) {
  return vouch::WriteKeyAndCertificate(bundle, args);
}

}  // namespace tv::vouch
