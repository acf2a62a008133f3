/*
 * Defines an entry point that ignores its arguments and returns 0.
 */
#include "application/application.hpp"
namespace tv::app {
int Main(int, char**) { return 0; }
}  // namespace tv::app
