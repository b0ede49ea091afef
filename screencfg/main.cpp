#include "diaglog.h"
#include "runtool.h"
#include "screencfgspec.h"

int main(int argc, char **argv)
{
    // The diagnostic log comes first, so that nothing written during start-up is lost.
    diaglog::install();
    return runTool(argc, argv, screencfgSpec());
}
