// The Grafana dashboard in metrics/ against the series the plugin serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "metrics/plugin_metrics.hpp"
#include "metrics/testing.hpp"

namespace zov::metrics {
namespace {

// Every query expression of every panel.
std::vector<std::string> dashboard_expressions() {
  std::ifstream file(ZOV_GRAFANA_DASHBOARD);
  // A missing or malformed file makes parse throw, which fails the test that called this.
  const nlohmann::json dashboard = nlohmann::json::parse(file);
  std::vector<std::string> exprs;
  for (const auto& panel : dashboard.at("panels")) {
    // Some panels carry no queries; for them at("targets") would throw.
    if (!panel.contains("targets")) continue;
    for (const auto& target : panel.at("targets")) exprs.push_back(target.at("expr").get<std::string>());
  }
  return exprs;
}

// The series names of a scrape in which every family has samples.
std::set<std::string> served_names() {
  Metrics metrics = Metrics::create();
  // Not used again, but it must live until the scrape: its destructor removes the per-connection
  // series.
  ConnectionMetrics connection = metrics.register_connection("127.0.0.1:1");
  metrics.on_compressed(zov_geyser_common::DictionaryType::Books, zov_geyser_common::compression_kind::None{}, 1, 1);
  std::set<std::string> names;
  std::istringstream lines(testing::scrape_text(metrics));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The name ends at its labels or at the space before the value. Histogram samples keep their
    // suffix, so a query has to name the _bucket, _sum or _count series.
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

TEST(GrafanaDashboardTest, QueriesNameServedSeriesOnly) {
  const std::set<std::string> served = served_names();
  const std::regex metric_name(R"(zov_geyser_[a-z_]+)");
  const std::vector<std::string> exprs = dashboard_expressions();
  // With no expressions the loop below would pass without checking anything.
  ASSERT_FALSE(exprs.empty());
  for (const std::string& expr : exprs) {
    for (auto it = std::sregex_iterator(expr.begin(), expr.end(), metric_name); it != std::sregex_iterator(); ++it)
      EXPECT_TRUE(served.contains(it->str())) << it->str() << " in " << expr;
  }
}

TEST(GrafanaDashboardTest, QueriesAreValidPromQl) {
  // promtool checks expressions as recording rules; Grafana's variables become plain values.
  std::string rules = "groups:\n- name: dashboard\n  rules:\n";
  int n = 0;
  for (std::string expr : dashboard_expressions()) {
    // The variable stands where PromQL expects a duration, so it needs one that parses.
    expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "5m");
    expr = std::regex_replace(expr, std::regex(R"(\$(job|instance))"), ".*");
    // The counter gives each rule its own name. Single quotes let the expression hold double
    // quotes unescaped, but a single quote inside it would end the YAML string.
    rules += "  - record: dashboard:query" + std::to_string(n++) + "\n    expr: '" + expr + "'\n";
  }
  // The process id keeps test runs at the same time from overwriting each other's file.
  const auto file = std::filesystem::temp_directory_path() / ("zov-dashboard-rules-" + std::to_string(::getpid()) + ".yml");
  // The temporary stream is closed at the end of this statement, so the rules are on file before
  // promtool reads them.
  std::ofstream(file) << rules;
  auto checked = testing::run_promtool("check rules " + file.string());
  std::filesystem::remove(file);
  EXPECT_EQ(checked.exit_code, 0) << checked.output << "\n" << rules;
}

}  // namespace
}  // namespace zov::metrics
