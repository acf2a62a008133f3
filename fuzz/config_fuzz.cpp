// Feeds arbitrary text to the configuration file's reader: the template over
// a fixed environment, then the YAML into the record, and the record's JSON
// form as the debug log writes it. Text without an action must come out of
// the template unchanged.
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "config/config.hpp"
#include "config/template.hpp"
#include "fuzz_support.hpp"

using namespace tv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  ::setenv("TOKEN", "aHR0cHM6Ly9leGFtcGxlLmNvbQ==:id:key", 1);
  ::setenv("PROXY", "http://user:secret@proxy:3128", 1);
  ::setenv("EMPTY", "", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = config::Template::Parse("vouchConfig", text);
  if (t) {
    std::map<std::string, std::string> env{{"A", "x"}, {"B", ""}};
    std::string out = t->Execute(env);
    if (text.find("{{") == std::string_view::npos && out != text) std::abort();
  }
  config::Config c;
  if (c.FromText(text)) {
    (void)JsonDump(c.ToJson(true));
    (void)JsonDump(c.ToJson(false));
  }
  return 0;
}
