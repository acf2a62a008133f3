/*
 * Feeds argument vectors to a FlagSet and integer literals to config::ParseIntText, and compares
 * the outcome with tables of expected results. A small fixture registers six flags that write into
 * its own fields, so a test parses first and then reads those fields. Each parsed case builds a
 * new fixture, which keeps one case's values out of the next. Error texts and the usage text are
 * compared whole, so a change of wording fails here.
 */
#include "application/flags.hpp"

#include <gtest/gtest.h>

#include "config/scalars.hpp"

namespace tv::app {
namespace {

// The set is given the addresses of this object's own fields, so a copied Flags would still write
// into the original's.
struct Flags {
  bool proxyOnly = false, version = false;
  std::string addr, configPath, logfile;
  // Starts at 0 rather than 120, so the case without arguments passes only if the flag set stores
  // the default itself.
  int64_t freq = 0;
  FlagSet set{"tolvane"};
  Flags() {
    set.Bool("proxy-only", &proxyOnly, false, "Run the Tolvane on HTTP proxy only mode.");
    set.String("addr", &addr, "0.0.0.0:8700", "The addr of the application.");
    set.String("config-path", &configPath, "tolvane.yaml", "The Tolvane config path");
    set.String("logfile", &logfile, "", "The file to write the logs in");
    set.Int("bootstrap-freq", &freq, 120, "Time between attempts of bootstrapping");
    set.Bool("version", &version, false, "Print version");
  }
};

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    // Holds no program name: the first element is already read as an argument.
    std::vector<std::string> args;
    bool proxyOnly;
    std::string addr;
    int64_t freq;
    std::vector<std::string> rest;
  };
  // A string or int flag without "=" takes the next argument whatever it looks like, while a bool
  // takes a value only through "=". A lone "-" counts as a non-flag and stays in rest, but "--" is
  // consumed.
  const Case cases[] = {
      {{}, false, "0.0.0.0:8700", 120, {}},
      {{"-proxy-only"}, true, "0.0.0.0:8700", 120, {}},
      {{"--proxy-only=false"}, false, "0.0.0.0:8700", 120, {}},
      {{"-proxy-only=T", "-addr", "127.0.0.1:1"}, true, "127.0.0.1:1", 120, {}},
      {{"--addr=:9", "--bootstrap-freq", "7"}, false, ":9", 7, {}},
      {{"-addr", "-proxy-only"}, false, "-proxy-only", 120, {}},  // a value may start with a dash
      {{"-addr="}, false, "", 120, {}},
      {{"-bootstrap-freq=0x10"}, false, "0.0.0.0:8700", 16, {}},
      {{"-bootstrap-freq=-1_000"}, false, "0.0.0.0:8700", -1000, {}},
      // Parsing stops at the first non-flag and after "--".
      {{"-proxy-only", "run", "-addr", "x"}, true, "0.0.0.0:8700", 120, {"run", "-addr", "x"}},
      {{"--", "-proxy-only"}, false, "0.0.0.0:8700", 120, {"-proxy-only"}},
      {{"-", "-proxy-only"}, false, "0.0.0.0:8700", 120, {"-", "-proxy-only"}},
  };
  for (const auto& c : cases) {
    Flags f;
    auto st = f.set.Parse(c.args);
    ASSERT_TRUE(st) << c.args.size() << " " << st.error().Text();
    EXPECT_EQ(f.proxyOnly, c.proxyOnly);
    EXPECT_EQ(f.addr, c.addr);
    EXPECT_EQ(f.freq, c.freq);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

TEST(FlagSetTest, Errors) {
  // Flag errors print one dash even when two were given, while syntax errors quote the whole
  // argument. The twenty-digit number is well formed but above the int64_t maximum, hence a
  // different reason from "abc".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-bootstrap-freq=abc"}, "invalid value \"abc\" for flag -bootstrap-freq: parse error"},
      {{"-bootstrap-freq", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -bootstrap-freq: value out of range"},
      {{"-bootstrap-freq=1__0"}, "invalid value \"1__0\" for flag -bootstrap-freq: parse error"},
      {{"-version=x"}, "invalid boolean value \"x\" for -version: parse error"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"---addr=x"}, "bad flag syntax: ---addr=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    Flags f;
    auto st = f.set.Parse(args);
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().Text(), want);
    EXPECT_FALSE(f.set.HelpRequested());
  }
}

TEST(FlagSetTest, HelpIsNotAnError) {
  // None of these names is registered. Parse fails for them as it does for a real error, so a
  // caller has to ask HelpRequested() to tell the two apart.
  for (std::string h : {"-h", "--help", "-help"}) {
    Flags f;
    EXPECT_FALSE(f.set.Parse(std::vector<std::string>{h}));
    EXPECT_TRUE(f.set.HelpRequested()) << h;
  }
}

TEST(FlagSetTest, UsageText) {
  Flags f;
  // Flags come out sorted by name, not in order of registration. Empty and false defaults are left
  // out, and string defaults are quoted.
  EXPECT_EQ(f.set.Usage(),
            "Usage of tolvane:\n"
            "  -addr string\n"
            "    \tThe addr of the application. (default \"0.0.0.0:8700\")\n"
            "  -bootstrap-freq int\n"
            "    \tTime between attempts of bootstrapping (default 120)\n"
            "  -config-path string\n"
            "    \tThe Tolvane config path (default \"tolvane.yaml\")\n"
            "  -logfile string\n"
            "    \tThe file to write the logs in\n"
            "  -proxy-only\n"
            "    \tRun the Tolvane on HTTP proxy only mode.\n"
            "  -version\n"
            "    \tPrint version\n");
}

TEST(StrconvTest, Int) {
  // A leading 0 means octal, so 017 is 8 + 7 = 15 and 08 is invalid. Underscores may stand between
  // digits only. The minimum is accepted although its magnitude without the sign is out of range.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"0", 0},         {"-0", 0},   {"017", 15}, {"0o17", 15}, {"0b101", 5},
      {"0XfF", 255},    {"+3", 3},   {"1_000", 1000},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {"08", std::nullopt},
      {"0x", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto v = config::ParseIntText(in);
    EXPECT_EQ(v.has_value(), want.has_value()) << in;
    if (v && want) {
      EXPECT_EQ(*v, *want) << in;
    }
  }
}

}  // namespace
}  // namespace tv::app
