// The launcher's process entry.
#include "launcher/shell/shell.h"

int main(int argc, char** argv) { return tavro::shell::run(argc, argv); }
