#pragma once
namespace ostrel::app {
// The whole body of main.
void app_entry(int argc, char** argv);
}
