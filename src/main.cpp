/*
 * Passes the command line to run and exits with its result.
 */
#include "lib/app.hpp"

int main(int argc, char** argv) { return nw::app::run(argc, argv); }
