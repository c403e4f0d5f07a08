#include "lib.h"

int main(int argc, char** argv) {
  ostrel::app::prepare_process();
  ostrel::app::app_entry(argc, argv);
  return 0;
}
