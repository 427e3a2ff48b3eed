// The update tool with a watch loop that gives up after 5 idle polls instead of 600: a test build
// for the simulated device, where a step that reports no progress for a few seconds shows whether
// the watch loop would end the run on its stall limit.
#include "engine.h"
#include "progress.h"

namespace {
constexpr int E2E_STALL_LIMIT = 5;
}

int main(int argc, char **argv)
{
    UPDATE_SetWatchTiming(nullptr, E2E_STALL_LIMIT);
    return UPDATE_Main(argc, argv);
}
