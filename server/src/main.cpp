// kx-rdpd: the RDP server program.
#include "server/src/entry.hpp"

int main(int argc, char** argv) { return quorix::main(argc, argv); }
