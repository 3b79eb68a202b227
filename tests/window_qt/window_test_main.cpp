// The window suites run inside the program's own application object, on the offscreen
// platform unless the environment names another.
#include <gtest/gtest.h>

#include <cstring>

#include "window/qt/Unit1.h"

int main(int argc, char **argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();  // CTest's discovery needs no window system
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  PrepareStartUp();
  TApplication app(argc, argv);
  ConfigureApplication(app);
  return RUN_ALL_TESTS();
}
