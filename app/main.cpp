/*
 * Passes the command line to PelluMain::main and returns its exit status.
 */
#include "app/PelluMain.h"

int main(int argc, char **argv) { return PelluMain::main(argc, argv); }
