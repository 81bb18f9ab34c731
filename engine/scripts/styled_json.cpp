#include "scripts/styled_json.h"

// StyledWriter is marked deprecated in favour of StreamWriterBuilder, whose
// output differs (short arrays, line ends); the exact layout is what counts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string styledJson(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}
#pragma GCC diagnostic pop
