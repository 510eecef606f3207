#include "lib/run.h"

int main(int argc, char** argv) { return ombrelan::run(argc, argv); }
