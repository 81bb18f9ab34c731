#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace global {

// The exception thrown by the helper library's failed checks. what() reads
// "<function> <file>@[<line>]: <message>; error_code=<code>".
class trackerr : public std::exception {
 public:
  trackerr(std::string function, std::string file, int line, const std::string& message,
           int64_t errorCode = 0);

  const char* what() const noexcept override { return text_.c_str(); }
  int64_t code() const noexcept { return errorCode_; }

  const std::string& function() const noexcept { return function_; }
  const std::string& file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

 private:
  std::string function_;
  std::string file_;
  int line_;
  std::string text_;
  int64_t errorCode_;
};

}  // namespace global
