/*
 * Entry point: hands the arguments to run, which ends the process itself.
 */
#include "startup.h"

int main(int argc, char** argv)
{
    tessaron::desktop::run(argc, argv);
}
