/*
 * Hands the command line to zolvik::run and returns its exit code.
 */
#include "app/run.h"

int main(int argc, char** argv) { return zolvik::run(argc, argv); }
