// Built when OpenCV's codec library is not installed: it is an optional peer.
#include "Peers.h"

void AddOpenCv(Peers& peers) { peers.notes.push_back("OpenCV: not built (libopencv-imgcodecs-dev is not installed)"); }
