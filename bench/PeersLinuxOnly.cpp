// Built for Windows: netpbm, libvips and OpenCV are measured natively only.
#include "Peers.h"

void AddNetpbm(Peers& peers, const char*) { peers.notes.push_back("netpbm: measured natively only"); }
void AddLibvips(Peers& peers, const char*) { peers.notes.push_back("libvips: measured natively only"); }
void AddOpenCv(Peers& peers) { peers.notes.push_back("OpenCV: measured natively only"); }
