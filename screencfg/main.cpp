#include "runtool.h"
#include "screencfgspec.h"

int main(int argc, char **argv)
{
    return runTool(argc, argv, screencfgSpec());
}
