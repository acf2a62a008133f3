#include "config/config.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/process.hpp"

namespace tv::config {
namespace {

constexpr const char* kFull = R"(vouch:
  current-certificate-path: /etc/tolvane/current.pem
  new-certificate-path: /etc/tolvane/new.pem
  token: "aHR0cHM6Ly8xMjcuMC4wLjE6MQ==:id:key:1"
  force-register: yes
  force-renew: True
  http-timeout: 30
  retry-ms: 0x10
  retry-max: 5.0
  use-pkcs-12: off
  unknown: [1, 2]
http-proxy: http://user:s3cret@proxy.local:3128
http_proxy: ignored
reverse-tunnel:
  name: site-1
  remote-host: rdc.example
  remote-port: 7000
  services:
    - "5432"
    - ~
    - redis
)";

TEST(ConfigTest, ReadsEveryKey) {
  Config c;
  ASSERT_TRUE(c.FromText(kFull));
  EXPECT_EQ(c.Vouch.CurrentCertificatePath, "/etc/tolvane/current.pem");
  EXPECT_EQ(c.Vouch.NewCertificatePath, "/etc/tolvane/new.pem");
  EXPECT_EQ(c.Vouch.Token, "aHR0cHM6Ly8xMjcuMC4wLjE6MQ==:id:key:1");
  EXPECT_TRUE(c.Vouch.ForceRegister);
  EXPECT_TRUE(c.Vouch.ForceRenew);
  EXPECT_EQ(c.Vouch.HTTPTimeout, 30);
  EXPECT_EQ(c.Vouch.RetryMs, 16);
  EXPECT_EQ(c.Vouch.RetryMax, 5);
  EXPECT_FALSE(c.Vouch.UsePKCS12);
  EXPECT_EQ(c.HttpProxy, "http://user:s3cret@proxy.local:3128");
  EXPECT_EQ(c.RevTunnel.Name, "site-1");
  EXPECT_EQ(c.RevTunnel.RemoteHost, "rdc.example");
  EXPECT_EQ(c.RevTunnel.RemotePort, 7000);
  ASSERT_TRUE(c.RevTunnel.Services);
  EXPECT_EQ(*c.RevTunnel.Services, (std::vector<std::string>{"5432", "redis"}));
}

TEST(ConfigTest, EmptyOrNullDocumentsLeaveTheRecord) {
  for (const char* text : {"", "\n# only a comment\n", "---\n", "~\n", "vouch:\n"}) {
    Config c;
    c.Vouch.Token = "keep";
    ASSERT_TRUE(c.FromText(text)) << text;
    EXPECT_EQ(c.Vouch.Token, "keep") << text;
  }
}

TEST(ConfigTest, ScalarsIntoTextKeepTheirSpelling) {
  Config c;
  ASSERT_TRUE(c.FromText("vouch:\n  token: 0x10\n  new-certificate-path: true\n"));
  EXPECT_EQ(c.Vouch.Token, "0x10");
  EXPECT_EQ(c.Vouch.NewCertificatePath, "true");
}

TEST(ConfigTest, TypeAndDuplicateErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"reverse-tunnel:\n  remote-port: abc\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
      {"reverse-tunnel:\n  remote-port: \"7000\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `7000` into int64"},
      {"vouch:\n  retry-ms: 1.5\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1.5` into int64"},
      {"vouch:\n  http-timeout: 99999999999999999999\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `9999999...` into int64"},
      {"vouch:\n  force-renew: 'true'\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `true` into bool"},
      {"vouch:\n  force-renew: 1\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `1` into bool"},
      {"vouch:\n  token:\n    a: b\n", "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into string"},
      {"vouch: text\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `text` into utils.ClientArguments"},
      {"- a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config"},
      {"reverse-tunnel:\n  services: redis\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `redis` into []string"},
      {"vouch:\n  token: a\n  retry-max: 1\n  token: b\n",
       "yaml: unmarshal errors:\n  line 4: mapping key \"token\" already defined at line 2"},
      // All errors of a document are reported together.
      {"vouch:\n  retry-ms: x\nreverse-tunnel:\n  remote-port: y\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `x` into int64\n"
       "  line 4: cannot unmarshal !!str `y` into int64"},
  };
  for (const auto& [text, want] : cases) {
    Config c;
    auto st = c.FromText(text);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Text(), want) << text;
  }
}

TEST(ConfigTest, SyntaxErrorsNameTheLine) {
  Config c;
  auto st = c.FromText("vouch:\n  token: [a\n  retry-ms: 1\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("yaml: line ")) << st.error().Text();
}

TEST(ConfigTest, FromFileExpandsTheEnvironment) {
  tvtest::TempDir dir;
  dir.Write("c.yaml", "vouch:\n  token: {{ .TV_CONFIG_TEST_TOKEN }}\n  new-certificate-path: {{ .TV_CONFIG_UNSET }}\n");
  ::setenv("TV_CONFIG_TEST_TOKEN", "a:b:c", 1);
  ::unsetenv("TV_CONFIG_UNSET");
  Config c;
  ASSERT_TRUE(c.FromFile(dir.File("c.yaml")));
  ::unsetenv("TV_CONFIG_TEST_TOKEN");
  EXPECT_EQ(c.Vouch.Token, "a:b:c");
  EXPECT_EQ(c.Vouch.NewCertificatePath, "<no value>");
  EXPECT_EQ(envToMap().count("TV_CONFIG_TEST_TOKEN"), 0u);

  auto missing = c.FromFile(dir.File("none.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("none.yaml"), std::string::npos);

  // A template error leaves the record as it was.
  dir.Write("bad.yaml", "vouch:\n  token: x{{y\n");
  auto bad = c.FromFile(dir.File("bad.yaml"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "template: vouchConfig:2: function \"y\" not defined");
  EXPECT_EQ(c.Vouch.Token, "a:b:c");
}

TEST(ConfigTest, JsonForm) {
  Config c;
  c.Vouch.Token = "t:o:k";
  c.Vouch.HTTPTimeout = 5;
  EXPECT_EQ(JsonDump(c.ToJson(false)),
            R"({"vouch":{"currentCertificatePath":"","newCertificatePath":"","token":"t:o:k","forceRegister":false,"forceRenew":false,)"
            R"("HTTPTimeout":5,"retryMs":0,"retryMax":0,"usePKCS12":false},)"
            R"("reverseTunnel":{"name":"","remoteHost":"","remotePort":0,"services":null}})");
  c.Vouch.CurrentCertificatePath = "/c.pem";
  c.RevTunnel.Services = std::vector<std::string>{};
  c.HttpProxy = "http://p:3128";
  auto j = c.ToJson(true);
  EXPECT_EQ(j["vouch"]["currentCertificatePath"], "/c.pem");
  EXPECT_EQ(j["vouch"]["token"], "<redacted>");
  EXPECT_EQ(j["httpProxy"], "http://p:3128");
  EXPECT_EQ(JsonDump(j["reverseTunnel"]["services"]), "[]");
}

TEST(ConfigTest, RedactsTheProxyPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:s3cret@proxy.local:3128", "http://user:<redacted>@proxy.local:3128"},
      {"http://user:p@ss:w@rd@proxy:3128/x?y=1", "http://user:<redacted>@proxy:3128/x?y=1"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"user:pw@proxy:3128", "user:<redacted>@proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:<redacted>@b"},  // too much rather than too little
      {"http://proxy:3128/ab", "http://proxy:3128/ab"},
      // Passwords written without percent-encoding.
      {"http://user:pa/ss@proxy:3128", "http://user:<redacted>@proxy:3128"},
      {"http://user:pa?ss@proxy:3128", "http://user:<redacted>@proxy:3128"},
      {"http://user:pa#ss@proxy:3128", "http://user:<redacted>@proxy:3128"},
  };
  for (const auto& [in, want] : cases) {
    Config c;
    c.HttpProxy = in;
    EXPECT_EQ(c.ToJson(true)["httpProxy"], want) << in;
    EXPECT_EQ(c.ToJson(false)["httpProxy"], in) << in;
  }
}

}  // namespace
}  // namespace tv::config
