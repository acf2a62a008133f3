#include "base/cert.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <limits>
#include <optional>

// OpenSSL 3 clears the thread's error queue by wiping each of its sixteen
// slots, a library call per slot, even when the queue holds nothing. Asio's
// TLS stream clears it before every SSL_read and SSL_write: that came to 5%
// of the instructions of a forwarded request. This definition stands in for
// the library's in the whole program; it empties the queue by taking its
// errors off one by one, which costs one call when there are none.
extern "C" void ERR_clear_error(void) {
  while (ERR_get_error() != 0) {
  }
}

namespace tv {
namespace {

using namespace std::chrono;

std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string Utf8(const ASN1_STRING* s) {
  if (!s) return {};
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return r;
}

// Seconds since the Unix epoch of an ASN.1 time, or nothing when it cannot
// be read.
std::optional<int64_t> UnixSeconds(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                     day{static_cast<unsigned>(tm.tm_mday)}};
  int64_t days = sys_days(ymd).time_since_epoch().count();
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

system_clock::time_point FromUnixSeconds(int64_t s) {
  constexpr int64_t kMax = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  constexpr int64_t kMin = duration_cast<seconds>(system_clock::duration::min()).count() + 1;
  if (s >= kMax) return system_clock::time_point::max();
  if (s <= kMin) return Certificate::ZeroTime();
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(s)));
}

// Walks the PEM blocks of the text; blocks other than certificates (a key,
// parameters) are skipped.
Result<std::vector<Certificate>> ParsePem(std::string_view pem, bool firstOnly) {
  if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return Fail("PEM data too large");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return Fail("cannot read PEM data: " + OpenSslReason());
  std::vector<Certificate> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // The end of the text shows as "no start line"; anything else is a
      // damaged block.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      return Fail("cannot read PEM data: malformed block");
    }
    std::string blockName = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (blockName != "CERTIFICATE") {
      OPENSSL_free(data);
      continue;
    }
    const unsigned char* p = data;
    X509* x = d2i_X509(nullptr, &p, len);
    OPENSSL_free(data);
    if (!x) return Fail("cannot parse certificate: " + OpenSslReason());
    out.emplace_back(std::shared_ptr<X509>(x, &X509_free));
    if (firstOnly) break;
  }
  if (out.empty()) return Fail("no certificate found in PEM data");
  return out;
}

}  // namespace

Result<Certificate> Certificate::FromPem(std::string_view pem) {
  auto all = ParsePem(pem, true);
  if (!all) return std::unexpected(all.error());
  return std::move(all->front());
}

Result<std::vector<Certificate>> Certificate::AllFromPem(std::string_view pem) { return ParsePem(pem, false); }

system_clock::time_point Certificate::ZeroTime() { return system_clock::time_point::min(); }

int64_t Certificate::UnixMillis(system_clock::time_point t) {
  if (t == ZeroTime()) return kZeroTimeUnixMillis;
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

system_clock::time_point Certificate::NotBefore() const {
  if (!x_) return ZeroTime();
  auto s = UnixSeconds(X509_get0_notBefore(x_.get()));
  return s ? FromUnixSeconds(*s) : ZeroTime();
}

system_clock::time_point Certificate::NotAfter() const {
  if (!x_) return ZeroTime();
  auto s = UnixSeconds(X509_get0_notAfter(x_.get()));
  return s ? FromUnixSeconds(*s) : ZeroTime();
}

int64_t Certificate::NotBeforeUnixMillis() const {
  if (!x_) return kZeroTimeUnixMillis;
  auto s = UnixSeconds(X509_get0_notBefore(x_.get()));
  return s ? *s * 1000 : kZeroTimeUnixMillis;
}

int64_t Certificate::NotAfterUnixMillis() const {
  if (!x_) return kZeroTimeUnixMillis;
  auto s = UnixSeconds(X509_get0_notAfter(x_.get()));
  return s ? *s * 1000 : kZeroTimeUnixMillis;
}

std::vector<std::string> Certificate::Organizations() const {
  std::vector<std::string> out;
  if (!x_) return out;
  X509_NAME* subject = X509_get_subject_name(x_.get());
  for (int i = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_organizationName, i)) {
    out.push_back(Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
  }
  return out;
}

std::vector<std::string> Certificate::URIs() const {
  std::vector<std::string> out;
  if (!x_) return out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x_.get(), NID_subject_alt_name, nullptr, nullptr));
  if (!names) {
    ERR_clear_error();
    return out;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_URI) continue;
    const ASN1_IA5STRING* s = gn->d.uniformResourceIdentifier;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string Certificate::Pem() const {
  if (!x_) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), x_.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace tv
