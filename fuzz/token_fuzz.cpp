// Feeds arbitrary text to what reads a registration token: its fields and
// version, the URLs made from it, the bootstrap's validity rule, and the
// management endpoint's answer that carries a new one.
#include "base/decode.hpp"
#include "base/strings.hpp"
#include "bootstrap/bootstrap.hpp"
#include "fuzz_support.hpp"
#include "vouch-client/pkg/utils/client_arguments.hpp"

using namespace tv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  vouch::ClientArguments args;
  args.Token = text;
  vouch::HelperApp app;
  auto fields = args.ExtractFieldsFromToken();
  auto version = app.TokenVersion(text);
  if (fields) {
    // A token whose fields read has a version too, the same one.
    if (!version || *version != fields->version) std::abort();
    // The host part is padded standard base64: encoding it again gives as
    // many characters (line breaks aside, which the decoder skips; unused
    // low bits of the last character may differ).
    std::string b64 = text.substr(0, text.find(':'));
    std::erase(b64, '\n');
    std::erase(b64, '\r');
    if (Base64Encode(fields->baseMtlsUrl).size() != b64.size()) std::abort();
    for (auto gdc : {false, true}) {
      vouch::HelperApp where{.isRunningInGDC = gdc, .isRunningInRDC = !gdc};
      (void)where.BaseTLSURL(fields->baseMtlsUrl, fields->version);
    }
    (void)args.GetBaseMTLSURL();
  }
  (void)vouch::Environment(args);
  (void)bootstrap::IsValidToken(text);
  auto answer = bootstrap::TokenFromAnswer(text, log::Default());
  (void)answer;
  (void)bootstrap::LoggableAnswer(text);
  return 0;
}
