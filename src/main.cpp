#include "application/application.hpp"

int main(int argc, char** argv) { return tv::app::Main(argc, argv); }
