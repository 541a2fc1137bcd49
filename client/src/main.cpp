// kx-rdp entry point.
int main() { return 0; }
