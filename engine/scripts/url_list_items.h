#pragma once
// The URL lists that the scripts' default parameters supply.
#include <string>
#include <utility>
#include <vector>

// Every text must occur in a link for the item to match; never empty once stored.
struct SearchlistUrlItem {
  std::vector<std::string> texts;
};

// (site text, cookie name) pairs: which cookie marks a login on which site.
class PairItems {
 public:
  virtual ~PairItems() = default;
  std::vector<std::pair<std::string, std::string>> items;
};
