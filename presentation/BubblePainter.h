#pragma once

#include <QDir>

class QImage;
class QPainter;
class QRect;

// Nine-slice chat bubble frames. A set is nine pictures, cell 1 to 9 counted
// row by row from the top left: the corners are drawn at their border sizes,
// the edges stretched along their length and the centre both ways. bb1 frames
// received messages, bb2 sent ones. Tables are top, right, bottom, left.

extern const int BB1_BORDER_WIDTH[4];
extern const int BB1_PADDINGS[4];
extern const int BB2_BORDER_WIDTH[4];
extern const int BB2_PADDINGS[4];

// Draws the nine pictures of one set into the cells of rect. Nothing else is
// painted: transparent parts and empty pictures show what lies beneath. The
// painter's pen, font and clipping are left as they are.
void print_bubble(QPainter& painter, const QRect& rect, const QImage* pics, const int* borders);

// The received (bb1) and sent (bb2) sets from "kikbb" beside the executable,
// read at the first call only (safe when threads arrive together) and kept for
// the run. A picture that could not be read stays empty.
const QImage* BB1_PICS();
const QImage* BB2_PICS();

// The folder of the executable, the base of the "kikbb" resources folder.
const QDir& g_bubbleSrcDir();
