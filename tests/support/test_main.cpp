#include <gtest/gtest.h>

// One main for every test executable; tests that need a QApplication call
// varnock::test::qt_app() from qt_app.h.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
