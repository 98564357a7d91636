/*
 * Hands the command line to the shell and returns its result as the exit code.
 */
#include "shell/app.hpp"

int main(int argc, char** argv) { return mealtix::shell::main_entry(argc, argv); }
