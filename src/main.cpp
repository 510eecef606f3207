/*
 * Entry point: passes the command line to ombrelan::run.
 */
#include "lib/run.h"

int main(int argc, char** argv) { ombrelan::run(argc, argv); }
