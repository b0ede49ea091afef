#include "meterviewspec.h"
#include "runtool.h"

int main(int argc, char **argv)
{
    return runTool(argc, argv, meterviewSpec());
}
