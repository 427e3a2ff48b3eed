// The process entry: the exit status is the low eight bits of the applet's result.
#include "engine.h"

int main(int argc, char **argv) { return UPDATE_Main(argc, argv); }
