#include "lib.h"
namespace ostrel::app {
void app_entry(int, char**) {}
}
