/*
 * Collects response header lines as they arrive and takes the status code and response time from
 * the status lines among them; the record also deletes its trace entries.
 */
#include "dash/metrics/http_transaction.h"

#include <cctype>

#include "dash/helpers/conversions.h"

namespace dash {
namespace metrics {

HTTPTransaction::~HTTPTransaction() {
  for (IThroughputMeasurement* entry : traceEntries) delete entry;
}

int HTTPTransaction::statusOfLine(const std::string& line) {
  if (line.compare(0, 4, "HTTP") != 0) return -1;
  const std::size_t blank = line.find(' ');
  if (blank == std::string::npos) return -1;
  std::size_t at = blank + 1;
  int code = 0;
  std::size_t digits = 0;
  // Three digits at most: a status code never has more.
  while (at < line.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(line[at]))) {
    code = code * 10 + (line[at] - '0');
    ++at;
    ++digits;
  }
  return digits == 0 ? -1 : code;
}

void HTTPTransaction::addHeaderLine(const char* data, std::size_t size) {
  const std::string line(data, size);
  responseHeaders += line;
  if (line.compare(0, 4, "HTTP") != 0) return;
  responseTime = helpers::currentUtcTimeText();
  const int code = statusOfLine(line);
  // A status line without a number keeps the earlier code; with several, the last readable one
  // wins. Three digits give at most 999, which fits 16 bits.
  if (code >= 0) responseCode = static_cast<std::uint16_t>(code);
}

}  // namespace metrics
}  // namespace dash
