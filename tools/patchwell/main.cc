// patchwell: the command-line tool.  Everything but this entry lives in pw_tool.
#include "tools/patchwell/cli.h"

int main(int argc, char** argv) { return pw::tool::Main(argc, argv, &pw::tool::Console::Std()); }
