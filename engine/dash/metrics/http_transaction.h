#pragma once
// The record of one HTTP request a chunk download made: what was asked for,
// when, and what came back.
#include <cstdint>
#include <string>
#include <vector>

namespace dash {
namespace metrics {

// A throughput sample of a transaction; nothing records them yet.
class IThroughputMeasurement {
 public:
  virtual ~IThroughputMeasurement() = default;
};

class IHTTPTransaction {
 public:
  virtual ~IHTTPTransaction() = default;
  virtual std::int32_t getConnectionId() const = 0;
  virtual std::int32_t getType() const = 0;
  virtual const std::string& getUrl() const = 0;
  virtual const std::string& getSecondaryUrl() const = 0;
  virtual const std::string& getRange() const = 0;
  virtual const std::string& getRequestTime() const = 0;
  virtual const std::string& getResponseTime() const = 0;
  virtual std::uint16_t getResponseCode() const = 0;
  virtual std::uint64_t getSpanValue() const = 0;
  virtual const std::vector<IThroughputMeasurement*>& getTraceEntries() const = 0;
  virtual const std::string& getResponseHeaders() const = 0;
};

class HTTPTransaction : public IHTTPTransaction {
 public:
  // The value of a record before the chunk's own type is copied into it.
  static constexpr std::int32_t kUnsetType = 6;

  HTTPTransaction() = default;
  HTTPTransaction(const HTTPTransaction&) = delete;
  HTTPTransaction& operator=(const HTTPTransaction&) = delete;
  ~HTTPTransaction() override;

  std::int32_t getConnectionId() const override { return connectionId; }
  std::int32_t getType() const override { return type; }
  const std::string& getUrl() const override { return url; }
  const std::string& getSecondaryUrl() const override { return secondaryUrl; }
  const std::string& getRange() const override { return range; }
  const std::string& getRequestTime() const override { return requestTime; }
  const std::string& getResponseTime() const override { return responseTime; }
  std::uint16_t getResponseCode() const override { return responseCode; }
  std::uint64_t getSpanValue() const override { return spanValue; }
  const std::vector<IThroughputMeasurement*>& getTraceEntries() const override {
    return traceEntries;
  }
  const std::string& getResponseHeaders() const override { return responseHeaders; }

  void setType(std::int32_t value) { type = value; }
  void setUrl(const std::string& value) { url = value; }
  void setRange(const std::string& value) { range = value; }
  void setRequestTime(const std::string& value) { requestTime = value; }
  void setResponseTime(const std::string& value) { responseTime = value; }
  void setResponseCode(std::uint16_t value) { responseCode = value; }
  // Appends one received header line; a status line also sets the response
  // time and code.
  void addHeaderLine(const char* data, std::size_t size);

  // The code of a status line: the number after its first blank ("HTTP/1.1
  // 404 Not Found" and "HTTP/2 404" both give 404); -1 when the line is no
  // status line or holds no number there.
  static int statusOfLine(const std::string& line);

 private:
  std::int32_t connectionId = 0;
  std::int32_t type = kUnsetType;
  std::string url;
  std::string secondaryUrl;
  std::string range;
  std::string requestTime;
  std::string responseTime;
  std::uint16_t responseCode = 0;
  std::uint64_t spanValue = 0;
  std::vector<IThroughputMeasurement*> traceEntries;
  std::string responseHeaders;
};

}  // namespace metrics
}  // namespace dash
