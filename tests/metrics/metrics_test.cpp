/*
 * Checks the text a metrics object returns on a scrape: names, types, help, order and values. Each
 * test builds the object on a captured logger, changes its counters and gauges or the settings
 * behind the measured ones, then scrapes and reads the text back through a small parser.
 * Parallelism and the status file's path are process-wide, so the fixture resets both after each
 * test. The last test hands the text to promtool instead.
 */
#include <gtest/gtest.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>

#include "metrics/metrics.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace tv::metrics {
namespace {

using CaptureSink = tvtest::CaptureLog;

// The value starts at -1 so that a metric without a sample, or a name that operator[] has just
// created, fails the checks for 0.
struct Family {
  std::string help, type;
  double value = -1;
};

// name -> help, type and the single unlabelled sample.
std::map<std::string, Family> Parse(const std::string& text) {
  std::map<std::string, Family> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ")) {
      // Skips the seven characters of "# HELP " and cuts at the first space only, because the help
      // text has spaces of its own.
      auto rest = line.substr(7);
      auto sp = rest.find(' ');
      out[rest.substr(0, sp)].help = rest.substr(sp + 1);
    } else if (line.starts_with("# TYPE ")) {
      auto rest = line.substr(7);
      auto sp = rest.find(' ');
      out[rest.substr(0, sp)].type = rest.substr(sp + 1);
    } else if (!line.empty() && line[0] != '#') {
      auto sp = line.find(' ');
      // A labelled sample would keep its labels in the key and so become an extra entry, which the
      // count of families would catch. A value that isn't a number makes stod throw and fails the
      // test.
      out[line.substr(0, sp)].value = std::stod(line.substr(sp + 1));
    }
  }
  return out;
}

class MetricsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetParallelism(static_cast<int>(std::thread::hardware_concurrency()));
    SetProcStatusPath("/proc/self/status");
  }
  // Declared before the logger, whose initializer uses it: members are built in declaration order.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(sink_);
};

TEST_F(MetricsTest, FreshScrapeHoldsExactlyTheTenMetrics) {
  // Whole seconds taken on both sides of the construction bound the start time without a
  // tolerance. This relies on startTime being in whole seconds too: 100.7 would exceed an "after"
  // of 100.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  Metrics m(logger_);
  auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string text = m.Scrape();
  auto fams = Parse(text);

  struct Want {
    const char* name;
    const char* type;
    const char* help;
  };
  const Want want[] = {
      {"authErrorCount", "gauge", "Number of recent AuthError while making an authenticated request"},
      {"certErrorCount", "gauge",
       "Number of recent errors while attempting to register with vouch or renew the vouch certificate"},
      {"certExpiry", "gauge", "Unix timestamp of when the vouch certificate expires"},
      {"certValidFrom", "gauge", "Unix timestamp of when the vouch certificate is first valid"},
      {"memBytes", "gauge", "Total memory used in bytes"},
      {"openedRequests", "counter", "Number of opened connections"},
      {"openedStream", "counter", "Number of opened connections"},
      {"routines", "gauge", "Number of tasks in use"},
      {"startTime", "gauge", "Unix timestamp when TOLVANE started"},
      {"threads", "gauge", "Number of os threads in use"},
  };
  // With the size equal and every wanted name present, no unexpected metric can be there. The size
  // is checked first because operator[] below would add missing names.
  ASSERT_EQ(fams.size(), std::size(want)) << text;
  for (const auto& w : want) {
    ASSERT_TRUE(fams.contains(w.name)) << w.name << "\n" << text;
    EXPECT_EQ(fams[w.name].type, w.type) << w.name;
    EXPECT_EQ(fams[w.name].help, w.help) << w.name;
  }
  for (const char* zero : {"authErrorCount", "certErrorCount", "certExpiry", "certValidFrom", "openedRequests",
                           "openedStream"})
    EXPECT_EQ(fams[zero].value, 0) << zero;
  EXPECT_GE(fams["startTime"].value, static_cast<double>(before.count()));
  EXPECT_LE(fams["startTime"].value, static_cast<double>(after.count()));
  EXPECT_GT(fams["memBytes"].value, 0);
  EXPECT_EQ(fams["threads"].value, Parallelism());
  // Sorted by name.
  EXPECT_LT(text.find("# HELP authErrorCount"), text.find("# HELP certErrorCount"));
  EXPECT_LT(text.find("# HELP startTime"), text.find("# HELP threads"));
}

TEST_F(MetricsTest, UpdatesShowInTheNextScrape) {
  Metrics m(logger_);
  m.OpenedRequests.Increment();
  m.OpenedRequests.Increment();
  m.OpenedStream.Increment();
  // Also tests the printed precision: with six significant digits this would read back as
  // 1740830000.
  m.CertExpiry.Set(1740830400);
  // Set replaces the value, so the result is 3; adding would give 6.
  for (int i = 1; i <= 3; ++i) m.AuthErrorCount.Set(i);
  EXPECT_EQ(Parse(m.Scrape())["authErrorCount"].value, 3);
  m.AuthErrorCount.Set(0);
  auto fams = Parse(m.Scrape());
  EXPECT_EQ(fams["authErrorCount"].value, 0);
  EXPECT_EQ(fams["openedRequests"].value, 2);
  EXPECT_EQ(fams["openedStream"].value, 1);
  EXPECT_EQ(fams["certExpiry"].value, 1740830400);
}

TEST_F(MetricsTest, RuntimeGaugesAreReadAtEveryScrape) {
  Metrics m(logger_);
  // Set after the construction, so a value read only once at that point would show up as wrong.
  SetParallelism(3);
  auto first = Parse(m.Scrape());
  // Other tasks may already be counted, so the checks compare with this baseline.
  double routines = first["routines"].value;
  EXPECT_EQ(first["threads"].value, 3);
  {
    // Each guard counts as one task until the block ends, hence baseline + 2 inside and the
    // baseline again after it.
    TaskCount::Guard a, b;
    SetParallelism(5);
    auto second = Parse(m.Scrape());
    EXPECT_EQ(second["routines"].value, routines + 2);
    EXPECT_EQ(second["threads"].value, 5);
  }
  EXPECT_EQ(Parse(m.Scrape())["routines"].value, routines);

  // A status file with a known figure.
  tvtest::TempDir dir;
  // The neighbouring Vm lines show that VmData alone is used: 2048 kB becomes 2097152 bytes.
  dir.Write("status", "Name:\tx\nVmPeak:\t  9 kB\nVmData:\t   2048 kB\nVmStk:\t 1 kB\n");
  SetProcStatusPath(dir.File("status"));
  EXPECT_EQ(Parse(m.Scrape())["memBytes"].value, 2048.0 * 1024);
}

TEST_F(MetricsTest, UnreadableMeasurementsLeaveTheirGaugesUnchanged) {
  Metrics m(logger_);
  SetParallelism(4);
  // A good scrape first gives the gauges values to keep, and the empty log shows that successful
  // readings report nothing.
  auto good = Parse(m.Scrape());
  ASSERT_EQ(sink_->Text(), "");

  tvtest::TempDir dir;
  // This file opens but has no VmData line, so the loop covers both an absent file and an absent
  // entry.
  dir.Write("status", "Name:\tx\nVmRSS:\t 10 kB\n");
  for (std::string path : {dir.File("missing"), dir.File("status")}) {
    SetProcStatusPath(path);
    // A parallelism of 0 counts as a failed reading, so the gauge stays at the 4 of the good
    // scrape.
    SetParallelism(0);
    auto bad = Parse(m.Scrape());
    EXPECT_EQ(bad["memBytes"].value, good["memBytes"].value) << path;
    EXPECT_EQ(bad["threads"].value, 4) << path;
  }
  std::string logged = sink_->Text();
  EXPECT_NE(logged.find("{\"level\":\"error\",\"time\":"), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"message\":\"Unable to retrieve metric: memBytes\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"message\":\"Unable to retrieve metric: threads\""), std::string::npos) << logged;
}

TEST_F(MetricsTest, ExpositionPassesPromtool) {
  Metrics m(logger_);
  m.OpenedRequests.Increment();
  m.CertValidFrom.Set(1709294400);
  tvtest::TempDir dir;
  dir.Write("scrape.txt", m.Scrape());
  // The shell is needed for the input redirection. Without promtool on the path it exits with 127,
  // which fails the check below.
  auto r = tvtest::Run({"/bin/sh", "-c", "promtool check metrics < " + dir.File("scrape.txt")});
  // Exit 3 only reports style advice (snake_case names, "_total" suffixes)
  // about names that peers already depend on; parse errors exit 1.
  ASSERT_TRUE(r.status == 0 || r.status == 3) << r.status << "\n" << r.out << r.err;
  std::istringstream lines(r.out + r.err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    EXPECT_TRUE(line.find("camelCase") != std::string::npos || line.find("_total") != std::string::npos)
        << "unexpected promtool complaint: " << line;
  }
}

}  // namespace
}  // namespace tv::metrics
