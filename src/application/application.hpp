#pragma once
namespace tv::app {
// The process entry: runs the agent and returns the exit status.
int Main(int argc, char** argv);
}  // namespace tv::app
