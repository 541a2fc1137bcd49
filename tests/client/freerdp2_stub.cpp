// A libfreerdp2.so.2 that loads but has none of the codec functions kx-rdp looks up: what a
// broken or foreign build of the library on the loader's path looks like to the client.
extern "C" int kx_freerdp2_stub_version() { return 0; }
