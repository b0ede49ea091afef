// screencfg with a simulated meter in its port list, for trying the tool without a meter.
#include "diaglog.h"
#include "runtool.h"
#include "screencfgspec.h"
#include "simmeter.h"

#include <cstdio>

int main(int argc, char **argv)
{
    diaglog::install();
    SimMeter meter;
    if (!meter.start()) {
        std::fprintf(stderr, "cannot start the simulated meter: %s\n",
                     qPrintable(meter.errorString()));
        return 1;
    }
    return runTool(argc, argv, screencfgSpec(),
                   gc::systemEnumeratorWith(
                       {meter.devicePath(), QStringLiteral("VT480 simulated meter (USB)")}));
}
