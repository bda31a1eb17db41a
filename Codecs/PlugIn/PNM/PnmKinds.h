// The kinds and encodings of PNM files, apart from what each magic means
// (PnmMagic.h, the reader's own) so that the header's users need only these.
#pragma once

enum class PnmKind { None, Bitmap, Graymap, Pixmap };
enum class PnmEncoding { None, Plain, Raw };
