// Process entry of vexrun: everything happens in the start-up module.
#include "startup/startup.h"

int main(int argc, char** argv, char** envp) { runtime_main(argc, argv, envp); }
