#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/files.hpp"
#include "support/certs.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "vouch-client/pkg/utils/tls.hpp"

namespace tv::vouch {
namespace {

using tvtest::ReadFileOrEmpty;
using tvtest::ScopedEnv;
using tvtest::TempDir;

using tvtest::Contains;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A bundle as the credential service would complete it: our key, a
// certificate for it with a URI name, then the CA.
struct Issued {
  tvtest::TestCA ca;
  tvtest::CertKey leaf = ca.Client("C-9", "spiffe://dev.local/customers/C-9/devices/d-1");
  KeyBundle Bundle() const {
    KeyBundle b;
    auto pair = LoadPemKeyPair(leaf.CertPem, leaf.KeyPem);
    b.PrivateKey = pair->PrivateKey;
    b.PrivateKeyPEM = *EcPrivateKeyPem(b.PrivateKey.get());
    b.Certificate = leaf.CertPem + ca.Ca().CertPem;
    return b;
  }
};

ClientArguments At(const std::string& path, bool pkcs12) {
  ClientArguments a;
  a.CurrentCertificatePath = path;
  a.NewCertificatePath = path;
  a.UsePKCS12 = pkcs12;
  return a;
}

TEST(KeysTest, NewKeyAndCsrPassOpensslChecks) {
  ScopedEnv noTestKey("INSECURE_TEST_KEY", nullptr);
  auto b = GenerateNewKeyAndCSR();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_TRUE(b->PrivateKeyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(b->CSR.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(b->Certificate.empty());
  TempDir dir;
  dir.Write("csr.pem", b->CSR);
  dir.Write("key.pem", b->PrivateKeyPEM);
  auto req = tvtest::Run({"openssl", "req", "-in", dir.File("csr.pem"), "-verify", "-noout", "-subject"});
  EXPECT_EQ(req.status, 0) << req.err;
  EXPECT_TRUE(Contains(req.out + req.err, "verify OK")) << req.out << req.err;
  EXPECT_TRUE(Contains(req.out, "subject=\n")) << req.out;  // an empty subject
  auto key = tvtest::Run({"openssl", "ec", "-in", dir.File("key.pem"), "-noout", "-text"});
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_TRUE(Contains(key.out, "NIST CURVE: P-256")) << key.out;
  // Each call makes a new key.
  EXPECT_NE(GenerateNewKeyAndCSR()->PrivateKeyPEM, b->PrivateKeyPEM);
}

TEST(KeysTest, TestKeyFromTheEnvironment) {
  auto fixed = GenerateNewKeyAndCSR();
  ASSERT_TRUE(fixed);
  {
    ScopedEnv key("INSECURE_TEST_KEY", ("leading text\n" + fixed->PrivateKeyPEM).c_str());
    auto a = GenerateNewKeyAndCSR(), b = GenerateNewKeyAndCSR();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->PrivateKeyPEM, fixed->PrivateKeyPEM);
    EXPECT_EQ(b->PrivateKeyPEM, fixed->PrivateKeyPEM);
  }
  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"", "Could not decode test key"},
      {"not pem at all", "Could not decode test key"},
      {"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", "failed to parse EC private key"},
  };
  for (const auto& c : cases) {
    ScopedEnv key("INSECURE_TEST_KEY", c.value);
    auto r = GenerateNewKeyAndCSR();
    ASSERT_FALSE(r) << c.value;
    EXPECT_TRUE(r.error().Text().starts_with("Could not generate key")) << r.error().Text();
    EXPECT_TRUE(Contains(r.error().Text(), c.error)) << r.error().Text();
  }
}

TEST(BundleTest, PemFileLayoutModeAndRoundTrip) {
  Issued is;
  TempDir dir;
  auto args = At(dir.File("new/sub/bundle.pem"), false);
  ASSERT_TRUE(WriteKeyAndCertificate(is.Bundle(), args));
  std::string text = ReadFileOrEmpty(args.NewCertificatePath);
  EXPECT_EQ(text, is.Bundle().PrivateKeyPEM + "\n" + is.Bundle().Certificate);
  EXPECT_TRUE(Contains(text, "-----END EC PRIVATE KEY-----\n\n-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(ModeOf(args.NewCertificatePath), 0600u);
  EXPECT_EQ(ModeOf(dir.File("new/sub")), 0755u);

  auto pair = GetCertificate(args);
  ASSERT_TRUE(pair && *pair) << (pair ? "none" : pair.error().Text());
  EXPECT_EQ((*pair)->Chain.size(), 2u);
  EXPECT_EQ((*pair)->Leaf.URIs().front(), "spiffe://dev.local/customers/C-9/devices/d-1");
  auto leaf = GetLeafCertificate(args);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->Pem(), is.leaf.CertPem);

  // An existing file keeps its mode when replaced.
  ::chmod(args.NewCertificatePath.c_str(), 0640);
  ASSERT_TRUE(WriteKeyAndCertificate(is.Bundle(), args));
  EXPECT_EQ(ModeOf(args.NewCertificatePath), 0640u);
}

TEST(BundleTest, Pkcs12ArchiveHasTheLegacyProfile) {
  Issued is;
  TempDir dir;
  auto args = At(dir.File("bundle.p12"), true);
  ASSERT_TRUE(WriteKeyAndCertificate(is.Bundle(), args));
  EXPECT_EQ(ModeOf(args.NewCertificatePath), 0600u);
  auto info = tvtest::Run({"openssl", "pkcs12", "-info", "-legacy", "-in", args.NewCertificatePath, "-passin", "pass:",
                   "-nodes"});
  ASSERT_EQ(info.status, 0) << info.err;
  const std::string all = info.out + info.err;
  EXPECT_TRUE(Contains(all, "MAC: sha1, Iteration 1")) << all;
  EXPECT_TRUE(Contains(all, "MAC length: 20, salt length: 8")) << all;
  EXPECT_TRUE(Contains(all, "pbeWithSHA1And40BitRC2-CBC, Iteration 2048")) << all;
  EXPECT_TRUE(Contains(all, "pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048")) << all;

  auto pair = GetCertificate(args);
  ASSERT_TRUE(pair && *pair) << (pair ? "none" : pair.error().Text());
  ASSERT_EQ((*pair)->Chain.size(), 2u);
  EXPECT_EQ((*pair)->Chain[0].Pem(), is.leaf.CertPem);
  EXPECT_EQ((*pair)->Chain[1].Pem(), is.ca.Ca().CertPem);
}

TEST(BundleTest, ArchivesMadeByOpensslLoad) {
  Issued is;
  TempDir dir;
  auto files = tvtest::WriteCertFiles(dir, "leaf", is.leaf, is.ca);
  const std::string p12 = dir.File("made.p12");
  auto made = tvtest::Run({"openssl", "pkcs12", "-export", "-legacy", "-inkey", files.KeyFile, "-in", files.CertFile,
                   "-certfile", files.CaFile, "-passout", "pass:", "-out", p12});
  ASSERT_EQ(made.status, 0) << made.err;
  auto pair = GetCertificate(At(p12, true));
  ASSERT_TRUE(pair && *pair) << (pair ? "none" : pair.error().Text());
  EXPECT_EQ((*pair)->Chain.front().Pem(), is.leaf.CertPem);
  EXPECT_EQ((*pair)->Chain.size(), 2u);
}

TEST(BundleTest, BadBundlesGiveClearErrors) {
  Issued is;
  tvtest::TestCA other;
  auto stranger = other.Client("C-9", "spiffe://x/y");
  TempDir dir;
  const std::string good = is.Bundle().PrivateKeyPEM + "\n" + is.Bundle().Certificate;
  auto files = tvtest::WriteCertFiles(dir, "leaf", is.leaf, is.ca);
  auto withPassword = tvtest::Run({"openssl", "pkcs12", "-export", "-legacy", "-inkey", files.KeyFile, "-in",
                           files.CertFile, "-passout", "pass:secret", "-out", dir.File("pw.p12")});
  ASSERT_EQ(withPassword.status, 0) << withPassword.err;
  std::string p12 = ReadFileOrEmpty(dir.File("pw.p12"));
  ASSERT_TRUE(WriteKeyAndCertificate(is.Bundle(), At(dir.File("ok.p12"), true)));
  std::string flipped = ReadFileOrEmpty(dir.File("ok.p12"));
  flipped[flipped.size() - 3] ^= 0x01;  // inside the MAC

  struct Case {
    const char* name;
    std::string content;
    bool pkcs12;
    const char* error;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), false, "Could not load certificate from file"},
      {"garbled", "-----BEGIN EC PRIVATE KEY-----\n!!!\n-----END EC PRIVATE KEY-----\n", false,
       "Could not load certificate from file"},
      {"no key", is.Bundle().Certificate, false, "failed to find any PEM data in key input"},
      {"foreign key", stranger.KeyPem + "\n" + is.Bundle().Certificate, false,
       "private key does not match public key"},
      {"empty", "", false, "Could not load certificate from file"},
      {"archive password", p12, true, "decryption password incorrect"},
      {"archive MAC", flipped, true, "Error decoding PKCS12 file"},
      {"not an archive", good, true, "Error decoding PKCS12 file"},
  };
  for (const auto& c : cases) {
    dir.Write("bad", c.content);
    auto args = At(dir.File("bad"), c.pkcs12);
    auto pair = GetCertificate(args);
    ASSERT_FALSE(pair) << c.name;
    EXPECT_TRUE(Contains(pair.error().Text(), c.error)) << c.name << ": " << pair.error().Text();
    EXPECT_FALSE(GetLeafCertificate(args)) << c.name;
  }
}

TEST(BundleTest, MissingFileIsNoCertificateButNoLeaf) {
  TempDir dir;
  auto args = At(dir.File("absent"), false);
  auto pair = GetCertificate(args);
  ASSERT_TRUE(pair);
  EXPECT_FALSE(*pair);
  auto leaf = GetLeafCertificate(args);
  ASSERT_FALSE(leaf);
  EXPECT_TRUE(Contains(leaf.error().Text(), "couldn't read the certificate from disk"));
  EXPECT_TRUE(GetCertificate(At("", false)) && !*GetCertificate(At("", false)));
}

TEST(BundleTest, FailedWritesLeaveThePreviousBundle) {
  Issued is;
  TempDir dir;
  auto args = At(dir.File("bundle"), true);
  ASSERT_TRUE(WriteKeyAndCertificate(is.Bundle(), args));
  const std::string before = ReadFileOrEmpty(args.NewCertificatePath);

  // No certificate with a URI name: no archive, but PEM is fine.
  KeyBundle noLeaf = is.Bundle();
  noLeaf.Certificate = is.ca.Ca().CertPem;
  auto w = WriteKeyAndCertificate(noLeaf, args);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Contains(w.error().Text(), "Could not decode certificate: No leaf found.")) << w.error().Text();
  EXPECT_EQ(ReadFileOrEmpty(args.NewCertificatePath), before);
  EXPECT_TRUE(WriteKeyAndCertificate(noLeaf, At(dir.File("pem"), false)));

  // The directory cannot be made: a file stands in its way.
  dir.Write("file", "x");
  auto blocked = WriteKeyAndCertificate(is.Bundle(), At(dir.File("file/bundle"), false));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("Could not create directory")) << blocked.error().Text();

  // A write that runs out of room (a file-size limit stands in for a full
  // disk): the old bundle stays whole and no temporary file is left.
  TempDir full;
  auto target = full.File("bundle");
  ASSERT_TRUE(WriteKeyAndCertificate(is.Bundle(), At(target, false)));
  const std::string old = ReadFileOrEmpty(target);
  Issued other;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = WriteKeyAndCertificate(other.Bundle(), At(target, false));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Text().starts_with("Error bundle file")) << err.error().Text();
  EXPECT_EQ(ReadFileOrEmpty(target), old);
  EXPECT_EQ(tvtest::Run({"ls", "-A", full.path()}).out, "bundle\n");
}

TEST(BundleTest, KeyPairFromValuesAndTheLeafRule) {
  Issued is;
  auto pair = CertificateFromValues(is.Bundle());
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_TRUE(IsLeaf(pair->Leaf));
  EXPECT_FALSE(IsLeaf(pair->Chain[1]));
  KeyBundle wrong = is.Bundle();
  wrong.Certificate = tvtest::TestCA().Client("C", "spiffe://a/b").CertPem;
  auto bad = CertificateFromValues(wrong);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("Could not make certificate")) << bad.error().Text();
}

}  // namespace
}  // namespace tv::vouch
