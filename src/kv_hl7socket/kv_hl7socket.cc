// The kv_hl7socket program.
#include "kv_hl7socket/program.h"

int main(int argc, char** argv) { kv_hl7socket::ProgramMain(argc, argv); }
