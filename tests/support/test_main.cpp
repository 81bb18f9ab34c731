#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
  // Tests run in the C locale, as CI does: nothing may depend on the
  // environment's locale.
  std::setlocale(LC_ALL, "C");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
