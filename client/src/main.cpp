// kx-rdp: the headless RDP client (client_main.hpp).
#include "client/src/client_main.hpp"

int main() { kx_rdp::run_client(); }
