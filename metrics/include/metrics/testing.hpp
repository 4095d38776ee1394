#pragma once
// Test helpers: a scrape in-process or by one plain HTTP/1.0 GET on loopback,
// the values of samples in a scrape, and promtool.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <prometheus/collectable.h>
#include <prometheus/text_serializer.h>

#include "metrics/plugin_metrics.hpp"

namespace zov::metrics::testing {

// What a scrape of `metrics` would show, without the endpoint.
inline std::string scrape_text(const Metrics& metrics) {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& collectable : metrics.collectables()) {
    auto collected = collectable->Collect();
    families.insert(families.end(), collected.begin(), collected.end());
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

struct HttpResponse {
  int status = 0;
  std::string headers;
  std::string body;
};

// Nothing when the connection is refused or fails.
inline std::optional<HttpResponse> http_get(uint16_t port, const std::string& path = "/metrics") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return std::nullopt;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return std::nullopt;
  std::string raw;
  asio::read(socket, asio::dynamic_buffer(raw), ec);  // to the end of the stream
  if (ec && ec != asio::error::eof) return std::nullopt;
  HttpResponse response;
  const auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos || raw.size() < 12) return std::nullopt;
  response.status = std::stoi(raw.substr(9, 3));
  response.headers = raw.substr(0, split);
  response.body = raw.substr(split + 4);
  return response;
}

// The value of the sample written exactly as `series` (name and labels), if present.
inline std::optional<double> sample(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
      return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

struct ExpectedSample {
  std::string series;  // name and labels, as written in the scrape
  double value;
};

// Expects each series in `scrape`, with its value.
inline void expect_samples(const std::string& scrape, std::span<const ExpectedSample> expected) {
  SCOPED_TRACE(scrape);
  for (const ExpectedSample& e : expected) {
    SCOPED_TRACE(e.series);
    auto value = sample(scrape, e.series);
    ASSERT_TRUE(value.has_value());
    EXPECT_DOUBLE_EQ(*value, e.value);
  }
}

struct PromtoolResult {
  int exit_code = -1;
  std::string output;
};

// Runs `promtool {arguments}` (a shell command line), with its output.
inline PromtoolResult run_promtool(const std::string& arguments) {
  PromtoolResult result;
  const std::string command = "promtool " + arguments + " 2>&1";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) result.output.append(buf, n);
    const int status = ::pclose(p);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

// Runs `promtool check metrics` with `scrape` on its standard input.
inline PromtoolResult promtool_check(const std::string& scrape) {
  const auto file = std::filesystem::temp_directory_path() / ("zov-scrape-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << scrape;
  PromtoolResult result = run_promtool("check metrics < " + file.string());
  std::filesystem::remove(file);
  return result;
}

}  // namespace zov::metrics::testing
