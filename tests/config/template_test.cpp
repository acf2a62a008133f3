#include "config/template.hpp"

#include <gtest/gtest.h>

namespace tv::config {
namespace {

const std::map<std::string, std::string> kEnv = {{"VOUCH_TOKEN", "abc:def:ghi"}, {"EMPTY", ""}, {"A_1", "x"}};

TEST(TemplateTest, Expands) {
  const std::pair<std::string, std::string> cases[] = {
      {"token: {{ .VOUCH_TOKEN }}\n", "token: abc:def:ghi\n"},
      {"token: {{.VOUCH_TOKEN}}", "token: abc:def:ghi"},
      {"a: {{ .MISSING }}", "a: <no value>"},
      {"a: '{{ .EMPTY }}'", "a: ''"},
      {"{{.A_1}}{{.A_1}}", "xx"},
      {"a:  \n  {{- .A_1 -}}  \n b", "a:xb"},
      {"x {{/* note */}} y", "x  y"},
      {"x \n{{- /* note */ -}}\n y", "xy"},
      {"no actions } { at all }", "no actions } { at all }"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    auto t = Template::Parse("vouchConfig", in);
    ASSERT_TRUE(t) << in << ": " << t.error().Text();
    EXPECT_EQ(t->Execute(kEnv), want) << in;
  }
}

TEST(TemplateTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"a: 1\nb: ab{{cd\nc: 2\n", "template: vouchConfig:2: function \"cd\" not defined"},
      {"a: {{ .X", "template: vouchConfig:1: unclosed action"},
      {"a: 1\n\npw: x{{", "template: vouchConfig:3: unclosed action"},
      {"a: {{ .X }", "template: vouchConfig:1: unexpected \"}\" in operand"},
      {"a: {{ }}", "template: vouchConfig:1: missing value for command"},
      {"a: {{/* x */ }}", "template: vouchConfig:1: comment ends before closing delimiter"},
      {"\na: {{/* x", "template: vouchConfig:2: unclosed comment"},
      {"a: {{ .VOUCH-TOKEN }}", "template: vouchConfig:1: bad character U+002D '-'"},
      {"a: {{-.X}}", "template: vouchConfig:1: only {{ .NAME }} is supported in an action, found \"-\""},
      {"a: {{ if .X }}y{{ end }}",
       "template: vouchConfig:1: \"if\" is not supported in this template, only {{ .NAME }}"},
      {"a: {{ .X | printf }}",
       "template: vouchConfig:1: only {{ .NAME }} is supported in an action, found \"|\""},
      {"a: {{ .X|printf }}",
       "template: vouchConfig:1: only {{ .NAME }} is supported in an action, found \"|\" after .X"},
      {"a: {{ .X .Y }}", "template: vouchConfig:1: only a single {{ .NAME }} is supported in an action"},
      {"a: {{ . }}", "template: vouchConfig:1: only {{ .NAME }} is supported in an action, not the dot alone"},
      {"a: {{ \"s\" }}", "template: vouchConfig:1: only {{ .NAME }} is supported in an action, found \"\\\"\""},
  };
  for (const auto& [in, want] : cases) {
    auto t = Template::Parse("vouchConfig", in);
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error().Text(), want) << in;
  }
}

}  // namespace
}  // namespace tv::config
