/*
 * Starts the desktop program with no hooks and returns its exit status.
 */
#include "app/desktop/desktop.h"

int main(int argc, char** argv) {
  return tsn::run_desktop(argc, argv);
}
